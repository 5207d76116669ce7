#include "history.h"

#include <time.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "record_columns.h"
#include "record_store.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kUnreadableStatus = 1;
constexpr std::size_t kTableLabelWidth = 32;
constexpr const char* kReplacement = "\xEF\xBF\xBD";  // U+FFFD

constexpr const char* kUsage =
    "usage: nicprobe-sink history [--db PATH|URL] [--box NAME|ID] [--link IFACE] [--since T] [--until T]\n"
    "                             [--short] [--format table|csv|json]\n"
    "  T: 2026-12-15, 2026-12-15T10:00[:05][Z|+02:00] (UTC when no zone is given), or a span back\n"
    "     from now: 90m, 24h, 7d. Sessions are picked by their start: since T, until before T.\n";

enum class Format { kTable, kCsv, kJson };

struct HistoryOptions {
  std::string where;
  HistoryQuery query;
  Format format = Format::kTable;
  bool help = false;
};

// --- times -------------------------------------------------------------------

std::int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

bool IsLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

unsigned DaysInMonth(int year, unsigned month) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` digits at `at`.
bool ReadDigits(const std::string& text, std::size_t& at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool ReadChar(const std::string& text, std::size_t& at, char wanted) {
  if (at >= text.size() || text[at] != wanted) return false;
  ++at;
  return true;
}

std::optional<std::int64_t> ParseSpan(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit_ms = 0;
  switch (text.back()) {
    case 's':
      unit_ms = 1000;
      break;
    case 'm':
      unit_ms = 60 * 1000;
      break;
    case 'h':
      unit_ms = 3600 * 1000;
      break;
    case 'd':
      unit_ms = 86400 * 1000;
      break;
    case 'w':
      unit_ms = 7 * 86400 * 1000;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t count = 0;
  const char* end = text.data() + text.size() - 1;
  auto [parsed_to, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc() || parsed_to != end || count < 0) return std::nullopt;
  if (count > INT64_MAX / 2 / unit_ms) return std::nullopt;
  return count * unit_ms;
}

// The zone's offset east of UTC, in minutes: Z, +HH, +HHMM or +HH:MM.
bool ReadZone(const std::string& text, std::size_t& at, int& offset_minutes) {
  offset_minutes = 0;
  if (at == text.size()) return true;
  if (ReadChar(text, at, 'Z') || ReadChar(text, at, 'z')) return at == text.size();
  int sign = 0;
  if (ReadChar(text, at, '+')) {
    sign = 1;
  } else if (ReadChar(text, at, '-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0;
  int minutes = 0;
  if (!ReadDigits(text, at, 2, hours)) return false;
  if (at < text.size()) {
    ReadChar(text, at, ':');
    if (!ReadDigits(text, at, 2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59 || at != text.size()) return false;
  offset_minutes = sign * (hours * 60 + minutes);
  return true;
}

std::optional<std::int64_t> ParseIso(const std::string& text) {
  std::size_t at = 0;
  int year = 0;
  int month = 0;
  int day = 0;
  if (!ReadDigits(text, at, 4, year) || !ReadChar(text, at, '-') || !ReadDigits(text, at, 2, month) ||
      !ReadChar(text, at, '-') || !ReadDigits(text, at, 2, day)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  int offset_minutes = 0;
  if (at < text.size()) {
    if (!ReadChar(text, at, 'T') && !ReadChar(text, at, 't') && !ReadChar(text, at, ' ')) return std::nullopt;
    if (!ReadDigits(text, at, 2, hour) || !ReadChar(text, at, ':') || !ReadDigits(text, at, 2, minute)) {
      return std::nullopt;
    }
    if (ReadChar(text, at, ':')) {
      if (!ReadDigits(text, at, 2, second)) return std::nullopt;
      if (ReadChar(text, at, '.') || ReadChar(text, at, ',')) {
        int scale = 100;
        std::size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
          millis += (text[at] - '0') * scale;
          scale /= 10;
          ++at;
          ++digits;
        }
        if (digits == 0) return std::nullopt;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    if (!ReadZone(text, at, offset_minutes)) return std::nullopt;
  }
  std::int64_t seconds = DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second -
                         static_cast<std::int64_t>(offset_minutes) * 60;
  return seconds * 1000 + millis;
}

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// 2026-12-15T10:00:05.123Z, or with a space and to the second for the table.
std::string FormatUtc(std::int64_t unix_ms, bool for_table) {
  std::int64_t seconds = unix_ms / 1000;
  std::int64_t millis = unix_ms % 1000;
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  time_t whole = static_cast<time_t>(seconds);
  tm parts{};
  gmtime_r(&whole, &parts);
  char text[48];
  if (for_table) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>(millis));
  }
  return text;
}

// --- options -------------------------------------------------------------------

Result<HistoryOptions> ParseOptions(const std::vector<std::string>& args, std::int64_t now_ms) {
  HistoryOptions options;
  options.where = DefaultRecordPath();
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    if (std::size_t equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "--help" || name == "-h") {
      options.help = true;
      continue;
    }
    if (name == "--short") {
      if (value) return Failure{"--short takes no value"};
      options.query.short_only = true;
      continue;
    }
    const bool takes_value = name == "--db" || name == "--box" || name == "--link" || name == "--since" ||
                             name == "--until" || name == "--format";
    if (!takes_value) return Failure{"unknown option '" + PrintableText(args[i]) + "'"};
    if (!value) {
      if (i + 1 == args.size()) return Failure{name + " needs a value"};
      value = args[++i];
    }
    if (value->empty()) return Failure{name + " needs a value"};
    if (name == "--db") {
      options.where = *value;
    } else if (name == "--box") {
      options.query.box = *value;
    } else if (name == "--link") {
      options.query.link = *value;
    } else if (name == "--format") {
      if (*value == "table") {
        options.format = Format::kTable;
      } else if (*value == "csv") {
        options.format = Format::kCsv;
      } else if (*value == "json") {
        options.format = Format::kJson;
      } else {
        return Failure{"--format is table, csv or json, not '" + PrintableText(*value) + "'"};
      }
    } else {
      Result<std::int64_t> time = ParseHistoryTime(*value, now_ms);
      if (!time) return Failure{name + ": " + time.error()};
      (name == "--since" ? options.query.since_unix_ms : options.query.until_unix_ms) = time.value();
    }
  }
  if (options.query.since_unix_ms && options.query.until_unix_ms &&
      *options.query.since_unix_ms >= *options.query.until_unix_ms) {
    return Failure{"--since must be before --until"};
  }
  return options;
}

// --- output --------------------------------------------------------------------

std::string Number(double value) {
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string Hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool HasNoNames(const RecordRow& row) {
  return row.box_name.empty() && row.box_id.empty() && row.interface.empty();
}

std::optional<double> DeliveredShare(const RecordRow& row) {
  if (row.committed_bitps == 0) return std::nullopt;
  return row.delivered_bitps / static_cast<double>(row.committed_bitps);
}

// The columns of CSV and JSON, in order; every one a number, a text or a
// flag, never a ratio where a count can be given too. The record's columns
// come from its column table, where each has its name and place here.
struct Field {
  const char* name;
  nlohmann::ordered_json value;
};

enum OwnField : std::size_t { kDeliveredShareField, kShortField };
constexpr ShownField kOwnFields[] = {{"delivered_share", 7}, {"short", 9}};

nlohmann::ordered_json ShownValue(const RecordColumn& column, const Cell& cell) {
  if (cell.null) return nullptr;
  switch (column.shown_as) {
    case ShownAs::kUtcTime:
      return FormatUtc(cell.integer, false);
    case ShownAs::kLabel:
      return PrintableText(std::string(cell.bytes));
    case ShownAs::kHex64:
      return Hex64(std::bit_cast<std::uint64_t>(cell.integer));
    case ShownAs::kPlain:
      break;
  }
  return CellJson(column, cell);
}

std::vector<Field> Fields(const RecordRow& row) {
  static const std::vector<ViewField> layout = ViewFields(&RecordColumn::history, kOwnFields);
  std::vector<Field> fields;
  fields.reserve(layout.size());
  for (const ViewField& field : layout) {
    if (field.column != nullptr) {
      fields.push_back({field.name, ShownValue(*field.column, field.column->get(row))});
    } else if (field.own == kDeliveredShareField) {
      std::optional<double> share = DeliveredShare(row);
      fields.push_back(
          {field.name, share ? nlohmann::ordered_json(*share) : nlohmann::ordered_json(nullptr)});
    } else {
      fields.push_back({field.name, IsShort(row)});
    }
  }
  return fields;
}

std::string CsvCell(const nlohmann::ordered_json& value) {
  std::string text;
  if (value.is_null()) return text;
  if (value.is_string()) {
    text = value.get<std::string>();
  } else if (value.is_boolean()) {
    text = value.get<bool>() ? "true" : "false";
  } else if (value.is_number_float()) {
    text = Number(value.get<double>());
  } else {
    text = value.dump();
  }
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  return quoted + "\"";
}

void PrintCsv(const std::vector<RecordRow>& rows, std::ostream& out) {
  std::vector<Field> names = Fields(RecordRow{});
  for (std::size_t i = 0; i < names.size(); ++i) out << (i ? "," : "") << names[i].name;
  out << "\r\n";
  for (const RecordRow& row : rows) {
    std::vector<Field> fields = Fields(row);
    for (std::size_t i = 0; i < fields.size(); ++i) out << (i ? "," : "") << CsvCell(fields[i].value);
    out << "\r\n";
  }
}

void PrintJson(const std::vector<RecordRow>& rows, std::ostream& out) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const RecordRow& row : rows) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (Field& field : Fields(row)) object[field.name] = std::move(field.value);
    array.push_back(std::move(object));
  }
  out << array.dump(2) << "\n";
}

// Code points, as a terminal mostly counts them.
std::size_t Width(const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Shortened(const std::string& text, std::size_t width) {
  if (Width(text) <= width) return text;
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    if ((text[at] & 0xC0) != 0x80 && kept++ == width - 1) break;
    ++at;
  }
  return text.substr(0, at) + "\xE2\x80\xA6";  // U+2026
}

struct TableRow {
  std::vector<std::string> cells;
};

TableRow TableCells(const RecordRow& row, bool mark_unauthenticated) {
  std::string box = row.box_name.empty() ? row.box_id : row.box_name;
  std::optional<double> share = DeliveredShare(row);
  std::string notes;
  auto note = [&](const char* words) { notes += (notes.empty() ? "" : ", ") + std::string(words); };
  if (IsShort(row)) note("short");
  if (HasNoNames(row)) note("version 1: no names");
  if (mark_unauthenticated && !row.authenticated) note("unauthenticated");
  if (row.partial) note("partial");
  return TableRow{{
      FormatUtc(row.end_unix_ms, true),
      box.empty() ? "-" : Shortened(PrintableText(box), kTableLabelWidth),
      row.interface.empty() ? "-" : Shortened(PrintableText(row.interface), kTableLabelWidth),
      row.committed_bitps == 0 ? "-" : Fixed(static_cast<double>(row.committed_bitps) / 1e6, 1),
      Fixed(row.delivered_bitps / 1e6, 1),
      share ? Fixed(*share * 100, 1) : "-",
      Fixed(row.far_end_loss * 100, 2),
      RowEndingName(row.ending),
      notes,
  }};
}

void PrintTable(const std::vector<RecordRow>& rows, std::ostream& out) {
  if (rows.empty()) {
    out << "no results\n";
    return;
  }
  const std::vector<std::string> headers = {
      "ended (UTC)", "box",    "interface", "committed Mbit/s", "delivered Mbit/s", "delivered %",
      "loss %",      "ending", "notes"};
  const std::vector<bool> right_aligned = {false, false, false, true, true, true, true, false, false};
  // Unsigned rows matter only beside signed ones: a sink without a fleet key
  // writes every row unauthenticated.
  bool mark_unauthenticated =
      std::any_of(rows.begin(), rows.end(), [](const RecordRow& row) { return row.authenticated; });
  std::vector<TableRow> table;
  table.push_back(TableRow{headers});
  for (const RecordRow& row : rows) table.push_back(TableCells(row, mark_unauthenticated));
  std::vector<std::size_t> widths(headers.size(), 0);
  for (const TableRow& row : table) {
    for (std::size_t i = 0; i < row.cells.size(); ++i) widths[i] = std::max(widths[i], Width(row.cells[i]));
  }
  for (const TableRow& row : table) {
    std::string line;
    for (std::size_t i = 0; i < row.cells.size(); ++i) {
      std::string padding(widths[i] - Width(row.cells[i]), ' ');
      if (i > 0) line += "  ";
      line += right_aligned[i] ? padding + row.cells[i] : row.cells[i] + padding;
    }
    line.erase(line.find_last_not_of(' ') + 1);
    out << line << "\n";
  }
}

}  // namespace

Result<std::int64_t> ParseHistoryTime(const std::string& text, std::int64_t now_unix_ms) {
  if (std::optional<std::int64_t> span = ParseSpan(text)) return now_unix_ms - *span;
  if (std::optional<std::int64_t> time = ParseIso(text)) return time.value();
  return Failure{"'" + PrintableText(text) +
                 "' is neither a time (2026-12-15, 2026-12-15T10:00, 2026-12-15T10:00:05+02:00) nor a span "
                 "back from now (90m, 24h, 7d)"};
}

std::string PrintableText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    auto byte = static_cast<unsigned char>(text[at]);
    std::size_t length = byte < 0x80                    ? 1
                         : byte >= 0xC2 && byte <= 0xDF ? 2
                         : byte >= 0xE0 && byte <= 0xEF ? 3
                         : byte >= 0xF0 && byte <= 0xF4 ? 4
                                                        : 0;
    char32_t code = length == 1 ? byte : length == 2 ? byte & 0x1F : length == 3 ? byte & 0x0F : byte & 0x07;
    bool valid = length != 0 && at + length <= text.size();
    for (std::size_t i = 1; valid && i < length; ++i) {
      auto next = static_cast<unsigned char>(text[at + i]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and what lies past U+10FFFF are not UTF-8.
    if (valid && ((length == 3 && code < 0x800) || (length == 4 && (code < 0x10000 || code > 0x10FFFF)) ||
                  (code >= 0xD800 && code <= 0xDFFF))) {
      valid = false;
    }
    if (!valid) {
      out += kReplacement;
      ++at;
      continue;
    }
    bool control = code < 0x20 || code == 0x7F || (code >= 0x80 && code <= 0x9F);
    if (control) {
      out += kReplacement;
    } else {
      out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

int RunHistory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Result<HistoryOptions> options = ParseOptions(args, NowUnixMs());
  if (!options) {
    err << "nicprobe-sink history: " << options.error() << "\n" << kUsage;
    return kUsageStatus;
  }
  if (options->help) {
    out << kUsage;
    return 0;
  }
  Result<std::unique_ptr<RecordStore>> store = OpenRecordStore(options->where, StoreMode::kReadOnly);
  if (!store) {
    err << "nicprobe-sink history: " << PrintableText(store.error()) << "\n";
    return kUnreadableStatus;
  }
  Result<std::vector<RecordRow>> rows = (store.value())->Read(options->query);
  if (!rows) {
    err << "nicprobe-sink history: " << PrintableText(rows.error()) << "\n";
    return kUnreadableStatus;
  }
  switch (options->format) {
    case Format::kTable:
      PrintTable(rows.value(), out);
      break;
    case Format::kCsv:
      PrintCsv(rows.value(), out);
      break;
    case Format::kJson:
      PrintJson(rows.value(), out);
      break;
  }
  out.flush();
  return out ? 0 : kUnreadableStatus;
}

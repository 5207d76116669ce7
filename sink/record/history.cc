#include "history.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/csv_cell.h"
#include "base/label_text.h"
#include "history_args.h"
#include "open_store.h"
#include "record_columns.h"
#include "record_store.h"
#include "utc_time.h"

namespace {

constexpr int kUsageStatus = 2;
constexpr int kUnreadableStatus = 1;
constexpr std::size_t kTableLabelWidth = 32;

// What history prints of the record's texts and of its own errors.
std::string PrintableText(const std::string& text) { return CleanLabel(text, CleanMode::kTerminal); }

// --- times -------------------------------------------------------------------

// 2026-12-15T10:00:05.123Z, or with a space and to the second for the table.
std::string FormatUtc(std::int64_t unix_ms, bool for_table) {
  return for_table ? TableUtc(unix_ms) : IsoUtc(unix_ms);
}

// --- output --------------------------------------------------------------------

std::string Number(double value) {
  // Given no precision, to_chars writes the shortest text that reads back as the same double, and
  // it ignores the locale, so the decimal mark is a point.
  char text[32];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  return error == std::errc() ? std::string(text, end) : std::string("0");
}

std::string Fixed(double value, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Padded to 16 digits, so 255 becomes 00000000000000ff. Given as text, the number keeps all 64
// bits even in readers that hold JSON numbers as doubles.
std::string Hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

bool HasNoNames(const RecordRow& row) {
  return row.box_name.empty() && row.box_id.empty() && row.interface.empty();
}

// What the link keeps over its commitment, as the short rule reads it.
std::optional<double> DeliveredShare(const RecordRow& row) {
  if (row.committed_bitps == 0) return std::nullopt;
  return KeptBitps(row) / static_cast<double>(row.committed_bitps);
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

// Text cells are disarmed for spreadsheets (CsvTextCell); numbers, flags and
// the sink's own times are written as they are, so that a negative number
// stays a number.
std::string CsvCell(const nlohmann::ordered_json& value) {
  if (value.is_null()) return "";
  if (value.is_string()) return CsvTextCell(value.get<std::string>());
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_number_float()) return Number(value.get<double>());
  return value.dump();
}

void PrintCsv(const std::vector<RecordRow>& rows, std::ostream& out) {
  // The names come from an empty row, so the header is printed even when no session matched.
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
  // The ordered kind keeps the keys in the order of Fields, where the plain one would sort them.
  // With no rows the output is an empty array.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const RecordRow& row : rows) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (Field& field : Fields(row)) object[field.name] = std::move(field.value);
    array.push_back(std::move(object));
  }
  // dump throws on text that is not valid UTF-8; passing the row's texts through PrintableText in
  // Fields prevents that.
  out << array.dump(2) << "\n";
}

// Code points, as a terminal mostly counts them.
std::size_t Width(const std::string& text) {
  // Skips UTF-8 continuation bytes, which have the form 10xxxxxx, so a two-byte "é" counts once.
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string Shortened(const std::string& text, std::size_t width) {
  if (Width(text) <= width) return text;
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    // Only the first byte of a character is counted, so the cut never splits one. With width 4,
    // "abcdef" stops at d, and "abc" plus the ellipsis fills the four places.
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
      // The figures the short note reads: the sustained rate and the link's
      // own loss where the run told them (CSV and JSON give each column).
      Fixed(KeptBitps(row) / 1e6, 1),
      share ? Fixed(*share * 100, 1) : "-",
      Fixed(LinkLoss(row) * 100, 2),
      // The probes' round trips, idle and under load; "-" where the run had
      // none (an older tester, a reflector that did not answer).
      row.idle_median_ms ? Fixed(*row.idle_median_ms, 1) : "-",
      row.loaded_median_ms ? Fixed(*row.loaded_median_ms, 1) : "-",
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
      "ended (UTC)",      "box",         "interface", "committed Mbit/s",
      "delivered Mbit/s", "delivered %", "loss %",    "idle ms",
      "loaded ms",        "ending",      "notes"};
  const std::vector<bool> right_aligned = {false, false, false, true,  true, true,
                                           true,  true,  true,  false, false};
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

int RunHistory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Result<HistoryOptions> options = ParseHistoryArgs(args, NowUnixMs());
  if (!options) {
    err << "nicprobe-sink history: " << options.error() << "\n" << HistoryUsage();
    return kUsageStatus;
  }
  if (options->help) {
    out << HistoryUsage();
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
    case HistoryFormat::kTable:
      PrintTable(rows.value(), out);
      break;
    case HistoryFormat::kCsv:
      PrintCsv(rows.value(), out);
      break;
    case HistoryFormat::kJson:
      PrintJson(rows.value(), out);
      break;
  }
  out.flush();
  return out ? 0 : kUnreadableStatus;
}

#include "record_columns.h"

#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <optional>
#include <type_traits>
#include <vector>

namespace {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <auto kMember>
using MemberType = std::remove_cvref_t<decltype(std::declval<RecordRow&>().*kMember)>;

// Neither database has an unsigned 64-bit integer: counts above the signed
// range are clamped, never wrapped into negative ones.
std::int64_t ClampToInt64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(value, kMax));
}

Cell IntegerCell(std::int64_t value) {
  Cell cell;
  cell.integer = value;
  return cell;
}

Cell RealCell(double value) {
  Cell cell;
  cell.real = value;
  return cell;
}

Cell BytesCell(std::string_view bytes) {
  Cell cell;
  cell.bytes = bytes;
  return cell;
}

Cell NullCell() {
  Cell cell;
  cell.null = true;
  return cell;
}

template <typename T>
Cell CellOf(const T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return IntegerCell(value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return IntegerCell(ClampToInt64(value));
  } else if constexpr (std::is_integral_v<T>) {
    return IntegerCell(static_cast<std::int64_t>(value));
  } else if constexpr (std::is_floating_point_v<T>) {
    return RealCell(value);
  } else {  // std::string, or a blob's bytes
    return BytesCell(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
  }
}

template <typename T>
Cell CellOf(const std::optional<T>& value) {
  return value ? CellOf(*value) : NullCell();
}

template <typename T>
void TakeCell(const Cell& cell, T& value) {
  if constexpr (std::is_same_v<T, bool>) {
    value = cell.integer != 0;
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    value = cell.integer < 0 ? 0 : static_cast<std::uint64_t>(cell.integer);
  } else if constexpr (std::is_integral_v<T>) {
    constexpr auto kLow = static_cast<std::int64_t>(std::numeric_limits<T>::min());
    constexpr auto kHigh = static_cast<std::int64_t>(std::numeric_limits<T>::max());
    value = static_cast<T>(std::clamp(cell.integer, kLow, kHigh));
  } else if constexpr (std::is_floating_point_v<T>) {
    value = cell.real;
  } else {
    value.assign(cell.bytes.begin(), cell.bytes.end());
  }
}

template <typename T>
void TakeCell(const Cell& cell, std::optional<T>& value) {
  if (cell.null) {
    value.reset();
    return;
  }
  TakeCell(cell, value.emplace());
}

template <auto kMember>
Cell Get(const RecordRow& row) {
  return CellOf(row.*kMember);
}

template <auto kMember>
void Set(RecordRow& row, const Cell& cell) {
  TakeCell(cell, row.*kMember);
}

// The session id keeps all its 64 bits, as the signed integer with the same bits.
Cell GetSession(const RecordRow& row) { return IntegerCell(std::bit_cast<std::int64_t>(row.session_id)); }
void SetSession(RecordRow& row, const Cell& cell) {
  row.session_id = std::bit_cast<std::uint64_t>(cell.integer);
}

// The run id too, when there is one.
Cell GetRunId(const RecordRow& row) {
  return row.run_id ? IntegerCell(std::bit_cast<std::int64_t>(*row.run_id)) : NullCell();
}
void SetRunId(RecordRow& row, const Cell& cell) {
  if (cell.null) {
    row.run_id.reset();
  } else {
    row.run_id = std::bit_cast<std::uint64_t>(cell.integer);
  }
}

Cell GetEnding(const RecordRow& row) { return BytesCell(RowEndingName(row.ending)); }
void SetEnding(RecordRow& row, const Cell& cell) { row.ending = EndingFromName(cell.bytes); }

constexpr const char* SqliteType(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
    case ColumnType::kBoolean:
      return "INTEGER";
    case ColumnType::kReal:
      return "REAL";
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kBlob:
      return "BLOB";
  }
  return "BLOB";
}

constexpr const char* PostgresType(ColumnType type) {
  switch (type) {
    case ColumnType::kInteger:
      return "BIGINT";
    case ColumnType::kReal:
      return "DOUBLE PRECISION";
    case ColumnType::kText:
      return "TEXT";
    case ColumnType::kBoolean:
      return "BOOLEAN";
    case ColumnType::kBlob:
      return "BYTEA";
  }
  return "BYTEA";
}

constexpr RecordColumn Column(const char* name, ColumnType type, Cell (*get)(const RecordRow&),
                              void (*set)(RecordRow&, const Cell&), ShownAs shown_as, ShownField history,
                              ShownField api) {
  RecordColumn column{};
  column.name = name;
  column.type = type;
  column.sqlite_type = SqliteType(type);
  column.postgres_type = PostgresType(type);
  column.get = get;
  column.set = set;
  column.shown_as = shown_as;
  column.history = history;
  column.api = api;
  return column;
}

// A column kept in a RecordRow member of its kind: whether it may be absent
// follows from the member being a std::optional.
template <auto kMember>
constexpr RecordColumn Stored(const char* name, ColumnType type, ShownAs shown_as, ShownField history,
                              ShownField api = {}) {
  RecordColumn column = Column(name, type, Get<kMember>, Set<kMember>, shown_as, history, api);
  column.optional = IsOptional<MemberType<kMember>>::value;
  return column;
}

// A column a later schema step adds: the rows already there get NULL, or
// `added_default` when the column may not be absent.
constexpr RecordColumn AddedIn(int version, RecordColumn column, const char* added_default = nullptr) {
  column.since = version;
  column.added_default = added_default;
  return column;
}

constexpr RecordColumn WithOptional(RecordColumn column) {
  column.optional = true;
  return column;
}

constexpr RecordColumn WithMaxBytes(RecordColumn column, std::size_t max_bytes) {
  column.max_bytes = max_bytes;
  return column;
}

constexpr RecordColumn WithPostgresType(RecordColumn column, const char* type) {
  column.postgres_type = type;
  return column;
}

using enum ColumnType;
using enum ShownAs;
using R = RecordRow;

// History's positions 7 (delivered_share) and 9 (short) are its own, as are
// the API's 0-2 (the box), 6 (delivered_share) and 9 (state).
constexpr RecordColumn kColumns[] = {
    Stored<&R::sink_id>("sink_id", kText, kLabel, {"sink_id", 23}, {"sink_id", 10}),
    Column("session_id", kInteger, GetSession, SetSession, kHex64, {"session", 24}, {}),
    Stored<&R::start_unix_ms>("start_ms", kInteger, kUtcTime, {"start", 0}),
    Stored<&R::end_unix_ms>("end_ms", kInteger, kUtcTime, {"end", 1}, {"last_result", 8}),
    Stored<&R::box_name>("box_name", kText, kLabel, {"box_name", 2}),
    Stored<&R::box_id>("box_id", kText, kLabel, {"box_id", 3}),
    Stored<&R::interface>("interface", kText, kLabel, {"interface", 4}, {"link", 3}),
    Stored<&R::committed_bitps>("committed_bitps", kInteger, kPlain, {"committed_bitps", 5},
                                {"committed_bitps", 4}),
    Stored<&R::send_duration_ms>("send_duration_ms", kInteger, kPlain, {"send_duration_ms", 10}),
    Stored<&R::datagrams_sent>("datagrams_sent", kInteger, kPlain, {"datagrams_sent", 11}),
    Stored<&R::ip_bytes_sent>("ip_bytes_sent", kInteger, kPlain, {"ip_bytes_sent", 12}),
    Stored<&R::datagrams_received>("datagrams_received", kInteger, kPlain, {"datagrams_received", 13}),
    Stored<&R::ip_bytes_received>("ip_bytes_received", kInteger, kPlain, {"ip_bytes_received", 14}),
    Stored<&R::lost>("lost", kInteger, kPlain, {"lost", 15}),
    Stored<&R::reordered>("reordered", kInteger, kPlain, {"reordered", 16}),
    Stored<&R::duplicated>("duplicated", kInteger, kPlain, {"duplicated", 17}),
    Stored<&R::delivered_bitps>("delivered_bitps", kReal, kPlain, {"delivered_bitps", 6},
                                {"delivered_bitps", 5}),
    Stored<&R::far_end_loss>("far_end_loss", kReal, kPlain, {"far_end_loss", 8}, {"far_end_loss", 7}),
    Stored<&R::peer>("peer", kText, kLabel, {"peer", 18}),
    WithPostgresType(
        Stored<&R::protocol_version>("protocol_version", kInteger, kPlain, {"protocol_version", 19}),
        "INTEGER"),
    Stored<&R::authenticated>("authenticated", kBoolean, kPlain, {"authenticated", 20}),
    Column("ending", kText, GetEnding, SetEnding, kPlain, {"ending", 21}, {}),
    Stored<&R::partial>("partial", kBoolean, kPlain, {"partial", 22}),
    AddedIn(2,
            Stored<&R::measured_alone>("measured_alone", kBoolean, kPlain, {"measured_alone", 25},
                                       {"measured_alone", 11}),
            "FALSE"),
    AddedIn(4,
            Stored<&R::rates_told>("rates_told", kBoolean, kPlain, {"rates_told", 26}, {"rates_told", 12})),
    AddedIn(4, Stored<&R::sustained_bitps>("sustained_bitps", kReal, kPlain, {"sustained_bitps", 27},
                                           {"sustained_bitps", 13})),
    AddedIn(4, Stored<&R::peak_bitps>("peak_bitps", kReal, kPlain, {"peak_bitps", 28}, {"peak_bitps", 14})),
    AddedIn(4, Stored<&R::boost_bytes>("boost_bytes", kInteger, kPlain, {"boost_bytes", 29},
                                       {"boost_bytes", 15})),
    AddedIn(4, Stored<&R::boost_ms>("boost_ms", kInteger, kPlain, {"boost_ms", 30}, {"boost_ms", 16})),
    AddedIn(4, WithMaxBytes(Stored<&R::arrivals>("arrivals", kBlob, kPlain, {"arrivals", 31}), 512)),
    AddedIn(4,
            Stored<&R::arrivals_start_ms>("arrivals_start_ms", kInteger, kUtcTime, {"arrivals_start", 32})),
    AddedIn(4, Stored<&R::arrivals_bucket_ms>("arrivals_bucket_ms", kInteger, kPlain,
                                              {"arrivals_bucket_ms", 33})),
    AddedIn(4, Stored<&R::own_loss>("own_loss", kReal, kPlain, {"own_loss", 35}, {"own_loss", 18})),
    AddedIn(4, WithOptional(
                   Column("run_id", kInteger, GetRunId, SetRunId, kHex64, {"run_id", 34}, {"run_id", 17}))),
    AddedIn(6,
            Stored<&R::idle_min_ms>("idle_min_ms", kReal, kPlain, {"idle_min_ms", 36}, {"idle_min_ms", 19})),
    AddedIn(6, Stored<&R::idle_median_ms>("idle_median_ms", kReal, kPlain, {"idle_median_ms", 37},
                                          {"idle_median_ms", 20})),
    AddedIn(6, Stored<&R::loaded_median_ms>("loaded_median_ms", kReal, kPlain, {"loaded_median_ms", 38},
                                            {"loaded_median_ms", 21})),
    AddedIn(6, Stored<&R::loaded_p95_ms>("loaded_p95_ms", kReal, kPlain, {"loaded_p95_ms", 39},
                                         {"loaded_p95_ms", 22})),
    AddedIn(6, Stored<&R::added_latency_ms>("added_latency_ms", kReal, kPlain, {"added_latency_ms", 40},
                                            {"added_latency_ms", 23})),
    AddedIn(6, Stored<&R::jitter_ms>("jitter_ms", kReal, kPlain, {"jitter_ms", 41}, {"jitter_ms", 24})),
    AddedIn(6, Stored<&R::probes_sent>("probes_sent", kInteger, kPlain, {"probes_sent", 42},
                                       {"probes_sent", 25})),
    AddedIn(6, Stored<&R::probes_lost_forward>("probes_lost_forward", kInteger, kPlain,
                                               {"probes_lost_forward", 43}, {"probes_lost_forward", 26})),
    AddedIn(6, Stored<&R::probes_lost_back>("probes_lost_back", kInteger, kPlain, {"probes_lost_back", 44},
                                            {"probes_lost_back", 27})),
};

// A column added to a record that already has rows gives them NULL or its
// default, and comes with a step that adds it; a blob has its bound.
constexpr bool EveryColumnHasItsStep() {
  for (const RecordColumn& column : kColumns) {
    if (column.since < 1 || column.since > kRecordSchemaVersion) return false;
    if (column.since > 1 && !column.optional && column.added_default == nullptr) return false;
    if (column.type == ColumnType::kBlob && column.max_bytes == 0) return false;
  }
  for (std::size_t i = 0; i < std::size(kSchemaSteps); ++i) {
    if (kSchemaSteps[i].version != static_cast<int>(i) + 1) return false;
  }
  return true;
}
static_assert(EveryColumnHasItsStep(),
              "a column needs its schema step, and NULL or a default for older rows");

std::string NotNullPart(const RecordColumn& column) {
  std::string part;
  if (!column.optional) part += " NOT NULL";
  if (column.since > 1 && column.added_default != nullptr)
    part += std::string(" DEFAULT ") + column.added_default;
  return part;
}

}  // namespace

std::span<const RecordColumn> RecordColumns() { return kColumns; }

std::span<const SchemaStep> SchemaSteps() { return kSchemaSteps; }

int OldestWriterOf(int version) {
  int oldest = 1;
  for (const SchemaStep& step : kSchemaSteps) {
    if (step.version <= version && !step.only_adds_columns) oldest = step.version;
  }
  return oldest;
}

bool HasColumn(std::string_view name, int version) {
  for (const RecordColumn& column : kColumns) {
    if (name == column.name) return column.since <= version;
  }
  return false;
}

std::vector<const RecordColumn*> ColumnsAddedIn(int version) {
  std::vector<const RecordColumn*> added;
  for (const RecordColumn& column : kColumns) {
    if (column.since == version) added.push_back(&column);
  }
  return added;
}

std::vector<ViewField> ViewFields(ShownField RecordColumn::*view, std::span<const ShownField> own) {
  std::vector<ViewField> fields;
  for (const RecordColumn& column : kColumns) {
    const ShownField& shown = column.*view;
    if (shown.name != nullptr) fields.push_back(ViewField{shown.at, shown.name, &column, 0});
  }
  for (std::size_t i = 0; i < own.size(); ++i)
    fields.push_back(ViewField{own[i].at, own[i].name, nullptr, i});
  std::stable_sort(fields.begin(), fields.end(),
                   [](const ViewField& a, const ViewField& b) { return a.at < b.at; });
  return fields;
}

Cell StoredCell(const RecordColumn& column, const RecordRow& row) {
  Cell cell = column.get(row);
  if (column.type == ColumnType::kBlob) cell.bytes = cell.bytes.substr(0, column.max_bytes);
  return cell;
}

std::string ColumnList(std::string_view prefix, int version) {
  std::string list;
  for (const RecordColumn& column : kColumns) {
    if (!list.empty()) list += ", ";
    if (column.since > version) {
      list += column.added_default != nullptr ? column.added_default : "NULL";
      continue;
    }
    list += prefix;
    list += column.name;
  }
  return list;
}

std::string SqliteColumnDefinition(const RecordColumn& column) {
  std::string definition = std::string(column.name) + " " + column.sqlite_type + NotNullPart(column);
  if (column.type == ColumnType::kBoolean) {
    definition += std::string(" CHECK (") + column.name + " IN (0, 1))";
  }
  return definition;
}

std::string PostgresColumnDefinition(const RecordColumn& column) {
  return std::string(column.name) + " " + column.postgres_type + NotNullPart(column);
}

std::string CreateResultsSql(ColumnDefinition define) {
  std::string sql = "CREATE TABLE results (\n";
  for (const RecordColumn& column : kColumns) {
    if (column.since == 1) sql += "  " + define(column) + ",\n";
  }
  return sql + "  PRIMARY KEY (sink_id, session_id)\n);";
}

std::string AddColumnsSql(int version, ColumnDefinition define) {
  std::string sql;
  for (const RecordColumn* column : ColumnsAddedIn(version)) {
    sql += "ALTER TABLE results ADD COLUMN " + define(*column) + "; ";
  }
  return sql;
}

std::string SchemaWritersSql(int version) {
  return "CREATE TABLE IF NOT EXISTS schema_writers (oldest_version INTEGER NOT NULL); "
         "DELETE FROM schema_writers; INSERT INTO schema_writers VALUES (" +
         std::to_string(OldestWriterOf(version)) + "); ";
}

nlohmann::ordered_json CellJson(const RecordColumn& column, const Cell& cell) {
  if (cell.null) return nullptr;
  switch (column.type) {
    case ColumnType::kInteger:
      return cell.integer;
    case ColumnType::kReal:
      return cell.real;
    case ColumnType::kBoolean:
      return cell.integer != 0;
    case ColumnType::kText:
      return std::string(cell.bytes);
    case ColumnType::kBlob:
      break;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (char c : cell.bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0xF];
  }
  return hex;
}

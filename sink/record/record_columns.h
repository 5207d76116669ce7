// The record's columns, once: what each is called, what SQL type it has in
// each store, whether it may be absent, how it moves between a RecordRow and
// a store, and under which name `history` and the JSON API show it. Both
// stores make their tables, their INSERT and SELECT lists, their binding and
// their reading from this table alone; a new figure is one entry in it
// (`kColumns` in record_columns.cc) and one schema step (`kSchemaSteps`
// below).
//
// The hourly rollups are not made from this table: their columns are
// aggregates over a few of these (delivered_bitps: min, mean, max;
// datagrams_sent and lost: sums; committed_bitps and box_name: the hour's
// latest), written out in each store's rollup statement. A figure that
// should roll up too gets a column in `hourly` and a place in both rollup
// statements, as a schema step of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "record_row.h"

enum class ColumnType : std::uint8_t {
  kInteger,  // signed 64-bit
  kReal,     // IEEE double
  kText,     // UTF-8 the sink checked; bytes to SQLite
  kBoolean,
  kBlob,  // at most RecordColumn::max_bytes bytes
};

// One value on its way between a row and a store. Views only: a text or a
// blob points into the row being written or into the store's own buffer.
struct Cell {
  bool null = false;
  std::int64_t integer = 0;  // kInteger; kBoolean as 0 or 1
  double real = 0;
  std::string_view bytes;  // kText, kBlob
};

// How a view shows a column's value.
enum class ShownAs : std::uint8_t {
  kPlain,    // the number, the flag or the words as stored
  kLabel,    // text from a tester or a peer: printable in a terminal, escaped in JSON
  kUtcTime,  // milliseconds since the epoch, as an ISO 8601 UTC time
  kHex64,    // the stored signed integer's 64 bits, as 16 hex digits
};

// A column's place in a view: its name there (nullptr: not shown) and its
// position among the view's fields, which a view's own derived fields share.
struct ShownField {
  const char* name = nullptr;
  int at = 0;
};

struct RecordColumn {
  const char* name;
  ColumnType type;
  const char* sqlite_type;
  const char* postgres_type;
  // NULL-able, read into a std::optional member; otherwise NOT NULL.
  bool optional = false;
  // The value rows written before the column existed get (SQL, for ALTER
  // TABLE ... ADD COLUMN ... DEFAULT); a NULL-able column needs none.
  const char* added_default = nullptr;
  // The schema version that added it: 1 for the columns of the first.
  int since = 1;
  std::size_t max_bytes = 0;  // kBlob only
  Cell (*get)(const RecordRow& row);
  void (*set)(RecordRow& row, const Cell& cell);
  ShownAs shown_as = ShownAs::kPlain;
  ShownField history;  // `nicprobe-sink history`'s CSV and JSON
  ShownField api;      // a link's row in /api/overview and /api/retired
};

// In the order of the SQL statements' column lists (and of the first
// version's CREATE TABLE: a column added later comes after those).
std::span<const RecordColumn> RecordColumns();

// The schema version this program writes, and each version's step: a step
// that only adds columns (NULL-able or with a default) leaves the record
// writable by sinks that know only an older version; one that changes what
// stored values mean or forbids what older sinks write does not.
struct SchemaStep {
  int version;
  bool only_adds_columns;
};
inline constexpr SchemaStep kSchemaSteps[] = {
    {1, false},  // the first tables
    {2, true},   // measured_alone
    // `links`: each link's latest row and the start of its short run, kept
    // by triggers in the record itself, so that sinks of version 1 writing
    // the same record keep it too.
    {3, true},
    {4, true},  // the rates read from arrivals per sub-interval, the sub-intervals, the run, the own loss
    // version-1 rows indexed by their link's key (the peer's address), so
    // that the links table's triggers look a version-1 link up by itself
    {5, true},
    {6, true},  // the round trips of the STAMP probes, idle and under load, and their loss
    {7, true},  // the hourly rollups keep the probes' round trips too (kHourlyProbesVersion)
};
// The step that gives `hourly` the mean of its hour's idle and loaded round
// trips (idle_ms, loaded_ms; NULL for an hour without probes, and for hours
// that sinks of older versions rolled up).
inline constexpr int kHourlyProbesVersion = 7;
inline constexpr const char* kHourlyProbesSql =
    "ALTER TABLE hourly ADD COLUMN idle_ms DOUBLE PRECISION; "
    "ALTER TABLE hourly ADD COLUMN loaded_ms DOUBLE PRECISION; ";
inline constexpr int kRecordSchemaVersion = static_cast<int>(std::size(kSchemaSteps));
std::span<const SchemaStep> SchemaSteps();

// The oldest schema version whose sinks still write a record of `version`
// correctly: the last step up to it that did more than add columns.
int OldestWriterOf(int version);

// Whether a record of schema `version` has the column.
bool HasColumn(std::string_view name, int version);

// The columns that step `version` (after the first) adds.
std::vector<const RecordColumn*> ColumnsAddedIn(int version);

// One field of a view, in the view's order: a column the view shows, or
// (column null) the view's own field `own`, an index into what it passed.
struct ViewField {
  int at;
  const char* name;
  const RecordColumn* column;
  std::size_t own;
};
// The columns with a name in `view` (&RecordColumn::history or ::api) and
// the view's own fields, ordered by their positions.
std::vector<ViewField> ViewFields(ShownField RecordColumn::*view, std::span<const ShownField> own);

// A column's value as a store keeps it: the row's, with a blob cut to its bound.
Cell StoredCell(const RecordColumn& column, const RecordRow& row);

// "sink_id, session_id, ..." with each name after `prefix` ("r." or ""). For
// a record of an older `version`, a column it does not have yet reads as
// NULL or its default, so that a reader never needs the record migrated.
std::string ColumnList(std::string_view prefix = "", int version = kRecordSchemaVersion);

// "name TYPE NOT NULL" (and a boolean's check for SQLite), for CREATE TABLE
// and ALTER TABLE ... ADD COLUMN.
std::string SqliteColumnDefinition(const RecordColumn& column);
std::string PostgresColumnDefinition(const RecordColumn& column);
using ColumnDefinition = std::string (*)(const RecordColumn& column);

// "CREATE TABLE results (...)": the first version's columns and the key.
std::string CreateResultsSql(ColumnDefinition define);
// Step `version` (after the first), as far as both stores write it alike:
// "ALTER TABLE results ADD COLUMN ..." for each of its columns, then which
// older sinks may still write the record (the one-row table
// `schema_writers`, which every step after the first sets).
std::string AddColumnsSql(int version, ColumnDefinition define);
std::string SchemaWritersSql(int version);

// A value as JSON: a number, a flag, a text; a blob's bytes in hex.
nlohmann::ordered_json CellJson(const RecordColumn& column, const Cell& cell);

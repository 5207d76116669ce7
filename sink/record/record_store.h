// Where the record's rows go: an SQLite file (the default) or a PostgreSQL
// database shared by a fleet's sinks. One writer thread owns a store opened
// for writing; `nicprobe-sink history` opens one read-only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "record_row.h"

// How long rows are kept. Hourly rollups (per box id and interface, per UTC
// hour) outlive the raw rows they summarise.
struct Retention {
  std::int64_t raw_ms = 35LL * 86400 * 1000;
  std::int64_t hourly_ms = 400LL * 86400 * 1000;
  // SQLite only: the file's size cap. When it would shorten raw retention,
  // the oldest raw rows go first, never those younger than min_raw_ms.
  std::uint64_t max_bytes = 1ULL << 30;
  std::int64_t min_raw_ms = 2LL * 86400 * 1000;
};

// What `history` asks for; every field optional. Newest first.
struct HistoryQuery {
  std::string box;   // a box name or a box id
  std::string link;  // an interface name
  std::optional<std::int64_t> since_unix_ms;
  std::optional<std::int64_t> until_unix_ms;
  bool short_only = false;  // IsShort rows only
  std::size_t limit = 0;    // 0: all
};

// A link's latest row, for the fleet's views.
struct LinkLatest {
  RecordRow row;
  // When the link's current run of short rows began: the end of the first
  // short row after its last row that was not short. Unset when its latest
  // row is not short.
  std::optional<std::int64_t> short_since_unix_ms;
};

// One link's rows over [since, until) (by start), oldest first.
struct SeriesQuery {
  std::string box_id;  // LinkBoxId's form: "v1:ADDR" for version-1 rows
  std::string link;
  std::int64_t since_unix_ms = 0;
  std::int64_t until_unix_ms = 0;
  // More raw rows than this in the range and the series comes from the
  // hourly rollups, so that no chart draws more points than a browser takes.
  std::size_t max_raw_rows = 10000;
};

struct SeriesPoint {
  std::int64_t unix_ms = 0;  // a raw row's start, or the rollup's UTC hour
  std::uint64_t committed_bitps = 0;
  double delivered_bitps = 0;  // a rollup's mean
  double delivered_min = 0;
  double delivered_max = 0;
  double far_end_loss = 0;  // a rollup's: lost over sent in the hour
  std::uint64_t results = 1;
  // The probes' median round trips, idle and under load; unset for a run
  // without them and for the hourly rollups, which keep none.
  std::optional<double> idle_ms;
  std::optional<double> loaded_ms;
};

struct LinkSeries {
  // Raw rows when the range holds at most max_raw_rows of them and they
  // reach back as far as the rollups do; else the hourly rollups.
  bool hourly = false;
  std::vector<SeriesPoint> points;
};

class RecordStore {
 public:
  virtual ~RecordStore() = default;

  // Writes the rows in one transaction. A row whose (sink id, session id) is
  // already there is left as it is, so a retried batch never doubles one.
  // On failure nothing of the batch is written and the caller keeps it.
  virtual Result<> Write(std::span<const RecordRow> rows) = 0;

  // One small step of upkeep (rollups of finished hours, pruning in small
  // batches): true when more is left to do now. Words for the log, if any,
  // go to notice (for example that the size cap shortened retention).
  virtual Result<bool> Maintain(std::int64_t now_unix_ms, const Retention& retention,
                                std::string& notice) = 0;

  virtual Result<std::vector<RecordRow>> Read(const HistoryQuery& query) = 0;

  // Every link's latest row (by start): one per (LinkBoxId, interface), in
  // no particular order.
  virtual Result<std::vector<LinkLatest>> LatestPerLink() = 0;

  virtual Result<LinkSeries> ReadSeries(const SeriesQuery& query) = 0;

  // For log lines: the file's path, or the database URL without its password.
  virtual std::string Describe() const = 0;

  // From any thread: ends the read running on a read-only store now (it
  // fails), so that a stop need not wait for a slow query. Does nothing
  // when no read runs.
  virtual void Interrupt() {}
};

// The box a row's link belongs to: its box id, or for a row without one (a
// version-1 tester's) "v1:" and the peer's address without its port, since
// that is all the sink knows of such a box.
std::string LinkBoxId(const RecordRow& row);
inline constexpr const char* kVersion1BoxPrefix = "v1:";
// "198.51.100.7:4000" -> "198.51.100.7", "[2001:db8::1]:4000" -> "2001:db8::1".
std::string PeerAddress(const std::string& peer);

enum class StoreMode : std::uint8_t { kWrite, kReadOnly };

// What every record store does, written once and run against each: rows
// that come back as written, a retried batch that doubles nothing, the
// history's queries, counts clamped into the signed range, and hourly
// rollups that count each row once. Each store's own test program gives a
// Record: a fresh store of its kind and plain SQL against it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/record_columns.h"
#include "record/record_store.h"
#include "record_test_support.h"

namespace store_case {

// A rollup as a person querying `hourly` by hand reads it.
struct Hour {
  std::int64_t results, committed, sent, lost;
  double min, mean, max;
  std::string box_name;
};

class Record {
 public:
  virtual ~Record() = default;
  // A store on this test's record, which starts empty.
  virtual std::unique_ptr<RecordStore> Open(StoreMode mode = StoreMode::kWrite) = 0;
  // One integer from plain SQL on a connection of its own.
  virtual std::int64_t Count(const std::string& sql) = 0;
  // Every rollup, by its hour.
  virtual std::map<std::int64_t, Hour> Hours() = 0;
  // Plain SQL, as another program (or another sink's version) would run it.
  virtual void Run(const std::string& sql) = 0;
};

inline void ExpectSameRow(const RecordRow& want, const RecordRow& got) {
  EXPECT_EQ(want.sink_id, got.sink_id);
  EXPECT_EQ(want.session_id, got.session_id);
  EXPECT_EQ(want.start_unix_ms, got.start_unix_ms);
  EXPECT_EQ(want.end_unix_ms, got.end_unix_ms);
  EXPECT_EQ(want.box_name, got.box_name);
  EXPECT_EQ(want.box_id, got.box_id);
  EXPECT_EQ(want.interface, got.interface);
  EXPECT_EQ(want.committed_bitps, got.committed_bitps);
  EXPECT_EQ(want.send_duration_ms, got.send_duration_ms);
  EXPECT_EQ(want.datagrams_sent, got.datagrams_sent);
  EXPECT_EQ(want.ip_bytes_sent, got.ip_bytes_sent);
  EXPECT_EQ(want.datagrams_received, got.datagrams_received);
  EXPECT_EQ(want.ip_bytes_received, got.ip_bytes_received);
  EXPECT_EQ(want.lost, got.lost);
  EXPECT_EQ(want.reordered, got.reordered);
  EXPECT_EQ(want.duplicated, got.duplicated);
  EXPECT_EQ(want.delivered_bitps, got.delivered_bitps);  // exact: doubles travel as shortest round trips
  EXPECT_EQ(want.far_end_loss, got.far_end_loss);
  EXPECT_EQ(want.peer, got.peer);
  EXPECT_EQ(want.protocol_version, got.protocol_version);
  EXPECT_EQ(want.authenticated, got.authenticated);
  EXPECT_EQ(want.ending, got.ending);
  EXPECT_EQ(want.partial, got.partial);
  EXPECT_EQ(want.rates_told, got.rates_told);
  EXPECT_EQ(want.sustained_bitps, got.sustained_bitps);
  EXPECT_EQ(want.peak_bitps, got.peak_bitps);
  EXPECT_EQ(want.boost_bytes, got.boost_bytes);
  EXPECT_EQ(want.boost_ms, got.boost_ms);
  EXPECT_EQ(want.arrivals, got.arrivals);
  EXPECT_EQ(want.arrivals_start_ms, got.arrivals_start_ms);
  EXPECT_EQ(want.arrivals_bucket_ms, got.arrivals_bucket_ms);
  EXPECT_EQ(want.run_id, got.run_id);
  EXPECT_EQ(want.own_loss, got.own_loss);
}

inline std::vector<RecordRow> ReadAll(RecordStore& store, HistoryQuery query = {}) {
  Result<std::vector<RecordRow>> rows = store.Read(query);
  EXPECT_TRUE(rows.ok()) << rows.error();
  return rows.ok() ? rows.value() : std::vector<RecordRow>{};
}

// Runs upkeep until it says nothing is left; the number of steps it took.
inline int MaintainFully(RecordStore& store, std::int64_t now, const Retention& retention,
                         std::string* notices = nullptr) {
  for (int steps = 1; steps < 100000; ++steps) {
    std::string notice;
    Result<bool> more = store.Maintain(now, retention, notice);
    EXPECT_TRUE(more.ok()) << more.error();
    if (notices != nullptr && !notice.empty()) *notices += notice + "\n";
    if (!more.ok() || !more.value()) return steps;
  }
  ADD_FAILURE() << "upkeep never finished";
  return 0;
}

// Every column with a value of its own in each row, labels that are valid
// UTF-8 but hostile to SQL, HTML and printf, sessions in the top half of
// the 64-bit range.
inline std::vector<RecordRow> HostileRows(std::int64_t start_ms) {
  const std::vector<std::string> labels = {"o'brien\"; DROP TABLE results; --",
                                           "<script>alert(1)</script>",
                                           std::string(10 * 1024, 'x') + "\xE2\x9C\x93",
                                           "链路 \\ $1 %s",
                                           "",
                                           "a\tb"};
  std::vector<RecordRow> rows;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    RecordRow row = TestRow(0xFFFFFFFFFFFFFF00ULL + i, start_ms + static_cast<std::int64_t>(i) * 1000);
    row.sink_id = labels[i];
    row.box_name = labels[i];
    row.box_id = labels[(i + 1) % labels.size()];
    row.interface = labels[(i + 2) % labels.size()];
    row.peer = "[2001:db8::" + std::to_string(i) + "]:" + std::to_string(1000 + i);
    row.end_unix_ms = row.start_unix_ms + 12345;
    row.committed_bitps = 1000000007ULL * (i + 1);
    row.send_duration_ms = 9999 + i;
    row.datagrams_sent = 1ULL << 40;
    row.ip_bytes_sent = (1ULL << 50) + i;
    row.datagrams_received = 123456789 + i;
    row.ip_bytes_received = 987654321 + i;
    row.lost = 17 + i;
    row.reordered = 3 + i;
    row.duplicated = 5 + i;
    row.delivered_bitps = 0.1 + 0.2 + static_cast<double>(i) * 1e9 / 3;
    row.far_end_loss = 1.0 / 3 / static_cast<double>(i + 1);
    row.protocol_version = static_cast<std::uint8_t>(1 + i % 2);
    row.authenticated = i % 2 == 0;
    row.ending = static_cast<RowEnding>(i % 3);
    row.partial = i % 2 == 1;
    if (i % 3 != 2) {  // every third as an older tester's: no series
      row.rates_told = i % 3 == 0;
      // Zeros and high bytes, which a blob keeps as they are.
      row.arrivals = std::string("\0\x01\xff\0", 4) + std::string(8 * i, static_cast<char>(0x80 + i));
      row.arrivals_start_ms = row.start_unix_ms - row.start_unix_ms % 100;
      row.arrivals_bucket_ms = 100 << i;
    }
    if (i % 2 == 0) row.run_id = 0xFEDCBA9876543210ULL - i;  // above the signed range: all 64 bits kept
    if (i % 3 == 0) {
      row.sustained_bitps = 40e6 / 3 + static_cast<double>(i);
      row.peak_bitps = 95.6e6 + 0.1;
      row.boost_bytes = (10ULL << 20) + i;
      row.boost_ms = 1400 + i;
      row.own_loss = 0.02 / 3 + static_cast<double>(i) * 1e-9;
    }
    rows.push_back(row);
  }
  return rows;
}

inline void EveryColumnRoundTrips(RecordStore& store, const std::vector<RecordRow>& rows) {
  ASSERT_TRUE(store.Write(rows).ok());
  std::vector<RecordRow> read = ReadAll(store);
  ASSERT_EQ(read.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameRow(rows[i], read[rows.size() - 1 - i]);  // newest first
  }
}

// Extreme session ids, every ending and flag, and counts above the signed
// 64-bit range: clamped, never wrapped into negative ones.
inline void EveryColumnAndItsLimits(Record& record) {
  std::unique_ptr<RecordStore> store = record.Open();
  ASSERT_TRUE(store);
  RecordRow high = TestRow(std::numeric_limits<std::uint64_t>::max(), kDecember);
  high.ending = RowEnding::kSinkStopped;
  high.partial = true;
  high.authenticated = false;
  high.protocol_version = 1;
  high.delivered_bitps = 123456789.125;
  high.far_end_loss = 1.0 / 3.0;
  RecordRow expired = TestRow(0x8000000000000000ULL, kDecember - 1);
  expired.ending = RowEnding::kExpired;
  RecordRow huge = TestRow(5, kDecember - 2);
  huge.lost = std::numeric_limits<std::uint64_t>::max();
  huge.committed_bitps = std::numeric_limits<std::uint64_t>::max();
  huge.datagrams_sent = UINT64_MAX;
  ASSERT_TRUE(store->Write(std::vector<RecordRow>{high, expired, huge}).ok());
  std::vector<RecordRow> read = ReadAll(*store);
  ASSERT_EQ(read.size(), 3u);
  ExpectSameRow(high, read[0]);
  ExpectSameRow(expired, read[1]);
  EXPECT_EQ(read[2].lost, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(read[2].committed_bitps, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(read[2].datagrams_sent, static_cast<std::uint64_t>(INT64_MAX));
}

inline void ARetriedBatchNeverDoublesARow(Record& record) {
  std::unique_ptr<RecordStore> store = record.Open();
  ASSERT_TRUE(store);
  std::vector<RecordRow> batch;  // more than one INSERT's worth
  for (std::uint64_t i = 1; i <= 1234; ++i)
    batch.push_back(TestRow(i, kDecember + static_cast<std::int64_t>(i)));
  ASSERT_TRUE(store->Write(batch).ok());
  ASSERT_TRUE(store->Write(batch).ok());
  // The same key with other numbers: the row first written stays.
  std::vector<RecordRow> changed = batch;
  for (RecordRow& row : changed) row.delivered_bitps = 1;
  changed.push_back(TestRow(1235, kDecember + 1235));
  ASSERT_TRUE(store->Write(changed).ok());
  // Another sink's session with the same id is another row.
  RecordRow other_sink = TestRow(1, kDecember);
  other_sink.sink_id = "sink-b";
  ASSERT_TRUE(store->Write(std::vector<RecordRow>{other_sink}).ok());
  EXPECT_EQ(record.Count("SELECT count(*) FROM results"), 1236);
  EXPECT_EQ(record.Count("SELECT count(*) FROM (SELECT DISTINCT sink_id, session_id FROM results) AS keys"),
            1236);
  EXPECT_EQ(record.Count("SELECT count(*) FROM results WHERE delivered_bitps = 1"), 0);
}

// How a store reads a history's --until: before it, or up to and including
// it (the two stores differ here, and each keeps what it does).
enum class Until : std::uint8_t { kBefore, kThrough };

inline void QueriesPickAndOrderRows(Record& record, Until until) {
  std::unique_ptr<RecordStore> store = record.Open();
  ASSERT_TRUE(store);
  const std::int64_t noon = kDecember + 12 * kHourMs;
  std::vector<RecordRow> rows;
  for (int i = 0; i < 6; ++i) {
    RecordRow row = TestRow(100 + i, noon + i * kHourMs);
    row.box_name = i < 3 ? "edge-1" : "edge-2";
    row.box_id = i < 3 ? "id-1" : "id-2";
    row.interface = i % 2 ? "wan1" : "wan0";
    row.far_end_loss = 0;
    row.delivered_bitps = i == 4 ? 89e6 : 95e6;  // short by delivery
    if (i == 1) row.far_end_loss = 0.02;         // short by loss
    rows.push_back(row);
  }
  RecordRow untold = TestRow(200, noon - kDayMs);  // no commitment: short only by loss
  untold.box_name = "edge-3";
  untold.box_id = "id-3";
  untold.committed_bitps = 0;
  untold.delivered_bitps = 1;
  untold.far_end_loss = 0;
  rows.push_back(untold);
  ASSERT_TRUE(store->Write(rows).ok());

  using Ids = std::vector<std::uint64_t>;
  const bool through = until == Until::kThrough;
  struct Case {
    const char* what;
    std::function<void(HistoryQuery&)> ask;
    Ids sessions;
  };
  const std::vector<Case> cases = {
      {"all, newest first", [](HistoryQuery&) {}, {105, 104, 103, 102, 101, 100, 200}},
      {"box by name", [](HistoryQuery& q) { q.box = "edge-2"; }, {105, 104, 103}},
      {"box by id", [](HistoryQuery& q) { q.box = "id-1"; }, {102, 101, 100}},
      {"link", [](HistoryQuery& q) { q.link = "wan1"; }, {105, 103, 101}},
      {"box and link", [](HistoryQuery& q) { q.box = "edge-1", q.link = "wan0"; }, {102, 100}},
      {"since", [&](HistoryQuery& q) { q.since_unix_ms = noon + 4 * kHourMs; }, {105, 104}},
      {"until", [&](HistoryQuery& q) { q.until_unix_ms = noon + kHourMs; },
       through ? Ids{101, 100, 200} : Ids{100, 200}},
      {"since and until",
       [&](HistoryQuery& q) { q.since_unix_ms = noon + kHourMs, q.until_unix_ms = noon + 2 * kHourMs; },
       through ? Ids{102, 101} : Ids{101}},
      {"short", [](HistoryQuery& q) { q.short_only = true; }, {104, 101}},
      {"limit", [](HistoryQuery& q) { q.limit = 2; }, {105, 104}},
      {"short with limit", [](HistoryQuery& q) { q.short_only = true, q.limit = 1; }, {104}},
      {"no such box", [](HistoryQuery& q) { q.box = "edge-9"; }, {}},
      {"a quote in the box", [](HistoryQuery& q) { q.box = "x' OR '1'='1"; }, {}},
      {"quotes are a name", [](HistoryQuery& q) { q.box = "'; DROP TABLE results; --"; }, {}},
      {"still all there", [](HistoryQuery&) {}, {105, 104, 103, 102, 101, 100, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HistoryQuery query;
    c.ask(query);
    Ids sessions;
    for (const RecordRow& row : ReadAll(*store, query)) {
      sessions.push_back(row.session_id);
      EXPECT_TRUE(!query.short_only || IsShort(row));
    }
    EXPECT_EQ(sessions, c.sessions);
  }
  for (const RecordRow& row : rows) EXPECT_EQ(IsShort(row), row.session_id == 101 || row.session_id == 104);
}

inline RecordRow Delivering(std::uint64_t session, std::int64_t start, double delivered, std::uint64_t lost,
                            const std::string& box = "edge-1") {
  RecordRow row = TestRow(session, start, box);
  row.box_id = "id-edge";  // a renamed box keeps its history
  row.delivered_bitps = delivered;
  row.lost = lost;
  return row;
}

inline void RollupsCoverFinishedHoursAndTakeLateRowsOnce(Record& record) {
  std::unique_ptr<RecordStore> store = record.Open();
  ASSERT_TRUE(store);
  const std::int64_t hour = kDecember + 5 * kHourMs;
  std::vector<RecordRow> rows = {
      Delivering(1, hour + 60000, 10e6, 1, "old-name"), Delivering(2, hour + 120000, 30e6, 2, "old-name"),
      Delivering(3, hour + 180000, 20e6, 3, "new-name"),
      Delivering(4, hour + kHourMs + 1000, 50e6, 4),  // the hour that is not over yet
  };
  rows[2].committed_bitps = 200000000;
  ASSERT_TRUE(store->Write(rows).ok());
  MaintainFully(*store, hour + kHourMs + 30 * 60000, Retention{});
  std::map<std::int64_t, Hour> hours = record.Hours();
  ASSERT_EQ(hours.size(), 1u);
  Hour first = hours[hour];
  EXPECT_EQ(first.results, 3);
  EXPECT_EQ(first.sent, 3000);
  EXPECT_EQ(first.lost, 6);
  EXPECT_EQ(first.min, 10e6);
  EXPECT_EQ(first.mean, 20e6);
  EXPECT_EQ(first.max, 30e6);
  EXPECT_EQ(first.box_name, "new-name");  // the latest row's
  EXPECT_EQ(first.committed, 200000000);

  // A late row for the finished hour, the same batch again, and a second
  // pass over the same hours: each row counted once.
  RecordRow late = Delivering(5, hour + 30000, 40e6, 10, "old-name");
  ASSERT_TRUE(store->Write(std::vector<RecordRow>{late}).ok());
  ASSERT_TRUE(store->Write(rows).ok());
  MaintainFully(*store, hour + 2 * kHourMs + 1, Retention{});
  MaintainFully(*store, hour + 2 * kHourMs + 2, Retention{});
  hours = record.Hours();
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[hour].results, 4);
  EXPECT_EQ(hours[hour].lost, 16);
  EXPECT_EQ(hours[hour].max, 40e6);
  EXPECT_EQ(hours[hour].box_name, "new-name");
  EXPECT_EQ(hours[hour + kHourMs].results, 1);

  // A new store on the same record (the sink restarted) redoes only what is due.
  store.reset();
  store = record.Open();
  ASSERT_TRUE(store);
  MaintainFully(*store, hour + 3 * kHourMs, Retention{});
  hours = record.Hours();
  EXPECT_EQ(hours[hour].results, 4);
  EXPECT_EQ(hours[hour + kHourMs].results, 1);
}

// A record that a sink of another version made (the test has made it with
// that version's SQL, `version` now): this sink writes and reads it and
// keeps it up; it brings an older one up to its own version and leaves a
// newer one's version, and the columns it does not know, alone.
inline void ARecordMadeByAnotherVersionIsWrittenAndRead(Record& record, const std::string& version_sql,
                                                        std::int64_t version) {
  // A row the other sink wrote, through its own INSERT.
  record.Run(
      "INSERT INTO results (sink_id, session_id, start_ms, end_ms, box_name, box_id, interface, "
      "committed_bitps, send_duration_ms, datagrams_sent, ip_bytes_sent, datagrams_received, "
      "ip_bytes_received, lost, reordered, duplicated, delivered_bitps, far_end_loss, peer, "
      "protocol_version, authenticated, ending, partial) VALUES ('sink-old', -2, " +
      std::to_string(kDecember) + ", " + std::to_string(kDecember + 10000) +
      ", 'edge-1', 'id-edge-1', 'eth0', 100000000, 10000, 1000, 1428000, 990, 1413720, 10, 2, 1, "
      "95000000.5, 0.01, '192.0.2.7:40000', 2, true, 'expired', false)");
  RecordRow old_row = TestRow(std::numeric_limits<std::uint64_t>::max() - 1, kDecember);
  old_row.sink_id = "sink-old";
  old_row.delivered_bitps = 95000000.5;
  old_row.ending = RowEnding::kExpired;

  std::unique_ptr<RecordStore> store = record.Open();
  ASSERT_TRUE(store);
  std::vector<RecordRow> rows = HostileRows(kDecember + kHourMs);
  ASSERT_TRUE(store->Write(rows).ok());
  std::unique_ptr<RecordStore> reader = record.Open(StoreMode::kReadOnly);
  ASSERT_TRUE(reader);
  std::vector<RecordRow> read = ReadAll(*reader);
  ASSERT_EQ(read.size(), rows.size() + 1);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameRow(rows[i], read[rows.size() - 1 - i]);
  }
  ExpectSameRow(old_row, read.back());
  MaintainFully(*store, kDecember + 3 * kHourMs, Retention{});
  EXPECT_EQ(record.Count("SELECT count(DISTINCT hour_ms) FROM hourly"), 2);
  EXPECT_EQ(record.Count(version_sql), std::max<std::int64_t>(version, kRecordSchemaVersion));
}

}  // namespace store_case

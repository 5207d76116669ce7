/*
 * Tests the SQLite record store against real files, each test in a temporary folder of its own.
 * Rows go in through Write, Maintain turns finished hours into rollups and prunes old raw rows,
 * and the results are checked through Read or, for what the interface does not show, by SQL on a
 * second connection to the same file. Time is passed in as numbers built on kDecember, so hour
 * borders and retention limits fall at the same place on each run. The tests at the end hand a
 * writer and a read-only reader of one file to the cases in fleet_read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "fleet_read_cases.h"
#include "record/sqlite_store.h"
#include "record_test_support.h"

namespace {

// Reports a failed open without ending the test, since gtest's ASSERT macros work only in
// functions that return void. Callers must therefore check the returned pointer for null before
// they use it.
std::unique_ptr<RecordStore> OpenOrFail(const std::string& path, StoreMode mode = StoreMode::kWrite) {
  Result<std::unique_ptr<RecordStore>> store = OpenSqliteStore(path, mode);
  EXPECT_TRUE(store.ok()) << store.error();
  return store.ok() ? std::move(store.value()) : nullptr;
}

// A failed read is reported here and gives an empty list, so a caller that expects rows also fails
// its size check instead of reading past the end.
std::vector<RecordRow> ReadAll(RecordStore& store, HistoryQuery query = {}) {
  Result<std::vector<RecordRow>> rows = store.Read(query);
  EXPECT_TRUE(rows.ok()) << rows.error();
  return rows.ok() ? rows.value() : std::vector<RecordRow>{};
}

// Each field is checked on its own with EXPECT, so one run shows all the fields that differ. The
// two doubles are compared exactly, not within a tolerance: the store must give back the same
// value it was given.
void ExpectSameRow(const RecordRow& want, const RecordRow& got) {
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
  EXPECT_EQ(want.delivered_bitps, got.delivered_bitps);
  EXPECT_EQ(want.far_end_loss, got.far_end_loss);
  EXPECT_EQ(want.peer, got.peer);
  EXPECT_EQ(want.protocol_version, got.protocol_version);
  EXPECT_EQ(want.authenticated, got.authenticated);
  EXPECT_EQ(want.ending, got.ending);
  EXPECT_EQ(want.partial, got.partial);
}

// Labels as a caller hands them over (already checked and bounded by the
// sink, or not: the store keeps bytes, it never interprets them).
TEST(SqliteStore, LabelsComeBackByteForByte) {
  // The label with a NUL inside is built with its length, 3 + 1 + 6 = 10 bytes, because a plain C
  // string would end at the NUL and the case would test nothing.
  const std::vector<std::string> labels = {
      "plain",
      std::string("nul\0inside", 10),
      "\x01\x1b[31mred\x1b[0m\x7f\t\r\n",
      "\xc2\x9b"
      "31m C1 CSI",
      "\xff\xfe\xef\xbf\xbd cleaned \xe2\x80",
      std::string(10 * 1024, 'x'),
      "'; DROP TABLE results; --",
      "\"quoted\" `back` ?1 :name @p $v",
      "<script>alert(1)</script>",
      "盒子-ä-🙂",
      "",
  };
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  std::unique_ptr<RecordStore> store = OpenOrFail(path);
  ASSERT_TRUE(store);
  std::vector<RecordRow> rows;
  // Each row takes five neighbouring labels, and the remainder wraps round the end of the list, so
  // over the whole loop each label passes through each of the five text fields. With 11 labels,
  // row 10 has box_name from label 10, box_id from label 0 and interface from label 1.
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // Starts rise by one second a row, which fixes the order of the read: it is the exact reverse
    // of the order written.
    RecordRow row = TestRow(i + 1, kDecember + static_cast<std::int64_t>(i) * 1000);
    row.box_name = labels[i];
    row.box_id = labels[(i + 1) % labels.size()];
    row.interface = labels[(i + 2) % labels.size()];
    row.peer = labels[(i + 3) % labels.size()];
    row.sink_id = labels[(i + 4) % labels.size()] + "#";
    rows.push_back(row);
  }
  ASSERT_TRUE(store->Write(rows).ok());
  // One of the labels is a DROP TABLE statement. The table still being there shows that labels
  // were bound as data and not run as SQL.
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM sqlite_master WHERE name = 'results'"), 1);
  std::vector<RecordRow> read = ReadAll(*store);
  ASSERT_EQ(read.size(), rows.size());
  std::reverse(read.begin(), read.end());  // newest first
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectSameRow(rows[i], read[i]);
  }
}

TEST(SqliteStore, EveryColumnAndItsLimits) {
  TempFolder folder;
  std::unique_ptr<RecordStore> store = OpenOrFail(folder.File("record.sqlite"));
  ASSERT_TRUE(store);
  // SQLite integers are signed 64-bit, so an id with the top bit set has to be mapped on the way
  // in and back on the way out. Unlike the counts below, ids must come back exact, because a
  // clamped id would make different sessions look the same.
  RecordRow high = TestRow(std::numeric_limits<std::uint64_t>::max(), kDecember);
  high.ending = RowEnding::kSinkStopped;
  high.partial = true;
  high.authenticated = false;
  high.protocol_version = 1;
  high.delivered_bitps = 123456789.125;
  // One third has no exact binary form and fills the whole mantissa of a double, so any rounding
  // through a short decimal text would show.
  high.far_end_loss = 1.0 / 3.0;
  // The smallest id with the top bit set, the other edge of the range that does not fit a signed
  // integer. Its start is 1 ms before that of the row above, and the next row's is 2 ms before, so
  // the rows are read back in the order high, expired, huge.
  RecordRow expired = TestRow(0x8000000000000000ULL, kDecember - 1);
  expired.ending = RowEnding::kExpired;
  RecordRow huge = TestRow(5, kDecember - 2);
  // Twice what a signed column can hold, plus one: it must come back as 9223372036854775807.
  huge.lost = std::numeric_limits<std::uint64_t>::max();
  huge.committed_bitps = std::numeric_limits<std::uint64_t>::max();
  ASSERT_TRUE(store->Write(std::vector<RecordRow>{high, expired, huge}).ok());
  std::vector<RecordRow> read = ReadAll(*store);
  ASSERT_EQ(read.size(), 3u);
  ExpectSameRow(high, read[0]);
  ExpectSameRow(expired, read[1]);
  // Clamped, never wrapped into a negative count.
  EXPECT_EQ(read[2].lost, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(read[2].committed_bitps, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
}

// A batch may be written again when the writer cannot tell whether the first try went through. The
// store must then report success and skip the rows it already has, while still taking the new ones
// in the same batch.
TEST(SqliteStore, ARetriedBatchNeverDoublesARow) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  std::unique_ptr<RecordStore> store = OpenOrFail(path);
  ASSERT_TRUE(store);
  std::vector<RecordRow> batch;
  for (std::uint64_t i = 1; i <= 50; ++i)
    batch.push_back(TestRow(i, kDecember + static_cast<std::int64_t>(i)));
  ASSERT_TRUE(store->Write(batch).ok());
  ASSERT_TRUE(store->Write(batch).ok());
  // The same key with other numbers: the row first written stays.
  std::vector<RecordRow> changed = batch;
  for (RecordRow& row : changed) row.delivered_bitps = 1;
  // One new row behind fifty known ones: the duplicates must not make the store give up the rest
  // of the batch.
  changed.push_back(TestRow(51, kDecember + 51));
  ASSERT_TRUE(store->Write(changed).ok());
  // Another sink's session with the same id is another row.
  RecordRow other_sink = TestRow(1, kDecember);
  other_sink.sink_id = "sink-b";
  ASSERT_TRUE(store->Write(std::vector<RecordRow>{other_sink}).ok());
  // 50 rows of the first batch, row 51 from the changed batch, and the one from sink-b.
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results"), 52);
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results WHERE delivered_bitps = 1"), 0);
}

TEST(SqliteStore, NewFileIsWalWithIncrementalVacuumAndVersionedSchema) {
  TempFolder folder;
  std::string path = folder.File("state/record.sqlite");
  // The returned store is a temporary that is destroyed at the end of this statement, so the
  // checks below see what was left in the file, not the settings of an open connection.
  ASSERT_TRUE(OpenOrFail(path));
  struct stat status {};
  ASSERT_EQ(stat(folder.File("state").c_str(), &status), 0);
  // The mask drops the file type bits, which st_mode holds beside the permissions.
  EXPECT_EQ(status.st_mode & 0777, 0750u);
  EXPECT_EQ(SqlInt(path, "PRAGMA user_version"), kSqliteSchemaVersion);
  EXPECT_EQ(SqlInt(path, "PRAGMA auto_vacuum"), 2);  // incremental
  // Counts only the indexes the schema names itself. Those SQLite makes for keys begin with
  // sqlite_autoindex_ and do not match the pattern.
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'results_%'"),
            2);
  // The journal mode is answered as text, so it is read with the plain SQLite calls here instead
  // of SqlInt.
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
  // Must come after the comparison: the text from sqlite3_column_text is gone once the statement
  // is finalized.
  sqlite3_finalize(statement);
  sqlite3_close(db);

  // Only the last component of the folder is made.
  Result<std::unique_ptr<RecordStore>> deeper =
      OpenSqliteStore(folder.File("a/b/record.sqlite"), StoreMode::kWrite);
  ASSERT_FALSE(deeper.ok());
  EXPECT_NE(deeper.error().find(folder.File("a/b")), std::string::npos) << deeper.error();
}

// Files that must not become a record, nor be touched: each is opened for
// writing and for reading, and afterwards the folder holds the same bytes.
TEST(SqliteStore, FilesThatAreNotARecordAreLeftAlone) {
  // The make functions are plain function pointers, so the lambdas cannot capture anything and get
  // the path as their argument.
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* error;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
         // A fixed seed gives the same 8192 bytes on each run, so a failure can be repeated.
         std::mt19937 random(19);
         std::string bytes(8192, '\0');
         for (char& c : bytes) c = static_cast<char>(random());
         std::ofstream(path, std::ios::binary) << bytes;
       },
       "not an SQLite database"},
      {"text", [](const std::string& path) { std::ofstream(path) << "SQLite format 3 (not really)\n"; },
       "not an SQLite database"},
      {"truncated record",
       [](const std::string& path) {
         {
           // The inner block closes the store before the file is cut. Closing the last connection
           // moves the WAL into the main file, so the cut hits the rows themselves and not a
           // nearly empty file.
           auto store = OpenSqliteStore(path, StoreMode::kWrite);
           std::vector<RecordRow> rows;
           for (std::uint64_t i = 0; i < 4000; ++i) {
             rows.push_back(
                 TestRow(i, kDecember + static_cast<std::int64_t>(i) * 1000, "box-" + std::to_string(i)));
           }
           ASSERT_TRUE(store.value()->Write(rows).ok());
         }
         // The first half keeps the SQLite header, so the file is still recognised as a database
         // but lacks pages that the header counts. That is why this case expects another error
         // than the random bytes do.
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       "damaged"},
      {"another program's database",
       [](const std::string& path) { SqlRun(path, "CREATE TABLE results (x); CREATE TABLE hourly (y)"); },
       "not nicprobe-sink's record"},
      {"newer schema",
       [](const std::string& path) {
         { ASSERT_TRUE(OpenSqliteStore(path, StoreMode::kWrite).ok()); }
         // Has to stay above kSqliteSchemaVersion. When that constant reaches 2, this number must
         // go up too, or the file becomes a valid record.
         SqlRun(path, "PRAGMA user_version = 2");
       },
       "newer than this program's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.File("record.sqlite");
    c.make(path);
    std::string before = FileBytes(path);
    // The names are compared as well as the bytes, so a journal, -wal or -shm file left beside the
    // refused file also fails the test.
    std::set<std::string> entries = FolderEntries(folder.path());
    // Guards against a make function that wrote nothing, for which the comparison of bytes would
    // prove little.
    ASSERT_FALSE(before.empty());
    for (StoreMode mode : {StoreMode::kWrite, StoreMode::kReadOnly}) {
      Result<std::unique_ptr<RecordStore>> store = OpenSqliteStore(path, mode);
      ASSERT_FALSE(store.ok());
      EXPECT_NE(store.error().find(path), std::string::npos) << store.error();
      EXPECT_NE(store.error().find(c.error), std::string::npos) << store.error();
    }
    EXPECT_EQ(FileBytes(path), before);
    EXPECT_EQ(FolderEntries(folder.path()), entries);
  }
}

// Opens the same path for reading before and after a writer has made it, then keeps both stores
// open to show that the reader follows the writer's commits.
TEST(SqliteStore, ReadOnlyNeverCreatesAndReadsWhileTheWriterWrites) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  Result<std::unique_ptr<RecordStore>> missing = OpenSqliteStore(path, StoreMode::kReadOnly);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().find(path), std::string::npos);
  // The failed open must not leave an empty database behind, which a later open could take for a
  // record.
  EXPECT_TRUE(FolderEntries(folder.path()).empty());

  std::unique_ptr<RecordStore> writer = OpenOrFail(path);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->Write(std::vector<RecordRow>{TestRow(1, kDecember)}).ok());
  std::unique_ptr<RecordStore> reader = OpenOrFail(path, StoreMode::kReadOnly);
  ASSERT_TRUE(reader);
  EXPECT_EQ(ReadAll(*reader).size(), 1u);
  ASSERT_TRUE(writer->Write(std::vector<RecordRow>{TestRow(2, kDecember + 1)}).ok());
  // The reader was opened before this second row was written. It sees the row because a Read does
  // not hold on to an old snapshot after it returns.
  EXPECT_EQ(ReadAll(*reader).size(), 2u);
  EXPECT_FALSE(reader->Write(std::vector<RecordRow>{TestRow(3, kDecember + 2)}).ok());
  std::string notice;
  // Upkeep deletes and rolls up rows, so a read-only store has to refuse it just as it refuses
  // Write.
  EXPECT_FALSE(reader->Maintain(kDecember, Retention{}, notice).ok());
  EXPECT_EQ(reader->Describe(), path);
}

TEST(SqliteStore, QueriesPickAndOrderRows) {
  TempFolder folder;
  std::unique_ptr<RecordStore> store = OpenOrFail(folder.File("record.sqlite"));
  ASSERT_TRUE(store);
  // Session ids rise with the start times, so the lists of ids below show both which rows were
  // picked and in which order.
  std::vector<RecordRow> rows = {
      TestRow(1, kDecember + 1000, "edge-1", "eth0"), TestRow(2, kDecember + 2000, "edge-1", "eth1"),
      TestRow(3, kDecember + 3000, "edge-2", "eth0"), TestRow(4, kDecember + 4000, "edge-2", "ppp0"),
      TestRow(5, kDecember + 5000, "edge-1", "eth0"),
  };
  rows[1].delivered_bitps = 80e6;  // below 90% of 100 Mbit/s
  rows[2].far_end_loss = 0.02;     // above 1%
  rows[3].committed_bitps = 0;     // no commitment: only the loss counts
  rows[3].delivered_bitps = 1;
  rows[3].far_end_loss = 0;
  ASSERT_TRUE(store->Write(rows).ok());
  using Ids = std::vector<std::uint64_t>;
  // Each case changes a query that is otherwise at its defaults, and want lists the session ids in
  // the order they must come back.
  struct Case {
    const char* name;
    void (*ask)(HistoryQuery& query);
    Ids want;
  };
  const Case cases[] = {
      {"all, newest first", [](HistoryQuery&) {}, {5, 4, 3, 2, 1}},
      {"box by name", [](HistoryQuery& q) { q.box = "edge-1"; }, {5, 2, 1}},
      {"box by id", [](HistoryQuery& q) { q.box = "id-edge-2"; }, {4, 3}},
      {"box and link",
       [](HistoryQuery& q) {
         q.box = "edge-1";
         q.link = "eth0";
       },
       {5, 1}},
      {"since and until before",
       [](HistoryQuery& q) {
         // The lower bound is included and the upper one is not: rows 2 and 3 start at +2000 and
         // +3000 and match, while row 4 at exactly +4000 is left out. Adjoining ranges thus share
         // no row.
         q.since_unix_ms = kDecember + 2000;
         q.until_unix_ms = kDecember + 4000;
       },
       {3, 2}},
      {"short", [](HistoryQuery& q) { q.short_only = true; }, {3, 2}},
      {"limit", [](HistoryQuery& q) { q.limit = 2; }, {5, 4}},
      {"quotes are a name", [](HistoryQuery& q) { q.box = "'; DROP TABLE results; --"; }, {}},
      {"still all there", [](HistoryQuery&) {}, {5, 4, 3, 2, 1}},
  };
  // All cases query the one store in this order, so the case after the DROP TABLE name shows that
  // the rows survived it.
  for (const Case& c : cases) {
    HistoryQuery query;
    c.ask(query);
    Ids found;
    for (const RecordRow& row : ReadAll(*store, query)) found.push_back(row.session_id);
    EXPECT_EQ(found, c.want) << c.name;
  }
  // IsShort must agree with the short_only filter above. Row 4 delivers 1 bit/s but has no
  // commitment to fall short of, so neither may pick it.
  for (const RecordRow& row : rows) EXPECT_EQ(IsShort(row), row.session_id == 2 || row.session_id == 3);
}

// The fields are in the order of the columns in the SELECT below, which fills them by position. A
// change to one needs the same change to the other.
struct Hour {
  std::int64_t results, committed, sent, lost;
  double min, mean, max;
  std::string box_name;
};

// Reads the rollups with the hour as the key. Two links with a rollup for the same hour would
// overwrite each other here, so the tests that use it keep to one link.
std::map<std::int64_t, Hour> Hours(const std::string& path) {
  std::map<std::int64_t, Hour> hours;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT hour_ms, results, committed_bitps, datagrams_sent, datagrams_lost, delivered_min, "
      "delivered_mean, delivered_max, box_name FROM hourly",
      -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    // The box name is copied into a std::string at once, as SQLite's text pointer is valid only
    // until the next step.
    hours[sqlite3_column_int64(statement, 0)] =
        Hour{sqlite3_column_int64(statement, 1),
             sqlite3_column_int64(statement, 2),
             sqlite3_column_int64(statement, 3),
             sqlite3_column_int64(statement, 4),
             sqlite3_column_double(statement, 5),
             sqlite3_column_double(statement, 6),
             sqlite3_column_double(statement, 7),
             reinterpret_cast<const char*>(sqlite3_column_text(statement, 8))};
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return hours;
}

// Runs upkeep until it says nothing is left; the number of steps it took.
int MaintainFully(RecordStore& store, std::int64_t now, const Retention& retention,
                  std::string* notices = nullptr) {
  // The bound turns upkeep that keeps asking for more into a failed test instead of a hang. The
  // count returned includes the last step, the one that reported nothing left.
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

// The fixed box_id puts all these rows on one link whatever box name they carry, so they meet in
// the same hourly rollup.
RecordRow Delivering(std::uint64_t session, std::int64_t start, double delivered, std::uint64_t lost,
                     const std::string& box = "edge-1") {
  RecordRow row = TestRow(session, start, box);
  row.box_id = "id-edge";  // a renamed box keeps its history
  row.delivered_bitps = delivered;
  row.lost = lost;
  return row;
}

// Follows one hour through upkeep four times: when it has just finished, after a late row and a
// repeated batch, again with nothing new, and after a reopen.
TEST(SqliteStore, RollupsCoverFinishedHoursAndTakeLateRowsOnce) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  std::unique_ptr<RecordStore> store = OpenOrFail(path);
  ASSERT_TRUE(store);
  const std::int64_t hour = kDecember + 5 * kHourMs;
  std::vector<RecordRow> rows = {
      Delivering(1, hour + 60000, 10e6, 1, "old-name"), Delivering(2, hour + 120000, 30e6, 2, "old-name"),
      Delivering(3, hour + 180000, 20e6, 3, "new-name"),
      Delivering(4, hour + kHourMs + 1000, 50e6, 4),  // the hour that is not over yet
  };
  // The latest of the three rows commits to 200 Mbit/s and the others to 100. The rollup must show
  // 200, not the sum of 400 or an average.
  rows[2].committed_bitps = 200000000;
  ASSERT_TRUE(store->Write(rows).ok());
  // Half past the following hour, so row 4 lies in an hour that is still running and must not be
  // rolled up yet.
  MaintainFully(*store, hour + kHourMs + 30 * 60000, Retention{});
  std::map<std::int64_t, Hour> hours = Hours(path);
  ASSERT_EQ(hours.size(), 1u);
  Hour first = hours[hour];
  EXPECT_EQ(first.results, 3);
  EXPECT_EQ(first.sent, 3000);
  // 1 + 2 + 3 lost. The mean below is (10 + 30 + 20) / 3 = 20 Mbit/s.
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
  // One millisecond past the end of row 4's hour, the earliest kind of moment at which that hour
  // counts as finished.
  MaintainFully(*store, hour + 2 * kHourMs + 1, Retention{});
  MaintainFully(*store, hour + 2 * kHourMs + 2, Retention{});
  hours = Hours(path);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours[hour].results, 4);
  // The earlier 6 and the late row's 10. Counting the repeated batch again would give 22.
  EXPECT_EQ(hours[hour].lost, 16);
  EXPECT_EQ(hours[hour].max, 40e6);
  EXPECT_EQ(hours[hour].box_name, "new-name");
  EXPECT_EQ(hours[hour + kHourMs].results, 1);

  // A new store on the same file (the sink restarted) redoes only what is due.
  store.reset();
  // The old store was closed first, so what upkeep knows of finished work can come only from the
  // file.
  store = OpenOrFail(path);
  ASSERT_TRUE(store);
  MaintainFully(*store, hour + 3 * kHourMs, Retention{});
  hours = Hours(path);
  EXPECT_EQ(hours[hour].results, 4);
  EXPECT_EQ(hours[hour + kHourMs].results, 1);
}

TEST(SqliteStore, PruningKeepsRollupsLongerThanRawRowsInSmallSteps) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  std::unique_ptr<RecordStore> store = OpenOrFail(path);
  ASSERT_TRUE(store);
  // The half hour puts each group of rows in the middle of a clock hour. The group an hour back
  // starts at 23:30, in an hour that is already over and can be rolled up.
  const std::int64_t now = kDecember + 30 * kDayMs + 30 * 60000;
  std::vector<RecordRow> rows;
  std::uint64_t session = 0;
  // 2500 rows four days back, 10 three days back, 10 an hour back.
  for (int i = 0; i < 2500; ++i) rows.push_back(Delivering(++session, now - 4 * kDayMs + i, 1e6, 0));
  for (int i = 0; i < 10; ++i) rows.push_back(Delivering(++session, now - 3 * kDayMs + i, 1e6, 0));
  for (int i = 0; i < 10; ++i) rows.push_back(Delivering(++session, now - kHourMs + i, 1e6, 0));
  ASSERT_TRUE(store->Write(rows).ok());
  // The two extra hours matter: a rollup is dated by the start of its hour, 30 minutes before its
  // rows here, so a limit of exactly three days would drop the one that has to stay.
  Retention retention{.raw_ms = 2 * kDayMs, .hourly_ms = 3 * kDayMs + 2 * kHourMs};
  int steps = MaintainFully(*store, now, retention);
  EXPECT_GE(steps, 4);  // 2510 rows at most 1000 a step
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results"), 10);
  EXPECT_EQ(SqlInt(path, "SELECT min(start_ms) FROM results"), now - kHourMs);
  // The four-day-old hour's rollup is past its retention too; the
  // three-day-old one stays, though its raw rows are gone.
  std::map<std::int64_t, Hour> hours = Hours(path);
  ASSERT_EQ(hours.size(), 2u);
  // The map is sorted by hour, so the first entry is the three-day-old hour and the last one the
  // hour just finished.
  EXPECT_EQ(hours.begin()->second.results, 10);
  EXPECT_EQ(hours.rbegin()->second.results, 10);
}

TEST(SqliteStore, SizeCapShortensRawRetentionButKeepsTheYoungest) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    bool reachable;
  };
  // The rows under two days old carry 2000 x 700 = 1.4 MB in their peer field alone. That fits
  // under 3 MiB but can never fit under 64 KiB, so the second case has to end above its cap.
  for (Case c : {Case{"cap reachable", 3u << 20, true}, Case{"cap below the young rows", 64u << 10, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.File("record.sqlite");
    std::unique_ptr<RecordStore> store = OpenOrFail(path);
    ASSERT_TRUE(store);
    const std::int64_t now = kDecember + 30 * kDayMs;
    // Ten days of rows, some 8 MiB in all, one day's worth under the
    // two-day minimum.
    std::vector<RecordRow> rows;
    const int per_day = 1000;
    for (int day = 10; day >= 1; --day) {
      for (int i = 0; i < per_day; ++i) {
        // The extra millisecond keeps the first row of day 2 just inside the two-day minimum, so
        // days 2 and 1 are both protected. 1000 rows a minute apart span under 17 hours, so no day
        // runs into the next and the last hour used is over by now.
        RecordRow row = Delivering(rows.size() + 1, now - day * kDayMs + 1 + i * 60000, 1e6, 0);
        // Padding that brings the file to a size the cap can act on without needing far more rows.
        row.peer = std::string(700, 'p');
        rows.push_back(row);
      }
    }
    ASSERT_TRUE(store->Write(rows).ok());
    // The raw retention stays at its default of 35 days, so none of these rows is old enough to go
    // by age: what is removed is removed for the cap.
    Retention retention{.max_bytes = c.max_bytes, .min_raw_ms = 2 * kDayMs};
    std::uint64_t pages_before = SqlInt(path, "PRAGMA page_count");
    std::string notices;
    MaintainFully(*store, now, retention, &notices);
    std::int64_t kept = SqlInt(path, "SELECT count(*) FROM results");
    // Pages on the free list still belong to the file but hold no data, so they are taken off
    // before the size is held against the cap.
    std::int64_t used = (SqlInt(path, "PRAGMA page_count") - SqlInt(path, "PRAGMA freelist_count")) *
                        SqlInt(path, "PRAGMA page_size");
    EXPECT_EQ(
        SqlInt(path, "SELECT count(*) FROM results WHERE start_ms >= " + std::to_string(now - 2 * kDayMs)),
        2 * per_day);
    EXPECT_LT(kept, 10 * per_day);
    EXPECT_NE(notices.find("raw rows are now kept for"), std::string::npos) << notices;
    EXPECT_NE(notices.find("instead of 35.0"), std::string::npos) << notices;
    // Deleting rows only moves pages to the free list. A smaller page count shows that the vacuum
    // also cut them off the file.
    EXPECT_LT(static_cast<std::uint64_t>(SqlInt(path, "PRAGMA page_count")),
              pages_before);  // space given back
    if (c.reachable) {
      EXPECT_LE(static_cast<std::uint64_t>(used), c.max_bytes);
      // Pruning must stop once the cap is met and not go on down to the minimum age.
      EXPECT_GT(kept, 2 * per_day);
      EXPECT_EQ(notices.find("stays above"), std::string::npos) << notices;
    } else {
      EXPECT_EQ(kept, 2 * per_day);
      EXPECT_NE(notices.find("stays above the cap"), std::string::npos) << notices;
    }
    // Every raw row taken was rolled up first.
    std::int64_t rolled = SqlInt(path, "SELECT sum(results) FROM hourly");
    // All 10000 rows are in the sum although most raw rows are gone. A row deleted before its hour
    // was rolled up would be missing here for good.
    EXPECT_EQ(rolled, 10 * per_day);
  }
}

}  // namespace

// The writer is opened first because a read-only open does not create the file. The folder is
// declared before both stores and so outlives them.
TEST(SqliteStore, FleetViewsReadEachLinksLatestRowAndItsShortRun) {
  TempFolder folder;
  std::unique_ptr<RecordStore> writer = OpenOrFail(folder.File("record.sqlite"));
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<RecordStore> reader = OpenOrFail(folder.File("record.sqlite"), StoreMode::kReadOnly);
  ASSERT_NE(reader, nullptr);
  fleet_read::LatestRowPerLinkWithShortRuns(*writer, *reader, kDecember + kDayMs);
}

// Goes through the same pair of connections, so the reader's answers depend on what the writer has
// committed.
TEST(SqliteStore, FleetViewsFindTheShortRunsOfManyLinksAtOnce) {
  TempFolder folder;
  std::unique_ptr<RecordStore> writer = OpenOrFail(folder.File("record.sqlite"));
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<RecordStore> reader = OpenOrFail(folder.File("record.sqlite"), StoreMode::kReadOnly);
  ASSERT_NE(reader, nullptr);
  fleet_read::ShortRunsOfManyLinks(*writer, *reader, kDecember);
}

// The reader alone could not prepare this case: the rollups come from Maintain, which a read-only
// store refuses.
TEST(SqliteStore, FleetViewsReadASeriesRawOrFromTheRollups) {
  TempFolder folder;
  std::unique_ptr<RecordStore> writer = OpenOrFail(folder.File("record.sqlite"));
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<RecordStore> reader = OpenOrFail(folder.File("record.sqlite"), StoreMode::kReadOnly);
  ASSERT_NE(reader, nullptr);
  fleet_read::SeriesRawOrHourly(*writer, *reader, kDecember + 10 * kDayMs);
}

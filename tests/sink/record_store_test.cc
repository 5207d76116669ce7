#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <vector>

#include "fleet_read_cases.h"
#include "record/sqlite_store.h"
#include "record_schemas.h"
#include "record_test_support.h"
#include "store_cases.h"

namespace {

// A version newer than this program's.
constexpr int kNewer = kSqliteSchemaVersion + 1;

// Reports a failed open without ending the test, since gtest's ASSERT macros work only in
// functions that return void. Callers must therefore check the returned pointer for null before
// they use it.
std::unique_ptr<RecordStore> OpenOrFail(const std::string& path, StoreMode mode = StoreMode::kWrite) {
  Result<std::unique_ptr<RecordStore>> store = OpenSqliteStore(path, mode);
  EXPECT_TRUE(store.ok()) << store.error();
  return store.ok() ? std::move(store.value()) : nullptr;
}

using store_case::ExpectSameRow;
using store_case::MaintainFully;
using store_case::ReadAll;

// The SQLite file of one test, and what the sqlite3 shell shows of it.
class SqliteRecord final : public store_case::Record {
 public:
  std::unique_ptr<RecordStore> Open(StoreMode mode) override { return OpenOrFail(path_, mode); }
  std::int64_t Count(const std::string& sql) override { return SqlInt(path_, sql); }
  void Run(const std::string& sql) override { SqlRun(path_, sql); }
  std::map<std::int64_t, store_case::Hour> Hours() override;
  const std::string& path() const { return path_; }

 private:
  TempFolder folder_;
  std::string path_ = folder_.File("record.sqlite");
};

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

TEST(SqliteStore, EveryColumnRoundTripsHostileLabelsIncluded) {
  SqliteRecord record;
  std::unique_ptr<RecordStore> store = record.Open(StoreMode::kWrite);
  ASSERT_TRUE(store);
  store_case::EveryColumnRoundTrips(*store, store_case::HostileRows(kDecember));
}

TEST(SqliteStore, EveryColumnAndItsLimits) {
  SqliteRecord record;
  store_case::EveryColumnAndItsLimits(record);
}

TEST(SqliteStore, ARetriedBatchNeverDoublesARow) {
  SqliteRecord record;
  store_case::ARetriedBatchNeverDoublesARow(record);
}

TEST(SqliteStore, NewFileIsWalWithIncrementalVacuumAndVersionedSchema) {
  TempFolder folder;
  std::string path = folder.File("state/record.sqlite");
  ASSERT_TRUE(OpenOrFail(path));
  struct stat status {};
  ASSERT_EQ(stat(folder.File("state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0750u);
  EXPECT_EQ(SqlInt(path, "PRAGMA user_version"), kSqliteSchemaVersion);
  EXPECT_EQ(SqlInt(path, "PRAGMA auto_vacuum"), 2);  // incremental
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'results_%'"),
            3);
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr);
  ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "wal");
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
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    const char* error;
  };
  const Case cases[] = {
      {"random bytes",
       [](const std::string& path) {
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
           auto store = OpenSqliteStore(path, StoreMode::kWrite);
           std::vector<RecordRow> rows;
           for (std::uint64_t i = 0; i < 4000; ++i) {
             rows.push_back(
                 TestRow(i, kDecember + static_cast<std::int64_t>(i) * 1000, "box-" + std::to_string(i)));
           }
           ASSERT_TRUE(store.value()->Write(rows).ok());
         }
         std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
       },
       "damaged"},
      {"another program's database",
       [](const std::string& path) { SqlRun(path, "CREATE TABLE results (x); CREATE TABLE hourly (y)"); },
       "not nicprobe-sink's record"},
      {"newer schema",
       [](const std::string& path) {
         { ASSERT_TRUE(OpenSqliteStore(path, StoreMode::kWrite).ok()); }
         SqlRun(path, "DROP TABLE IF EXISTS schema_writers; PRAGMA user_version = " + std::to_string(kNewer));
       },
       "newer than this program's"},
      {"newer schema that older sinks may not write",
       [](const std::string& path) {
         { ASSERT_TRUE(OpenSqliteStore(path, StoreMode::kWrite).ok()); }
         SqlRun(path, std::string(kNewerAddedColumns) + "UPDATE schema_writers SET oldest_version = " +
                          std::to_string(kNewer) + "; PRAGMA user_version = " + std::to_string(kNewer));
       },
       "newer than this program's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.File("record.sqlite");
    c.make(path);
    std::string before = FileBytes(path);
    std::set<std::string> entries = FolderEntries(folder.path());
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
  SqliteRecord record;
  store_case::QueriesPickAndOrderRows(record, store_case::Until::kBefore);
}

std::map<std::int64_t, store_case::Hour> HoursIn(const std::string& path) {
  std::map<std::int64_t, store_case::Hour> hours;
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(
      db,
      "SELECT hour_ms, results, committed_bitps, datagrams_sent, datagrams_lost, delivered_min, "
      "delivered_mean, delivered_max, box_name FROM hourly",
      -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    hours[sqlite3_column_int64(statement, 0)] =
        store_case::Hour{sqlite3_column_int64(statement, 1),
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

std::map<std::int64_t, store_case::Hour> SqliteRecord::Hours() { return HoursIn(path_); }

using store_case::Delivering;

// Each column's name, type, NOT NULL and key: what the file's schema says.
std::string ResultsColumns(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::string columns;
  sqlite3_prepare_v2(db, "SELECT name, type, \"notnull\", pk, dflt_value FROM pragma_table_info('results')",
                     -1, &statement, nullptr);
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int i = 0; i < 5; ++i) {
      const unsigned char* text = sqlite3_column_text(statement, i);
      columns += text ? reinterpret_cast<const char*>(text) : "-";
      columns += i < 4 ? " " : "\n";
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return columns;
}

TEST(SqliteStore, AFirstVersionFileIsWrittenAndRead) {
  SqliteRecord record;
  record.Run(std::string("PRAGMA auto_vacuum = INCREMENTAL; ") + kSqliteVersion1 +
             "PRAGMA user_version = 1;");
  store_case::ARecordMadeByAnotherVersionIsWrittenAndRead(record, "PRAGMA user_version", 1);
  // And a file this sink makes has the same columns.
  SqliteRecord fresh;
  ASSERT_TRUE(fresh.Open(StoreMode::kWrite));
  EXPECT_EQ(ResultsColumns(fresh.path()), ResultsColumns(record.path()));
}

TEST(SqliteStore, ANewerFileWithOnlyAddedColumnsIsWritten) {
  SqliteRecord record;
  ASSERT_TRUE(record.Open(StoreMode::kWrite));
  record.Run(std::string(kNewerAddedColumns) + "PRAGMA user_version = " + std::to_string(kNewer));
  store_case::ARecordMadeByAnotherVersionIsWrittenAndRead(record, "PRAGMA user_version", kNewer);
  EXPECT_EQ(
      record.Count("SELECT count(*) FROM results WHERE far_end_jitter_us IS NULL AND path_note = 'none'"), 7);
}

TEST(SqliteStore, RollupsCoverFinishedHoursAndTakeLateRowsOnce) {
  SqliteRecord record;
  store_case::RollupsCoverFinishedHoursAndTakeLateRowsOnce(record);
}

TEST(SqliteStore, PruningKeepsRollupsLongerThanRawRowsInSmallSteps) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  std::unique_ptr<RecordStore> store = OpenOrFail(path);
  ASSERT_TRUE(store);
  const std::int64_t now = kDecember + 30 * kDayMs + 30 * 60000;
  std::vector<RecordRow> rows;
  std::uint64_t session = 0;
  // 2500 rows four days back, 10 three days back, 10 an hour back.
  for (int i = 0; i < 2500; ++i) rows.push_back(Delivering(++session, now - 4 * kDayMs + i, 1e6, 0));
  for (int i = 0; i < 10; ++i) rows.push_back(Delivering(++session, now - 3 * kDayMs + i, 1e6, 0));
  for (int i = 0; i < 10; ++i) rows.push_back(Delivering(++session, now - kHourMs + i, 1e6, 0));
  ASSERT_TRUE(store->Write(rows).ok());
  Retention retention{.raw_ms = 2 * kDayMs, .hourly_ms = 3 * kDayMs + 2 * kHourMs};
  int steps = MaintainFully(*store, now, retention);
  EXPECT_GE(steps, 4);  // 2510 rows at most 1000 a step
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results"), 10);
  EXPECT_EQ(SqlInt(path, "SELECT min(start_ms) FROM results"), now - kHourMs);
  // The four-day-old hour's rollup is past its retention too; the
  // three-day-old one stays, though its raw rows are gone.
  std::map<std::int64_t, store_case::Hour> hours = HoursIn(path);
  ASSERT_EQ(hours.size(), 2u);
  EXPECT_EQ(hours.begin()->second.results, 10);
  EXPECT_EQ(hours.rbegin()->second.results, 10);
}

// Ten days of signed rows before `now`, per_day a day, each some 800 bytes.
std::vector<RecordRow> TenDaysOfRows(std::int64_t now, int per_day) {
  std::vector<RecordRow> rows;
  for (int day = 10; day >= 1; --day) {
    for (int i = 0; i < per_day; ++i) {
      RecordRow row = Delivering(rows.size() + 1, now - day * kDayMs + 1 + i * 60000, 1e6, 0);
      // Each column added since takes a byte of every row's header even
      // when NULL: the peer gives them back, so that a row weighs what it
      // did when the cap was chosen.
      row.peer = std::string(700 - 9, 'p');
      rows.push_back(row);
    }
  }
  return rows;
}

TEST(SqliteStore, SizeCapShortensRawRetentionButKeepsTheYoungest) {
  struct Case {
    const char* name;
    std::uint64_t max_bytes;
    bool reachable;
  };
  for (Case c : {Case{"cap reachable", 3u << 20, true}, Case{"cap below the young rows", 64u << 10, false}}) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    std::string path = folder.File("record.sqlite");
    std::unique_ptr<RecordStore> store = OpenOrFail(path);
    ASSERT_TRUE(store);
    const std::int64_t now = kDecember + 30 * kDayMs;
    // Ten days of rows, some 8 MiB in all, one day's worth under the
    // two-day minimum.
    const int per_day = 1000;
    std::vector<RecordRow> rows = TenDaysOfRows(now, per_day);
    ASSERT_TRUE(store->Write(rows).ok());
    Retention retention{.max_bytes = c.max_bytes, .min_raw_ms = 2 * kDayMs};
    std::uint64_t pages_before = SqlInt(path, "PRAGMA page_count");
    std::string notices;
    MaintainFully(*store, now, retention, &notices);
    std::int64_t kept = SqlInt(path, "SELECT count(*) FROM results");
    std::int64_t used = (SqlInt(path, "PRAGMA page_count") - SqlInt(path, "PRAGMA freelist_count")) *
                        SqlInt(path, "PRAGMA page_size");
    EXPECT_EQ(
        SqlInt(path, "SELECT count(*) FROM results WHERE start_ms >= " + std::to_string(now - 2 * kDayMs)),
        2 * per_day);
    EXPECT_LT(kept, 10 * per_day);
    EXPECT_NE(notices.find("raw rows are now kept for"), std::string::npos) << notices;
    EXPECT_NE(notices.find("instead of 35.0"), std::string::npos) << notices;
    EXPECT_LT(static_cast<std::uint64_t>(SqlInt(path, "PRAGMA page_count")),
              pages_before);  // space given back
    if (c.reachable) {
      EXPECT_LE(static_cast<std::uint64_t>(used), c.max_bytes);
      EXPECT_GT(kept, 2 * per_day);
      EXPECT_EQ(notices.find("stays above"), std::string::npos) << notices;
    } else {
      EXPECT_EQ(kept, 2 * per_day);
      EXPECT_NE(notices.find("stays above the cap"), std::string::npos) << notices;
    }
    // Every raw row taken was rolled up first.
    std::int64_t rolled = SqlInt(path, "SELECT sum(results) FROM hourly");
    EXPECT_EQ(rolled, 10 * per_day);
  }
}

// Rows nobody signed (a spoofed flood's, within its budget) do not hold the
// file above its cap however young they are: they go oldest first once
// nothing older may, and every signed row of the last two days stays.
TEST(SqliteStore, SizeCapTakesYoungUnsignedRowsToo) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  std::unique_ptr<RecordStore> store = OpenOrFail(path);
  ASSERT_TRUE(store);
  const std::int64_t now = kDecember + 30 * kDayMs;
  const int per_day = 1000;
  std::vector<RecordRow> rows = TenDaysOfRows(now, per_day);
  for (std::size_t i = 0; i < rows.size(); ++i) rows[i].authenticated = i % 10 == 0;
  ASSERT_TRUE(store->Write(rows).ok());
  const std::uint64_t cap = 512u << 10;  // below the last two days' rows (some 1.6 MiB)
  Retention retention{.max_bytes = cap, .min_raw_ms = 2 * kDayMs};
  std::string notices;
  MaintainFully(*store, now, retention, &notices);
  std::int64_t used = (SqlInt(path, "PRAGMA page_count") - SqlInt(path, "PRAGMA freelist_count")) *
                      SqlInt(path, "PRAGMA page_size");
  EXPECT_LE(static_cast<std::uint64_t>(used), cap);
  const std::string young = " AND start_ms >= " + std::to_string(now - 2 * kDayMs);
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results WHERE authenticated = 1" + young), 2 * per_day / 10);
  EXPECT_LT(SqlInt(path, "SELECT count(*) FROM results WHERE authenticated = 0" + young),
            2 * per_day * 9 / 10);
  EXPECT_NE(notices.find("rows without the fleet's signature go, oldest first"), std::string::npos)
      << notices;
  EXPECT_EQ(notices.find("stays above the cap"), std::string::npos) << notices;
  EXPECT_EQ(SqlInt(path, "SELECT sum(results) FROM hourly"), 10 * per_day);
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

TEST(SqliteStore, FleetViewsLinksTableAgreesWithEveryRow) {
  for (unsigned seed : {1u, 2u, 3u}) {
    TempFolder folder;
    std::unique_ptr<RecordStore> writer = OpenOrFail(folder.File("record.sqlite"));
    ASSERT_NE(writer, nullptr);
    std::unique_ptr<RecordStore> reader = OpenOrFail(folder.File("record.sqlite"), StoreMode::kReadOnly);
    ASSERT_NE(reader, nullptr);
    fleet_read::LinksTableAgreesWithEveryRow(*writer, *reader, kDecember + 10 * kDayMs, seed);
    // A record whose links table is not this program's (written before it,
    // or under another short rule) is filled again when a writer opens it.
    writer.reset();
    SqlRun(folder.File("record.sqlite"),
           "DROP TRIGGER links_after_insert; UPDATE links SET short_since_ms = 1, start_ms = 2");
    writer = OpenOrFail(folder.File("record.sqlite"));
    ASSERT_NE(writer, nullptr);
    fleet_read::ExpectLinksAgree(*reader, "filled on open");
  }
}

namespace {

// The SQL of a file's schema objects that match `where`, by name.
std::vector<std::string> SchemaObjects(const std::string& path, const std::string& where) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> objects;
  const std::string sql = "SELECT sql FROM sqlite_master WHERE " + where + " ORDER BY name";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW)
      objects.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return objects;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// A row of the first version's columns, as an older sink wrote it.
std::string OlderRowSql(std::uint64_t session, std::int64_t start_ms, const std::string& link,
                        double delivered) {
  return "INSERT INTO results (sink_id, session_id, start_ms, end_ms, box_name, box_id, interface, "
         "committed_bitps, send_duration_ms, datagrams_sent, ip_bytes_sent, datagrams_received, "
         "ip_bytes_received, lost, reordered, duplicated, delivered_bitps, far_end_loss, peer, "
         "protocol_version, authenticated, ending, partial) VALUES ('sink-old', " +
         std::to_string(session) + ", " + std::to_string(start_ms) + ", " + std::to_string(start_ms + 10000) +
         ", 'box-b1', 'b1', '" + link + "', 100000000, 10000, 1000, 1500000, 1000, 1500000, 0, 0, 0, " +
         std::to_string(delivered) + ", 0, '192.0.2.9:40000', 2, 0, 'final', 0); ";
}

}  // namespace

// A record of each older version, with rows, opened by this sink: the
// steps run in order (the links step's triggers read only the columns that
// version has), and the links table ends up kept by triggers that carry
// this version's rule, over the sustained rate and the link's own loss.
TEST(SqliteStore, OlderFilesMigrateInOrderAndTheirLinksFollowTheNewestRule) {
  // This program's own links table and triggers, to freeze the third
  // version's from: the same, but with the rule over the delivered rate and
  // the far-end loss, the only columns it had.
  SqliteRecord current;
  ASSERT_TRUE(current.Open(StoreMode::kWrite));
  const std::vector<std::string> links_table = SchemaObjects(current.path(), "name = 'links'");
  std::vector<std::string> triggers = SchemaObjects(current.path(), "type = 'trigger'");
  ASSERT_EQ(links_table.size(), 1u);
  ASSERT_EQ(triggers.size(), 2u);
  for (std::string& trigger : triggers) {
    ASSERT_NE(trigger.find("coalesce(sustained_bitps, delivered_bitps)"), std::string::npos);
    trigger = Replaced(Replaced(trigger, "coalesce(sustained_bitps, delivered_bitps)", "delivered_bitps"),
                       "coalesce(own_loss, far_end_loss)", "far_end_loss");
    // Nor had they the index of version-1 rows, which came later.
    trigger = Replaced(trigger, " INDEXED BY results_peer_link", "");
  }
  const std::int64_t t0 = kDecember;
  for (int version : {1, 2, 3}) {
    SCOPED_TRACE(version);
    SqliteRecord record;
    std::string sql = std::string("PRAGMA auto_vacuum = INCREMENTAL; ") + kSqliteVersion1;
    if (version >= 2)
      sql +=
          "ALTER TABLE results ADD COLUMN measured_alone INTEGER NOT NULL DEFAULT FALSE CHECK "
          "(measured_alone IN (0, 1)); CREATE TABLE schema_writers (oldest_version INTEGER NOT NULL); "
          "INSERT INTO schema_writers VALUES (1); ";
    if (version >= 3) sql += links_table[0] + "; " + triggers[0] + "; " + triggers[1] + "; ";
    // wan0 short (half its commitment), wan1 fine, in the older rule.
    for (int i = 0; i < 3; ++i) {
      sql += OlderRowSql(1 + 2 * i, t0 + i * 60000, "wan0", 50e6);
      sql += OlderRowSql(2 + 2 * i, t0 + i * 60000, "wan1", 95e6);
    }
    record.Run(sql + "PRAGMA user_version = " + std::to_string(version) + ";");
    if (version >= 3) {
      ASSERT_EQ(record.Count("SELECT count(*) FROM links"), 2);
    }

    std::unique_ptr<RecordStore> writer = record.Open(StoreMode::kWrite);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(record.Count("PRAGMA user_version"), kSqliteSchemaVersion);
    for (const std::string& trigger : SchemaObjects(record.path(), "type = 'trigger'")) {
      EXPECT_NE(trigger.find("coalesce(sustained_bitps, delivered_bitps)"), std::string::npos) << trigger;
      EXPECT_NE(trigger.find("coalesce(own_loss, far_end_loss)"), std::string::npos) << trigger;
    }
    fleet_read::NewestRuleAfterTheSteps(record, *writer, t0);
  }
}

namespace {

// What SQLite would do to run `sql`: one line per step of its plan.
std::vector<std::string> QueryPlan(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::vector<std::string> steps;
  if (sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &statement, nullptr) == SQLITE_OK) {
    while (sqlite3_step(statement) == SQLITE_ROW)
      steps.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 3)));
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return steps;
}

}  // namespace

// The fleet's read walks the links table and finds each row by its key: a
// record of ten times the rows per link answers about as fast.
TEST(SqliteStore, FleetViewsCostTheLinksNotTheRows) {
  constexpr int kLinks = 2000;
  TempFolder folder;
  double fastest[2] = {0, 0};
  int slot = 0;
  for (int rows_per_link : {10, 100}) {
    const std::string path = folder.File("record-" + std::to_string(rows_per_link) + ".sqlite");
    std::unique_ptr<RecordStore> writer = OpenOrFail(path);
    ASSERT_NE(writer, nullptr);
    fleet_read::WriteFleet(*writer, kLinks, rows_per_link, kDecember + 10 * kDayMs);
    std::unique_ptr<RecordStore> reader = OpenOrFail(path, StoreMode::kReadOnly);
    ASSERT_NE(reader, nullptr);
    const std::vector<std::string> plan = QueryPlan(path, SqliteFleetReadSql());
    ASSERT_FALSE(plan.empty());
    for (const std::string& step : plan) {
      EXPECT_FALSE(step.starts_with("SCAN r")) << step;
      EXPECT_FALSE(step.find("results") != std::string::npos && step.starts_with("SCAN")) << step;
    }
    fastest[slot++] = fleet_read::FastestLatestMs(*reader, kLinks);
  }
  EXPECT_LE(fastest[1], 1.5 * fastest[0]) << "10 rows a link: " << fastest[0] << " ms, 100: " << fastest[1];
}

namespace {

// The links table's lookups of one link, by box id or by peer, never walk
// a table of rows nor the index of every version-1 row.
void ExpectLookupsReadNoFullTable(const std::string& path) {
  for (const std::string& sql : SqliteLinkLookupSql()) {
    const std::vector<std::string> plan = QueryPlan(path, sql);
    ASSERT_FALSE(plan.empty()) << sql;
    bool by_peer = false;
    for (const std::string& step : plan) {
      for (const char* rows : {"SCAN s", "SCAN x", "SCAN y", "SCAN results"})
        EXPECT_FALSE(step.starts_with(rows)) << step << "\n in " << sql;
      by_peer = by_peer ||
                step.find("USING INDEX results_peer_link (<expr>=? AND interface=?)") != std::string::npos;
    }
    EXPECT_EQ(by_peer, sql.find("box_id = ''") != std::string::npos) << sql;
  }
}

// What SQLite's machine did to run `sql` on the file, triggers included.
std::int64_t MachineSteps(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* statement = nullptr;
  std::int64_t steps = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_DONE) {
    steps = sqlite3_stmt_status(statement, SQLITE_STMTSTATUS_VM_STEP, 0);
  }
  EXPECT_GE(steps, 0) << sql << ": " << sqlite3_errmsg(db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return steps;
}

}  // namespace

// A late row of a version-1 link and the pruning of its latest row look
// the link up by its peer: they cost the same in a record of 300 other
// version-1 links as in one of 30,000 (a spoofed flood's), where a walk
// along every version-1 row would cost a hundred times as much.
TEST(SqliteStore, Version1LinksAreLookedUpByThemselves) {
  TempFolder folder;
  std::int64_t steps[2][2] = {};
  int slot = 0;
  for (int others : {300, 30000}) {
    const std::string path = folder.File("record-" + std::to_string(others) + ".sqlite");
    std::unique_ptr<RecordStore> writer = OpenOrFail(path);
    ASSERT_NE(writer, nullptr);
    std::vector<RecordRow> rows;
    const std::int64_t t0 = kDecember + 10 * kDayMs;
    for (int i = 0; i < others; ++i) {
      const std::string peer = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                               "." + std::to_string(i & 255) + ":4000";
      rows.push_back(fleet_read::LinkRow(1000 + i, t0 + i, "", "", 1e6, peer));
    }
    // The link under test: three short rows, ten minutes apart.
    for (int i = 0; i < 3; ++i)
      rows.push_back(fleet_read::LinkRow(10 + i, t0 + i * 600000, "", "", 1e6, "192.0.2.50:4000"));
    fleet_read::Write(*writer, rows);
    writer.reset();
    ExpectLookupsReadNoFullTable(path);

    SqlRun(path,
           "CREATE TABLE late AS SELECT * FROM results WHERE session_id = 11; "
           "UPDATE late SET session_id = 99, start_ms = start_ms - 300000, end_ms = end_ms - 300000");
    steps[slot][0] = MachineSteps(path, "INSERT INTO results SELECT * FROM late");
    steps[slot][1] = MachineSteps(path, "DELETE FROM results WHERE sink_id = 'sink-a' AND session_id = 12");
    ++slot;
    writer = OpenOrFail(path);
    ASSERT_NE(writer, nullptr);
    fleet_read::ExpectLinksAgree(*writer, "after a late row and a pruned latest one");
  }
  for (int kind = 0; kind < 2; ++kind) {
    EXPECT_LE(steps[1][kind], 2 * steps[0][kind])
        << (kind == 0 ? "a late row: " : "the latest row pruned: ") << steps[0][kind]
        << " steps among 300 links, " << steps[1][kind] << " among 30,000";
  }
}

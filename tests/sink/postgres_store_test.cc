// The PostgreSQL store against a real server that tests/sink/pg_server.py
// starts for this program and removes after it (see that script for the
// environment it gives). Every test works in a database of its own.
#include "record/postgres_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fleet_read_cases.h"
#include "record_schemas.h"
#include "store_cases.h"

extern char** environ;

namespace {

// A version newer than this program's.
constexpr int kNewer = kPostgresSchemaVersion + 1;
// 2026-12-15 12:00 UTC: upkeep runs at chosen times, never at the clock's.
constexpr std::int64_t kNoon = 1797336000000LL;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) {
    ADD_FAILURE() << name << " is not set: run this program through tests/sink/pg_server.py run -- PROGRAM";
    return "";
  }
  return value;
}

std::string UrlOf(const std::string& database, const std::string& role = "nicprobe") {
  return "postgresql:///" + database + "?host=" + Env("NICPROBE_PG_SOCKET") +
         "&port=" + Env("NICPROBE_PG_PORT") + "&user=" + role;
}

struct ConnectionCloser {
  void operator()(PGconn* connection) const { PQfinish(connection); }
};
using Connection = std::unique_ptr<PGconn, ConnectionCloser>;

// The test's own connection, as the person querying the record by hand.
class Sql {
 public:
  explicit Sql(const std::string& url) : connection_(PQconnectdb(url.c_str())) {
    EXPECT_EQ(PQstatus(connection_.get()), CONNECTION_OK) << PQerrorMessage(connection_.get());
  }

  // The first column of every row; "" stands for NULL.
  std::vector<std::string> Column(const std::string& sql, std::vector<std::string> parameters = {}) {
    std::vector<const char*> values;
    for (const std::string& parameter : parameters) values.push_back(parameter.c_str());
    PGresult* result = PQexecParams(connection_.get(), sql.c_str(), static_cast<int>(values.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0);
    std::vector<std::string> column;
    const ExecStatusType status = PQresultStatus(result);
    EXPECT_TRUE(status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK)
        << sql << ": " << PQresultErrorMessage(result);
    for (int r = 0; status == PGRES_TUPLES_OK && r < PQntuples(result); ++r) {
      column.emplace_back(PQgetvalue(result, r, 0));
    }
    PQclear(result);
    return column;
  }

  std::string Value(const std::string& sql, std::vector<std::string> parameters = {}) {
    std::vector<std::string> column = Column(sql, std::move(parameters));
    EXPECT_EQ(column.size(), 1u) << sql;
    return column.empty() ? "" : column[0];
  }

  long Count(const std::string& sql) { return std::atol(Value(sql).c_str()); }

  // Several statements at once, without parameters.
  void Script(const std::string& sql) {
    PGresult* result = PQexec(connection_.get(), sql.c_str());
    EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << sql << ": " << PQresultErrorMessage(result);
    PQclear(result);
  }

 private:
  Connection connection_;
};

// A fresh database for the running test, named after it.
std::string FreshDatabase(const std::string& role = "nicprobe", const std::string& suffix = "") {
  std::string name =
      std::string("t_") + ::testing::UnitTest::GetInstance()->current_test_info()->name() + suffix;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Sql admin(Env("NICPROBE_PG_URL"));
  admin.Column("DROP DATABASE IF EXISTS " + name);
  admin.Column("CREATE DATABASE " + name + " OWNER " + role);
  return name;
}

int RunFixture(const char* verb) {
  const std::string python = Env("NICPROBE_PG_PYTHON"), script = Env("NICPROBE_PG_FIXTURE");
  const std::string data = Env("NICPROBE_PG_DATA");
  std::vector<char*> argv = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                             const_cast<char*>(verb), const_cast<char*>(data.c_str()), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, python.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stops the shared server for a while; starts it again at the latest when
// the test ends, pass or fail, so that the next test finds it running.
class ServerOutage {
 public:
  ServerOutage() { EXPECT_EQ(RunFixture("stop"), 0); }
  ~ServerOutage() { End(); }
  void End() {
    if (down_) {
      EXPECT_EQ(RunFixture("start"), 0);
    }
    down_ = false;
  }

 private:
  bool down_ = true;
};

RecordRow Row(std::uint64_t session, std::int64_t start_ms, const std::string& sink = "sink-a") {
  RecordRow row;
  row.sink_id = sink;
  row.session_id = session;
  row.start_unix_ms = start_ms;
  row.end_unix_ms = start_ms + 10000;
  row.box_name = "edge-1";
  row.box_id = "b1";
  row.interface = "wan0";
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 1000;
  row.ip_bytes_sent = 1400000;
  row.datagrams_received = 990;
  row.ip_bytes_received = 1386000;
  row.lost = 10;
  row.delivered_bitps = 95e6;
  row.far_end_loss = 0.01;
  row.peer = "192.0.2.7:40000";
  row.protocol_version = 2;
  return row;
}

std::vector<RecordRow> Batch(std::uint64_t first_session, int count, std::int64_t start_ms) {
  std::vector<RecordRow> rows;
  for (int i = 0; i < count; ++i) rows.push_back(Row(first_session + i, start_ms + i));
  return rows;
}

std::unique_ptr<RecordStore> Open(const std::string& url, StoreMode mode = StoreMode::kWrite) {
  Result<std::unique_ptr<RecordStore>> store = OpenPostgresStore(url, mode);
  EXPECT_TRUE(store.ok()) << (store.ok() ? "" : store.error());
  return store.ok() ? std::move(store.value()) : nullptr;
}

using store_case::ExpectSameRow;
using store_case::MaintainFully;

// A database of the running test's own, and what psql shows of it.
class PostgresRecord final : public store_case::Record {
 public:
  std::unique_ptr<RecordStore> Open(StoreMode mode) override { return ::Open(url_, mode); }
  std::int64_t Count(const std::string& sql) override { return Sql(url_).Count(sql); }
  void Run(const std::string& sql) override { Sql(url_).Script(sql); }
  std::map<std::int64_t, store_case::Hour> Hours() override {
    Sql sql(url_);
    std::map<std::int64_t, store_case::Hour> hours;
    for (const std::string& hour : sql.Column("SELECT hour_ms FROM hourly")) {
      auto number = [&](const char* column) {
        return sql.Value(std::string("SELECT ") + column + " FROM hourly WHERE hour_ms = $1", {hour});
      };
      hours[std::stoll(hour)] =
          store_case::Hour{std::stoll(number("results")),        std::stoll(number("committed_bitps")),
                           std::stoll(number("datagrams_sent")), std::stoll(number("datagrams_lost")),
                           std::stod(number("delivered_min")),   std::stod(number("delivered_mean")),
                           std::stod(number("delivered_max")),   number("box_name")};
    }
    return hours;
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_ = UrlOf(FreshDatabase());
};

TEST(PostgresStore, EveryColumnRoundTripsByteForByteHostileLabelsIncluded) {
  PostgresRecord record;
  const std::string& url = record.url();
  auto store = record.Open(StoreMode::kWrite);
  ASSERT_TRUE(store);
  const std::vector<RecordRow> rows = store_case::HostileRows(kNoon);
  store_case::EveryColumnRoundTrips(*store, rows);

  // As a person querying by hand sees them: numbers as numbers, the words of
  // the ending, UTC times in the view, and the tables still all there.
  Sql sql(url);
  EXPECT_EQ(sql.Value("SELECT session_id FROM results WHERE box_name = $1", {rows[0].box_name}), "-256");
  EXPECT_EQ(sql.Value("SELECT octet_length(box_name) FROM results WHERE session_id = -254"), "10243");
  EXPECT_EQ(sql.Value("SELECT ending FROM results WHERE session_id = -254"), "sink stopped");
  EXPECT_EQ(sql.Value("SELECT start_utc::text FROM results_utc WHERE session_id = -256"),
            "2026-12-15 12:00:00");
  EXPECT_EQ(
      sql.Value("SELECT pg_typeof(committed_bitps)::text || ' ' || pg_typeof(far_end_loss)::text || ' ' || "
                "pg_typeof(partial)::text FROM results LIMIT 1"),
      "bigint double precision boolean");
  EXPECT_EQ(
      sql.Count("SELECT count(*) FROM pg_tables WHERE tablename IN ('results', 'hourly', 'schema_version')"),
      3);
  EXPECT_EQ(sql.Value("SELECT version FROM schema_version"), std::to_string(kPostgresSchemaVersion));
}

TEST(PostgresStore, EveryColumnAndItsLimits) {
  PostgresRecord record;
  store_case::EveryColumnAndItsLimits(record);
}

TEST(PostgresStore, BrokenTextIsReplaced) {
  const std::string url = UrlOf(FreshDatabase());
  auto store = Open(url);
  ASSERT_TRUE(store);
  RecordRow row = Row(1, kNoon);
  row.box_name = std::string("a\0b", 3) + "\xFF\xC0\x80" + "\xED\xA0\x80" + "ok";
  ASSERT_TRUE(store->Write({&row, 1}).ok());
  Result<std::vector<RecordRow>> read = store->Read(HistoryQuery{});
  ASSERT_TRUE(read.ok() && read->size() == 1);
  const std::string replacement = "\xEF\xBF\xBD";
  std::string want = "a" + replacement + "b";
  for (int i = 0; i < 6; ++i) want += replacement;
  EXPECT_EQ(read->front().box_name, want + "ok");
}

TEST(PostgresStore, ARetriedBatchNeverDoublesARow) {
  PostgresRecord record;
  store_case::ARetriedBatchNeverDoublesARow(record);
}

TEST(PostgresStore, ReadsWhatTheHistoryAsksForNewestFirst) {
  PostgresRecord record;
  store_case::QueriesPickAndOrderRows(record, store_case::Until::kThrough);
}

TEST(PostgresStore, RollupsCoverFinishedHoursAndTakeLateRowsOnce) {
  PostgresRecord record;
  store_case::RollupsCoverFinishedHoursAndTakeLateRowsOnce(record);
}

TEST(PostgresStore, TheUpkeepLockKeyIsDerivedFromTheRecordsName) {
  const std::string name = "nicprobe record";
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  std::uint64_t key = 0;
  for (int i = 0; i < 8; ++i) key = key << 8 | digest[i];
  EXPECT_EQ(PostgresUpkeepLockKey(), static_cast<std::int64_t>(key));
}

TEST(PostgresStore, TwoSinksShareADatabaseAndOnlyTheLockHolderKeepsIt) {
  const std::string url = UrlOf(FreshDatabase());
  auto sink_a = Open(url);
  auto sink_b = Open(url);
  ASSERT_TRUE(sink_a && sink_b);
  std::vector<RecordRow> a_rows, b_rows;
  for (int i = 0; i < 3; ++i) {
    a_rows.push_back(Row(i, kNoon - 40 * kDayMs + i, "sink-a"));  // past raw retention
    b_rows.push_back(Row(i, kNoon - 2 * kHourMs + i, "sink-b"));  // a finished hour to roll up
  }
  ASSERT_TRUE(sink_a->Write(a_rows).ok());
  ASSERT_TRUE(sink_b->Write(b_rows).ok());
  Sql sql(url);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM results"), 6);

  // A third sink holds the lock: neither of these two keeps the record.
  Sql holder(url);
  const std::string key = std::to_string(PostgresUpkeepLockKey());
  ASSERT_EQ(holder.Value("SELECT pg_try_advisory_lock($1::bigint)", {key}), "t");
  std::string notice;
  for (RecordStore* sink : {sink_a.get(), sink_b.get()}) {
    Result<bool> more = sink->Maintain(kNoon, Retention{}, notice);
    ASSERT_TRUE(more.ok()) << more.error();
    EXPECT_FALSE(more.value());
  }
  EXPECT_EQ(sql.Count("SELECT count(*) FROM results"), 6);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM hourly"), 0);

  // Released, either sink takes it for one step at a time and lets it go.
  ASSERT_EQ(holder.Value("SELECT pg_advisory_unlock($1::bigint)", {key}), "t");
  MaintainFully(*sink_b, kNoon, Retention{});
  EXPECT_EQ(sql.Count("SELECT count(*) FROM results WHERE sink_id = 'sink-a'"), 0);
  EXPECT_EQ(sql.Value("SELECT results FROM hourly"), "3");
  EXPECT_EQ(sql.Count("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'"), 0);
  EXPECT_EQ(holder.Value("SELECT pg_try_advisory_lock($1::bigint)", {key}), "t");
}

TEST(PostgresStore, AWriterStartingWhileAnotherCreatesTheSchemaWaitsForIt) {
  const std::string url = UrlOf(FreshDatabase());
  Sql holder(url);  // the other sink, in the middle of creating it
  const std::string key = std::to_string(PostgresUpkeepLockKey());
  ASSERT_EQ(holder.Value("SELECT pg_try_advisory_lock($1::bigint)", {key}), "t");
  auto store = Open(url);
  ASSERT_TRUE(store);
  Result<> early = store->Write(Batch(1, 3, kNoon));
  ASSERT_FALSE(early.ok());
  EXPECT_NE(early.error().find("another sink"), std::string::npos) << early.error();
  EXPECT_EQ(holder.Count("SELECT count(*) FROM pg_tables WHERE tablename = 'results'"), 0);
  ASSERT_EQ(holder.Value("SELECT pg_advisory_unlock($1::bigint)", {key}), "t");
  EXPECT_TRUE(store->Write(Batch(1, 3, kNoon)).ok());
  EXPECT_EQ(holder.Count("SELECT count(*) FROM results"), 3);
}

TEST(PostgresStore, ASchemaNewerThanKnownIsAnErrorAndLeftUntouched) {
  const std::string url = UrlOf(FreshDatabase());
  Sql sql(url);
  sql.Column("CREATE TABLE schema_version (version INTEGER NOT NULL)");
  sql.Column("INSERT INTO schema_version VALUES (" + std::to_string(kNewer) + ")");
  sql.Column("CREATE TABLE results (future TEXT)");
  sql.Column("INSERT INTO results VALUES ('kept')");
  for (StoreMode mode : {StoreMode::kWrite, StoreMode::kReadOnly}) {
    Result<std::unique_ptr<RecordStore>> store = OpenPostgresStore(url, mode);
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().find("schema version " + std::to_string(kNewer)), std::string::npos)
        << store.error();
    EXPECT_NE(store.error().find("untouched"), std::string::npos) << store.error();
  }
  EXPECT_EQ(sql.Value("SELECT string_agg(version::text, ',') FROM schema_version"), std::to_string(kNewer));
  EXPECT_EQ(sql.Value("SELECT string_agg(future, ',') FROM results"), "kept");
  EXPECT_EQ(sql.Count("SELECT count(*) FROM pg_tables WHERE tablename = 'hourly'"), 0);
}

std::string ResultsColumns(const std::string& url) {
  return Sql(url).Value(
      "SELECT string_agg(column_name || ' ' || data_type || ' ' || is_nullable || ' ' || "
      "coalesce(column_default, '-'), ',' ORDER BY ordinal_position) FROM information_schema.columns "
      "WHERE table_name = 'results'");
}

TEST(PostgresStore, AFirstVersionDatabaseIsWrittenAndRead) {
  PostgresRecord record;
  record.Run(kPostgresVersion1);
  store_case::ARecordMadeByAnotherVersionIsWrittenAndRead(record, "SELECT version FROM schema_version", 1);
  EXPECT_EQ(Sql(record.url()).Count("SELECT count(*) FROM results_utc"), 7);
}

TEST(PostgresStore, AFirstVersionDatabaseOpenedHasTheColumnsMadeNow) {
  PostgresRecord record;
  record.Run(kPostgresVersion1);
  ASSERT_TRUE(record.Open(StoreMode::kWrite));
  const std::string url = UrlOf(FreshDatabase("nicprobe", "_fresh"));
  ASSERT_TRUE(Open(url));
  EXPECT_EQ(ResultsColumns(url), ResultsColumns(record.url()));
}

TEST(PostgresStore, ANewerDatabaseWithOnlyAddedColumnsIsWritten) {
  PostgresRecord record;
  ASSERT_TRUE(record.Open(StoreMode::kWrite));
  record.Run(std::string(kNewerAddedColumns) +
             "UPDATE schema_version SET version = " + std::to_string(kNewer) + ";");
  store_case::ARecordMadeByAnotherVersionIsWrittenAndRead(record, "SELECT version FROM schema_version",
                                                          kNewer);
  EXPECT_EQ(Sql(record.url())
                .Count("SELECT count(*) FROM results WHERE far_end_jitter_us IS NULL AND path_note = 'none'"),
            7);
}

TEST(PostgresStore, AReaderNeedsARecordThere) {
  Result<std::unique_ptr<RecordStore>> store =
      OpenPostgresStore(UrlOf(FreshDatabase()), StoreMode::kReadOnly);
  ASSERT_FALSE(store.ok());
  EXPECT_NE(store.error().find("no nicprobe record"), std::string::npos) << store.error();
}

TEST(PostgresStore, AUrlWithAPasswordIsRefused) {
  const std::string socket = Env("NICPROBE_PG_SOCKET");
  const std::vector<std::string> urls = {
      "postgresql://nicprobe:hunter2@localhost/nicprobe",
      "postgres://nicprobe:hunter2@/nicprobe?host=" + socket,
      "postgresql:///nicprobe?host=" + socket + "&password=hunter2",
      "postgresql:///nicprobe?user=nicprobe&password=hunter2&host=" + socket,
  };
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    Result<std::unique_ptr<RecordStore>> store = OpenPostgresStore(url, StoreMode::kWrite);
    ASSERT_FALSE(store.ok());
    EXPECT_NE(store.error().find("passfile"), std::string::npos) << store.error();
    EXPECT_EQ(store.error().find("hunter2"), std::string::npos) << store.error();
  }
  for (const std::string url : {"host=/tmp dbname=x", "postgresql://[::1/x", "mysql://x/y"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(OpenPostgresStore(url, StoreMode::kWrite).ok());
  }
}

TEST(PostgresStore, APasswordComesFromThePassfile) {
  const std::string role = Env("NICPROBE_PG_PASSWORD_ROLE");
  char folder_template[] = "/tmp/nicprobe-passfile.XXXXXX";
  ASSERT_NE(mkdtemp(folder_template), nullptr);
  const std::string folder = folder_template, passfile = folder + "/pgpass";
  {
    std::ofstream out(passfile);
    out << "*:*:*:" << role << ":" << Env("NICPROBE_PG_PASSWORD") << "\n";
  }
  ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
  const std::string url = UrlOf(role, role);

  // In the URL, and through PGPASSFILE: the store writes as that role.
  auto store = Open(url + "&passfile=" + passfile);
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->Write(Batch(1, 3, kNoon)).ok());
  EXPECT_EQ(store->Describe().find(Env("NICPROBE_PG_PASSWORD")), std::string::npos);
  ASSERT_EQ(setenv("PGPASSFILE", passfile.c_str(), 1), 0);
  auto reader = Open(url, StoreMode::kReadOnly);
  ASSERT_TRUE(reader);
  Result<std::vector<RecordRow>> read = reader->Read(HistoryQuery{});
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->size(), 3u);

  // Without it, a server that answers and refuses is an error at once, even
  // for a writer: there is nothing to wait for.
  const std::string nowhere = folder + "/missing";
  ASSERT_EQ(setenv("PGPASSFILE", nowhere.c_str(), 1), 0);
  Result<std::unique_ptr<RecordStore>> refused = OpenPostgresStore(url, StoreMode::kWrite);
  unsetenv("PGPASSFILE");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("password"), std::string::npos) << refused.error();
  unlink(passfile.c_str());
  rmdir(folder.c_str());
}

TEST(PostgresStore, AServerStoppedMidRunGetsEveryRowExactlyOnce) {
  const std::string url = UrlOf(FreshDatabase());
  auto store = Open(url);
  ASSERT_TRUE(store);
  const std::vector<RecordRow> first = Batch(1, 700, kNoon), second = Batch(1001, 700, kNoon),
                               third = Batch(2001, 5, kNoon);
  ASSERT_TRUE(store->Write(first).ok());
  {
    ServerOutage outage;
    Result<> failed = store->Write(second);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find(url), std::string::npos) << failed.error();
    EXPECT_FALSE(store->Write(third).ok());
    std::string notice;
    EXPECT_FALSE(store->Maintain(kNoon, Retention{}, notice).ok());
  }
  // The writer retries what it kept, and a batch it is unsure of.
  for (const auto* batch : {&first, &second, &third, &second}) EXPECT_TRUE(store->Write(*batch).ok());
  // A restart while the store was idle costs no failed batch: its dead
  // connection is found out and replaced before the batch is sent.
  { ServerOutage restart; }
  EXPECT_TRUE(store->Write(Batch(3001, 5, kNoon)).ok());
  Sql sql(url);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM results"), 1410);
  EXPECT_EQ(sql.Count("SELECT count(DISTINCT session_id) FROM results"), 1410);
}

TEST(PostgresStore, AWriterOpensWhileTheServerIsDownAndWritesOnceItIsUp) {
  const std::string url = UrlOf(FreshDatabase());
  ServerOutage outage;
  Result<std::unique_ptr<RecordStore>> store = OpenPostgresStore(url, StoreMode::kWrite);
  ASSERT_TRUE(store.ok()) << store.error();
  EXPECT_EQ(store.value()->Describe(), url);
  EXPECT_FALSE(store.value()->Write(Batch(1, 10, kNoon)).ok());
  EXPECT_FALSE(OpenPostgresStore(url, StoreMode::kReadOnly).ok());  // a reader has nothing to wait for
  outage.End();

  ASSERT_TRUE(store.value()->Write(Batch(1, 10, kNoon)).ok());
  std::string notice;
  EXPECT_TRUE(store.value()->Maintain(kNoon, Retention{}, notice).ok());
  Sql sql(url);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM results"), 10);
  EXPECT_EQ(sql.Value("SELECT version FROM schema_version"), std::to_string(kPostgresSchemaVersion));
}

TEST(PostgresStore, AReadOnlyStoreCannotWrite) {
  const std::string url = UrlOf(FreshDatabase());
  ASSERT_TRUE(Open(url));  // creates the schema
  auto reader = Open(url, StoreMode::kReadOnly);
  ASSERT_TRUE(reader);
  // Refused by the server itself: the connection's transactions are read-only.
  Result<> written = reader->Write(Batch(1, 3, kNoon));
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().find("read-only"), std::string::npos) << written.error();
  std::string notice;
  EXPECT_FALSE(reader->Maintain(kNoon, Retention{}, notice).ok());
  EXPECT_EQ(Sql(url).Count("SELECT count(*) FROM results"), 0);
  // A URL's own options cannot turn it off.
  auto stubborn = Open(url + "&options=-c%20default_transaction_read_only%3Doff", StoreMode::kReadOnly);
  ASSERT_TRUE(stubborn);
  EXPECT_FALSE(stubborn->Write(Batch(1, 3, kNoon)).ok());
}

TEST(PostgresStore, RollsUpFinishedHoursFromRawRowsAndPrunesInSmallBatches) {
  const std::string url = UrlOf(FreshDatabase());
  auto store = Open(url);
  ASSERT_TRUE(store);
  const std::int64_t hour = kNoon - 3 * kHourMs;  // a finished UTC hour
  std::vector<RecordRow> rows;
  for (int i = 0; i < 3; ++i) {
    RecordRow row = Row(10 + i, hour + (i + 1) * 60000);
    row.delivered_bitps = 80e6 + i * 10e6;  // 80, 90, 100
    row.committed_bitps = 100000000 + i;    // the latest counts
    row.box_name = "edge-" + std::to_string(i);
    row.datagrams_sent = 1000;
    row.lost = 10 * i;
    rows.push_back(row);
  }
  RecordRow other_link = Row(20, hour + 5000);
  other_link.interface = "wan1";
  rows.push_back(other_link);
  rows.push_back(Row(30, kNoon + 60000));  // this hour: not finished
  // The two halves of one session split over two sinks: one session.
  RecordRow half_a = Row(40, hour + 30 * 60000, "sink-a"), half_b = Row(40, hour + 31 * 60000, "sink-b");
  for (RecordRow* half : {&half_a, &half_b}) {
    half->interface = "wan2";
    half->partial = true;
    half->datagrams_sent = 1000;
    half->datagrams_received = 480;
    half->lost = 520;
    half->delivered_bitps = 40e6;
  }
  rows.push_back(half_a);
  rows.push_back(half_b);
  ASSERT_TRUE(store->Write(rows).ok());
  // Past retention: raw rows (in more than one pruning batch) and a rollup.
  ASSERT_TRUE(store->Write(Batch(100000, 12000, kNoon - 36 * kDayMs)).ok());
  Sql sql(url);
  sql.Column("INSERT INTO hourly VALUES ('old', 'wan0', $1, 'old', 1, 1, 1, 1, 1, 1, 0)",
             {std::to_string(kNoon - 401 * kDayMs)});

  EXPECT_GE(MaintainFully(*store, kNoon, Retention{}), 3);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM results"), 7);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM hourly WHERE box_id = 'old'"), 0);
  EXPECT_EQ(sql.Count("SELECT count(*) FROM hourly WHERE hour_ms = " + std::to_string(kNoon)), 0);
  const std::string wan0 =
      "SELECT box_name || ' ' || results || ' ' || committed_bitps || ' ' || delivered_min || ' ' "
      "|| delivered_mean || ' ' || delivered_max || ' ' || datagrams_sent || ' ' || "
      "datagrams_lost FROM hourly WHERE interface = 'wan0' AND hour_ms = " +
      std::to_string(hour);
  EXPECT_EQ(sql.Value(wan0), "edge-2 3 100000002 80000000 90000000 100000000 3000 30");
  EXPECT_EQ(
      sql.Value("SELECT results || ' ' || delivered_mean || ' ' || datagrams_sent || ' ' || datagrams_lost "
                "FROM hourly WHERE interface = 'wan2'"),
      "1 80000000 1000 40");
  EXPECT_EQ(sql.Value("SELECT results FROM hourly WHERE interface = 'wan1'"), "1");

  // A late row and a second pass: recomputed, never counted twice.
  RecordRow late = Row(50, hour + 59 * 60000);
  late.delivered_bitps = 50e6;
  late.box_name = "edge-late";
  late.committed_bitps = 100000009;
  ASSERT_TRUE(store->Write({&late, 1}).ok());
  MaintainFully(*store, kNoon + kHourMs, Retention{});
  MaintainFully(*store, kNoon + kHourMs, Retention{});
  EXPECT_EQ(sql.Value(wan0), "edge-late 4 100000009 50000000 80000000 100000000 4000 40");
  EXPECT_EQ(sql.Value("SELECT results FROM hourly WHERE hour_ms = " + std::to_string(kNoon)), "1");

  // A sink started later rolls up the last two days it never wrote.
  sql.Column("DELETE FROM hourly");
  auto restarted = Open(url);
  ASSERT_TRUE(restarted);
  MaintainFully(*restarted, kNoon + kHourMs, Retention{});
  EXPECT_EQ(sql.Value(wan0), "edge-late 4 100000009 50000000 80000000 100000000 4000 40");
}

}  // namespace

TEST(PostgresStore, FleetViewsReadEachLinksLatestRowAndItsShortRun) {
  const std::string url = UrlOf(FreshDatabase());
  std::unique_ptr<RecordStore> writer = Open(url);
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<RecordStore> reader = Open(url, StoreMode::kReadOnly);
  ASSERT_NE(reader, nullptr);
  fleet_read::LatestRowPerLinkWithShortRuns(*writer, *reader, kNoon);
}

TEST(PostgresStore, FleetViewsFindTheShortRunsOfManyLinks) {
  const std::string url = UrlOf(FreshDatabase());
  std::unique_ptr<RecordStore> writer = Open(url);
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<RecordStore> reader = Open(url, StoreMode::kReadOnly);
  ASSERT_NE(reader, nullptr);
  fleet_read::ShortRunsOfManyLinks(*writer, *reader, kNoon);
}

TEST(PostgresStore, FleetViewsReadASeriesRawOrFromTheRollups) {
  const std::string url = UrlOf(FreshDatabase());
  std::unique_ptr<RecordStore> writer = Open(url);
  ASSERT_NE(writer, nullptr);
  std::unique_ptr<RecordStore> reader = Open(url, StoreMode::kReadOnly);
  ASSERT_NE(reader, nullptr);
  fleet_read::SeriesRawOrHourly(*writer, *reader, kNoon);
}

TEST(PostgresStore, FleetViewsLinksTableAgreesWithEveryRow) {
  for (unsigned seed : {1u, 2u, 3u}) {
    const std::string url = UrlOf(FreshDatabase());
    std::unique_ptr<RecordStore> writer = Open(url);
    ASSERT_NE(writer, nullptr);
    std::unique_ptr<RecordStore> reader = Open(url, StoreMode::kReadOnly);
    ASSERT_NE(reader, nullptr);
    fleet_read::LinksTableAgreesWithEveryRow(*writer, *reader, kNoon + 10 * kHourMs, seed);
    // A record whose links table is not this program's (written before it,
    // or under another short rule) is filled again when a writer opens it.
    writer.reset();
    Sql sql(url);
    sql.Column("DROP FUNCTION links_recompute(text, text, text) CASCADE");
    sql.Column("UPDATE links SET short_since_ms = 1, start_ms = 2");
    writer = Open(url);
    ASSERT_NE(writer, nullptr);
    fleet_read::ExpectLinksAgree(*reader, "filled on open");
  }
}

// A record of the first and of the second version, with rows, opened by
// this sink: the steps run in order (the links step's functions read only
// the columns that version has), and the links table ends up kept by
// functions that carry this version's rule, over the sustained rate and the
// link's own loss.
TEST(PostgresStore, OlderRecordsMigrateInOrderAndTheirLinksFollowTheNewestRule) {
  auto older_row = [](std::uint64_t session, std::int64_t start_ms, const std::string& link,
                      double delivered) {
    return "INSERT INTO results (sink_id, session_id, start_ms, end_ms, box_name, box_id, interface, "
           "committed_bitps, send_duration_ms, datagrams_sent, ip_bytes_sent, datagrams_received, "
           "ip_bytes_received, lost, reordered, duplicated, delivered_bitps, far_end_loss, peer, "
           "protocol_version, authenticated, ending, partial) VALUES ('sink-old', " +
           std::to_string(session) + ", " + std::to_string(start_ms) + ", " +
           std::to_string(start_ms + 10000) + ", 'box-b1', 'b1', '" + link +
           "', 100000000, 10000, 1000, 1500000, 1000, 1500000, 0, 0, 0, " + std::to_string(delivered) +
           ", 0, '192.0.2.9:40000', 2, false, 'final', false); ";
  };
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    PostgresRecord record;
    std::string sql = kPostgresVersion1;
    if (version >= 2)
      sql +=
          "ALTER TABLE results ADD COLUMN measured_alone BOOLEAN NOT NULL DEFAULT FALSE; "
          "CREATE TABLE schema_writers (oldest_version INTEGER NOT NULL); "
          "INSERT INTO schema_writers VALUES (1); UPDATE schema_version SET version = 2; ";
    // wan0 short (half its commitment), wan1 fine, in the older rule.
    for (int i = 0; i < 3; ++i) {
      sql += older_row(1 + 2 * i, kNoon + i * 60000, "wan0", 50e6);
      sql += older_row(2 + 2 * i, kNoon + i * 60000, "wan1", 95e6);
    }
    record.Run(sql);

    std::unique_ptr<RecordStore> writer = record.Open(StoreMode::kWrite);
    ASSERT_NE(writer, nullptr);
    EXPECT_EQ(record.Count("SELECT version FROM schema_version"), kPostgresSchemaVersion);
    EXPECT_EQ(
        record.Count("SELECT count(*) FROM pg_proc WHERE proname IN ('links_after_insert', "
                     "'links_recompute') AND strpos(prosrc, 'coalesce(sustained_bitps, delivered_bitps)') "
                     "> 0 AND strpos(prosrc, 'coalesce(own_loss, far_end_loss)') > 0"),
        2);
    fleet_read::NewestRuleAfterTheSteps(record, *writer, kNoon);
  }
}

// The fleet's read walks the links table and finds each row by its key: a
// record of ten times the rows per link answers about as fast.
TEST(PostgresStore, FleetViewsCostTheLinksNotTheRows) {
  constexpr int kLinks = 2000;
  double fastest[2] = {0, 0};
  int slot = 0;
  for (int rows_per_link : {10, 100}) {
    const std::string url = UrlOf(FreshDatabase());
    std::unique_ptr<RecordStore> writer = Open(url);
    ASSERT_NE(writer, nullptr);
    fleet_read::WriteFleet(*writer, kLinks, rows_per_link, kNoon);
    Sql sql(url);
    sql.Column("ANALYZE");
    std::unique_ptr<RecordStore> reader = Open(url, StoreMode::kReadOnly);
    ASSERT_NE(reader, nullptr);
    const std::vector<std::string> plan = sql.Column("EXPLAIN " + PostgresFleetReadSql());
    ASSERT_FALSE(plan.empty());
    for (const std::string& step : plan)
      EXPECT_EQ(step.find("Seq Scan on results"), std::string::npos) << step;
    fastest[slot++] = fleet_read::FastestLatestMs(*reader, kLinks);
  }
  EXPECT_LE(fastest[1], 1.5 * fastest[0]) << "10 rows a link: " << fastest[0] << " ms, 100: " << fastest[1];
}

// The links table's lookups of one link, by box id or by peer, in the plan
// they run with inside the record's functions (a generic one, the box id a
// parameter): none reads a table of rows whole, and a version-1 link is
// found through the index of version-1 rows by their key, not along every
// version-1 row.
TEST(PostgresStore, Version1LinksAreLookedUpByThemselves) {
  const std::string url = UrlOf(FreshDatabase());
  std::unique_ptr<RecordStore> writer = Open(url);
  ASSERT_NE(writer, nullptr);
  std::vector<RecordRow> rows;
  for (int i = 0; i < 20000; ++i) {
    const std::string peer = "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                             "." + std::to_string(i & 255) + ":4000";
    rows.push_back(fleet_read::LinkRow(1000 + i, kNoon + i, "", "", 1e6, peer));
  }
  for (int i = 0; i < 200; ++i)
    rows.push_back(fleet_read::LinkRow(100000 + i, kNoon + i, "b" + std::to_string(i % 20), "eth0", 95e6));
  fleet_read::Write(*writer, rows);
  Sql sql(url);
  sql.Column("ANALYZE");
  for (const std::string& lookup : PostgresLinkLookupSql()) {
    for (const char* box : {"", "b1"}) {
      sql.Column("SET plan_cache_mode = force_generic_plan");
      sql.Column("DEALLOCATE ALL");
      sql.Column("PREPARE lookup(text, text, text) AS " + lookup);
      const std::vector<std::string> plan =
          sql.Column("EXPLAIN EXECUTE lookup('" + std::string(box) + "', '', 'v1:10.0.0.9')");
      ASSERT_FALSE(plan.empty()) << lookup;
      std::string whole;
      for (const std::string& step : plan) {
        EXPECT_EQ(step.find("Seq Scan on results"), std::string::npos) << step << "\n in " << lookup;
        whole += step + "\n";
      }
      if (lookup.find("x.box_id = ''") != std::string::npos) {
        EXPECT_NE(whole.find("results_peer_link"), std::string::npos) << whole << "\n in " << lookup;
      }
    }
  }
  // And the functions themselves, on a late row and a pruned latest one.
  for (const char* step :
       {"CREATE TEMP TABLE late AS SELECT * FROM results WHERE sink_id = 'sink-a' AND session_id = 1005",
        "UPDATE late SET session_id = 99, start_ms = start_ms - 1, end_ms = end_ms - 1",
        "INSERT INTO results SELECT * FROM late",
        "DELETE FROM results WHERE sink_id = 'sink-a' AND session_id IN (1005, 1006)"})
    sql.Column(step);
  fleet_read::ExpectLinksAgree(*writer, "after a late row and pruned latest ones");
}

#include "record/record_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "record/sqlite_store.h"
#include "record_test_support.h"

namespace {

using std::chrono::milliseconds;

// The writer's lines, as the sink's log would get them.
struct Lines {
  // Guards lines, so that the log function can append on one thread while a test counts on
  // another.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The returned function holds a pointer to this object, so a Lines must outlive the writer it is
  // given to.
  RecordLog Log() {
    return [this](std::string line) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(line));
    };
  }
  std::size_t Containing(const std::string& words) {
    std::lock_guard lock(mutex);
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(words) != std::string::npos ? 1 : 0;
    return count;
  }
};

RecordWriterSettings Quick() {
  RecordWriterSettings settings;
  settings.batch_wait = milliseconds(10);
  settings.first_retry = milliseconds(10);
  settings.longest_retry = milliseconds(50);
  settings.log_interval = milliseconds(200);
  return settings;
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Checks every 10 ms for about 10 s, and once more after the last sleep; returns as soon as the
// condition holds.
bool WaitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return condition();
}

TEST(RecordWriter, RowsFromManyThreadsAllArriveOnce) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  Lines lines;
  RecordWriter writer(std::move(OpenSqliteStore(path, StoreMode::kWrite).value()), lines.Log(), Quick());
  constexpr int kThreads = 4;
  constexpr int kRowsEach = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kRowsEach; ++i) {
        // The thread number fills the upper 32 bits of the session id and the row number the lower
        // ones, so all 20,000 ids differ: thread 1's row 5 gets 2^32 + 5.
        writer.Offer(
            TestRow(static_cast<std::uint64_t>(t) << 32 | static_cast<std::uint64_t>(i), kDecember + i));
      }
    });
  }
  // Joined before Stop, so that every row has been offered by then.
  for (std::thread& thread : threads) thread.join();
  RecordStopReport report = writer.Stop(RecordClock::now() + std::chrono::seconds(30));
  EXPECT_TRUE(report.writer_ended);
  EXPECT_EQ(report.written, static_cast<std::uint64_t>(kThreads * kRowsEach));
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results"), kThreads * kRowsEach);
  RecordWriterCounts counts = writer.Counts();
  EXPECT_EQ(counts.dropped, 0u);
  EXPECT_EQ(counts.waiting, 0u);
  EXPECT_TRUE(counts.last_error.empty());
}

// A store that cannot write (here one opened read-only): rows wait up to
// the bound, the rest are dropped and counted, the log says so once per
// interval, and the stop reports what never got written.
TEST(RecordWriter, AStoreThatCannotWriteCostsRowsNotWaits) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  { ASSERT_TRUE(OpenSqliteStore(path, StoreMode::kWrite).ok()); }
  Lines lines;
  RecordWriterSettings settings = Quick();
  settings.max_rows = 100;
  settings.batch_rows = 30;
  const std::int64_t before_ms = WallMs();
  RecordWriter writer(std::move(OpenSqliteStore(path, StoreMode::kReadOnly).value()), lines.Log(), settings);
  auto started = std::chrono::steady_clock::now();
  for (std::uint64_t i = 0; i < 150; ++i) writer.Offer(TestRow(i, kDecember));
  EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(500));
  ASSERT_TRUE(WaitFor([&] { return lines.Containing("cannot write") >= 1; }));
  RecordWriterCounts counts = writer.Counts();
  EXPECT_EQ(counts.written, 0u);
  EXPECT_EQ(counts.waiting, 100u);
  EXPECT_EQ(counts.dropped, 50u);
  EXPECT_NE(counts.last_error.find("read-only"), std::string::npos) << counts.last_error;
  // Since when, and what was lost meanwhile, for the pages and /metrics.
  EXPECT_GE(counts.failing_since_unix_ms, before_ms);
  EXPECT_LE(counts.failing_since_unix_ms, WallMs());
  EXPECT_EQ(counts.dropped_while_failing, 50u);
  std::this_thread::sleep_for(milliseconds(500));
  // Some 2 lines in 0.5 s at one per 0.2 s, not one per retry (every 50 ms).
  std::size_t said = lines.Containing("cannot write");
  EXPECT_GE(said, 2u);
  EXPECT_LE(said, 4u);
  EXPECT_GE(lines.Containing("record: " + path + ": cannot write: "), 1u);
  EXPECT_GE(lines.Containing("100 rows waiting, 50 dropped"), 1u);
  RecordStopReport report = writer.Stop(RecordClock::now() + milliseconds(200));
  EXPECT_TRUE(report.writer_ended);
  EXPECT_EQ(report.written, 0u);
  EXPECT_EQ(report.lost, 100u);
  EXPECT_EQ(writer.Counts().dropped, 150u);
  EXPECT_EQ(SqlInt(path, "SELECT count(*) FROM results"), 0);
}

// A record that cannot take rows says so before the first row comes: its
// upkeep fails as its writes would.
TEST(RecordWriter, ARecordThatCannotWriteSaysSoBeforeAnyRow) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  { ASSERT_TRUE(OpenSqliteStore(path, StoreMode::kWrite).ok()); }
  Lines lines;
  const std::int64_t before_ms = WallMs();
  RecordWriter writer(std::move(OpenSqliteStore(path, StoreMode::kReadOnly).value()), lines.Log(), Quick());
  ASSERT_TRUE(WaitFor([&] { return !writer.Counts().last_error.empty(); }));
  RecordWriterCounts counts = writer.Counts();
  EXPECT_EQ(counts.written, 0u);
  EXPECT_GE(counts.failing_since_unix_ms, before_ms);
  EXPECT_EQ(counts.dropped_while_failing, 0u);
  writer.Stop(RecordClock::now() + milliseconds(200));
}

// Upkeep runs from the writer while it is idle: a finished hour's rows get
// their rollup without anyone asking.
TEST(RecordWriter, UpkeepRunsWhenIdle) {
  TempFolder folder;
  std::string path = folder.File("record.sqlite");
  RecordWriterSettings settings = Quick();
  settings.idle_upkeep = milliseconds(20);
  Lines lines;
  RecordWriter writer(std::move(OpenSqliteStore(path, StoreMode::kWrite).value()), lines.Log(), settings);
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  // Three hours back, the row's hour is over at whatever minute the test runs.
  writer.Offer(TestRow(1, now_ms - 3 * kHourMs));
  EXPECT_TRUE(WaitFor([&] { return SqlInt(path, "SELECT count(*) FROM hourly") == 1; }));
  writer.Stop(RecordClock::now() + std::chrono::seconds(5));
}

}  // namespace

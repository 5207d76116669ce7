// The record's writer thread: finished sessions reach it through a bounded
// queue, and nothing here ever makes a counting thread wait for the
// database. When the store is slow, away, full or read-only the rows wait
// in the queue up to its bound, then are dropped and counted; a line says
// so once per interval, and another when writing works again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "record_store.h"

using RecordClock = std::chrono::steady_clock;

struct RecordWriterSettings {
  std::size_t max_rows = 65536;  // queued and waiting for a retry, together
  std::size_t batch_rows = 2000;
  std::chrono::milliseconds batch_wait{100};  // how long a lone row waits for company
  std::chrono::milliseconds first_retry{100};
  std::chrono::milliseconds longest_retry{3000};
  std::chrono::milliseconds log_interval{10000};
  std::chrono::milliseconds idle_upkeep{5000};  // between upkeep passes with nothing to do
  std::chrono::milliseconds busy_upkeep{5000};  // between upkeep steps while rows keep coming
  Retention retention;
};

// What the sink's log and metrics read.
struct RecordWriterCounts {
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;  // queue full, or still queued when the stop's deadline came
  std::uint64_t waiting = 0;
  std::uint64_t errors = 0;  // failed writes and upkeep steps
  std::string last_error;    // empty once writing works again
  // While last_error is set: since when (UTC) the record has failed, and
  // the rows dropped since it last worked (as the log counts them).
  std::int64_t failing_since_unix_ms = 0;
  std::uint64_t dropped_while_failing = 0;
};

struct RecordStopReport {
  std::uint64_t written = 0;  // in all
  std::uint64_t lost = 0;     // still queued at the deadline
  bool writer_ended = true;   // false: left behind in a write that did not return
};

// Where the writer's lines go (without a line feed); called from its thread.
using RecordLog = std::function<void(std::string)>;

class RecordWriter {
 public:
  RecordWriter(std::unique_ptr<RecordStore> store, RecordLog log, RecordWriterSettings settings = {});
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Never waits for the database: the lock is held only to push.
  void Offer(RecordRow&& row);

  // Writes what is queued until the deadline, then stops the thread. A
  // thread stuck in a write past the deadline is left behind (it owns what
  // it uses), so the stop never waits longer than it was given.
  RecordStopReport Stop(RecordClock::time_point deadline);

  RecordWriterCounts Counts() const;

  // Everything the thread and the callers share; public for the thread's
  // functions only.
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
  bool stopped_ = false;
};

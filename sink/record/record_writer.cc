#include "record_writer.h"

#include <algorithm>
#include <utility>
#include <vector>

struct RecordWriter::Shared {
  Shared(std::unique_ptr<RecordStore> store, RecordLog log, RecordWriterSettings settings)
      : settings(std::move(settings)),
        log(std::move(log)),
        where(store->Describe()),
        store(std::move(store)) {}

  const RecordWriterSettings settings;
  const RecordLog log;
  const std::string where;
  const std::unique_ptr<RecordStore> store;  // the writer thread's alone

  mutable std::mutex mutex;
  std::condition_variable work;          // for the writer: rows, or the stop
  std::condition_variable writer_ended;  // for the stopper
  std::deque<RecordRow> queue;
  RecordClock::time_point first_queued_at;  // of the oldest row in the queue
  std::size_t held = 0;                     // rows the writer has taken and not yet written
  std::uint64_t written = 0;
  std::uint64_t dropped = 0;
  std::uint64_t errors = 0;
  std::string last_error;
  std::int64_t failing_since_unix_ms = 0;
  std::uint64_t dropped_before_failing = 0;  // at the last write or upkeep step that worked
  bool stopping = false;
  RecordClock::time_point deadline;
  bool ended = false;
  std::uint64_t lost_at_stop = 0;
};

namespace {

using Shared = RecordWriter::Shared;

// The writer ends this much before the stop's deadline, so that the stopper
// sees it end rather than give up on it at the same instant.
constexpr std::chrono::milliseconds kStopMargin{20};

// A failure to write, from its first line to the line that says it is over.
struct Trouble {
  bool active = false;
  std::uint64_t dropped_before = 0;  // the drop count at the last write that worked
  RecordClock::time_point next_line;
  std::chrono::milliseconds retry{0};
};

// Upkeep runs when the queue is empty, and between batches now and then
// while rows keep coming, so that a steady stream cannot starve it.
struct Upkeep {
  RecordClock::time_point next_idle;
  RecordClock::time_point last;
  RecordClock::time_point next_error_line;
};

void Log(const Shared& shared, const std::string& words) {
  shared.log("record: " + shared.where + ": " + words);
}

std::int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// With the lock held: the record fails for `why`, from now on if it did not
// already. The rows dropped meanwhile are those since it last worked, as
// the log counts them.
void MarkFailing(Shared& shared, const std::string& why) {
  if (shared.last_error.empty()) shared.failing_since_unix_ms = WallMs();
  shared.last_error = why;
}

// Waits, with the lock held, until there is a batch worth writing, the
// stop, or upkeep to do.
void WaitForWork(Shared& shared, std::unique_lock<std::mutex>& lock, RecordClock::time_point upkeep_due) {
  for (;;) {
    if (shared.stopping || shared.queue.size() >= shared.settings.batch_rows) return;
    RecordClock::time_point now = RecordClock::now();
    if (shared.queue.empty()) {
      if (now >= upkeep_due) return;
      shared.work.wait_until(lock, upkeep_due);
      continue;
    }
    RecordClock::time_point due = shared.first_queued_at + shared.settings.batch_wait;
    if (now >= due) return;
    shared.work.wait_until(lock, due);
  }
}

void TakeBatch(Shared& shared, std::vector<RecordRow>& batch) {
  std::size_t count = std::min(shared.queue.size(), shared.settings.batch_rows);
  batch.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    batch.push_back(std::move(shared.queue.front()));
    shared.queue.pop_front();
  }
  shared.held = batch.size();
  // What is left has waited long enough already.
  if (!shared.queue.empty()) shared.first_queued_at = RecordClock::time_point{};
}

// Sleeps for the retry's backoff, or until the stop's deadline.
void WaitToRetry(Shared& shared, std::chrono::milliseconds retry) {
  std::unique_lock lock(shared.mutex);
  RecordClock::time_point until = RecordClock::now() + retry;
  if (shared.stopping) until = std::min(until, shared.deadline - kStopMargin);
  shared.work.wait_until(
      lock, until, [&] { return shared.stopping && RecordClock::now() >= shared.deadline - kStopMargin; });
}

void WriteFailed(Shared& shared, Trouble& trouble, const std::string& why) {
  std::uint64_t waiting = 0;
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(shared.mutex);
    MarkFailing(shared, why);
    ++shared.errors;
    waiting = shared.queue.size() + shared.held;
    dropped = shared.dropped - trouble.dropped_before;
  }
  RecordClock::time_point now = RecordClock::now();
  const RecordWriterSettings& settings = shared.settings;
  if (!trouble.active || now >= trouble.next_line) {
    Log(shared, "cannot write: " + why + "; " + std::to_string(waiting) + " rows waiting, " +
                    std::to_string(dropped) + " dropped");
    trouble.next_line = now + settings.log_interval;
  }
  trouble.retry = trouble.active ? std::min(trouble.retry * 2, settings.longest_retry) : settings.first_retry;
  trouble.active = true;
}

void WriteWorked(Shared& shared, Trouble& trouble, std::size_t rows) {
  std::uint64_t dropped = 0;
  {
    std::lock_guard lock(shared.mutex);
    shared.written += rows;
    shared.held = 0;
    shared.last_error.clear();
    dropped = shared.dropped - trouble.dropped_before;
    shared.dropped_before_failing = shared.dropped;
  }
  if (trouble.active) {
    Log(shared, "writing again; " + std::to_string(dropped) + " rows dropped while it could not");
  }
  trouble = Trouble{};
  std::lock_guard lock(shared.mutex);
  trouble.dropped_before = shared.dropped;
}

void RunUpkeep(Shared& shared, Upkeep& upkeep, bool idle) {
  RecordClock::time_point now = RecordClock::now();
  const RecordWriterSettings& settings = shared.settings;
  bool due = idle ? now >= upkeep.next_idle : now >= upkeep.last + settings.busy_upkeep;
  if (!due) return;
  upkeep.last = now;
  std::string notice;
  Result<bool> more = shared.store->Maintain(WallMs(), settings.retention, notice);
  if (!notice.empty()) Log(shared, notice);
  {
    // Upkeep runs only once the rows taken are written: a record that
    // cannot keep itself cannot take rows either, and one that can, can.
    std::lock_guard lock(shared.mutex);
    if (!more) {
      ++shared.errors;
      MarkFailing(shared, more.error());
    } else {
      shared.last_error.clear();
      shared.dropped_before_failing = shared.dropped;
    }
  }
  if (!more) {
    if (now >= upkeep.next_error_line) {
      Log(shared, "upkeep failed: " + more.error());
      upkeep.next_error_line = now + settings.log_interval;
    }
    upkeep.next_idle = now + settings.idle_upkeep;
    return;
  }
  upkeep.next_idle = more.value() ? now : now + settings.idle_upkeep;
}

void RunWriter(Shared& shared) {
  std::vector<RecordRow> batch;
  Trouble trouble;
  Upkeep upkeep;
  for (;;) {
    bool stopping = false;
    {
      std::unique_lock lock(shared.mutex);
      if (batch.empty()) {
        WaitForWork(shared, lock, upkeep.next_idle);
        TakeBatch(shared, batch);
      }
      stopping = shared.stopping;
      if (stopping && (batch.empty() || RecordClock::now() >= shared.deadline - kStopMargin)) break;
    }
    if (!batch.empty()) {
      Result<> written = shared.store->Write(batch);
      if (!written) {
        WriteFailed(shared, trouble, written.error());
        WaitToRetry(shared, trouble.retry);
        continue;
      }
      WriteWorked(shared, trouble, batch.size());
      batch.clear();
    }
    if (stopping) continue;
    bool idle = false;
    {
      std::lock_guard lock(shared.mutex);
      idle = shared.queue.empty();
    }
    RunUpkeep(shared, upkeep, idle);
  }
  std::lock_guard lock(shared.mutex);
  shared.lost_at_stop = shared.queue.size() + batch.size();
  shared.dropped += shared.lost_at_stop;
  shared.queue.clear();
  shared.held = 0;
  shared.ended = true;
  shared.writer_ended.notify_all();
}

}  // namespace

RecordWriter::RecordWriter(std::unique_ptr<RecordStore> store, RecordLog log, RecordWriterSettings settings)
    : shared_(std::make_shared<Shared>(std::move(store), std::move(log), std::move(settings))) {
  // The thread holds the shared part too, so that one left behind at the
  // stop never uses what is gone.
  thread_ = std::thread([shared = shared_] { RunWriter(*shared); });
}

RecordWriter::~RecordWriter() {
  if (!stopped_) Stop(RecordClock::now());
}

void RecordWriter::Offer(RecordRow&& row) {
  Shared& shared = *shared_;
  bool wake = false;
  {
    std::lock_guard lock(shared.mutex);
    if (shared.stopping || shared.queue.size() + shared.held >= shared.settings.max_rows) {
      ++shared.dropped;
      return;
    }
    if (shared.queue.empty()) shared.first_queued_at = RecordClock::now();
    shared.queue.push_back(std::move(row));
    wake = shared.queue.size() == 1 || shared.queue.size() == shared.settings.batch_rows;
  }
  if (wake) shared.work.notify_one();
}

RecordStopReport RecordWriter::Stop(RecordClock::time_point deadline) {
  Shared& shared = *shared_;
  RecordStopReport report;
  if (stopped_) return report;
  stopped_ = true;
  std::unique_lock lock(shared.mutex);
  shared.stopping = true;
  shared.deadline = deadline;
  shared.work.notify_all();
  report.writer_ended = shared.writer_ended.wait_until(lock, deadline, [&] { return shared.ended; });
  report.written = shared.written;
  report.lost = report.writer_ended ? shared.lost_at_stop : shared.queue.size() + shared.held;
  lock.unlock();
  if (report.writer_ended) {
    thread_.join();
  } else {
    thread_.detach();
  }
  return report;
}

RecordWriterCounts RecordWriter::Counts() const {
  const Shared& shared = *shared_;
  std::lock_guard lock(shared.mutex);
  RecordWriterCounts counts{shared.written, shared.dropped, shared.queue.size() + shared.held, shared.errors,
                            shared.last_error};
  if (!shared.last_error.empty()) {
    counts.failing_since_unix_ms = shared.failing_since_unix_ms;
    counts.dropped_while_failing = shared.dropped - shared.dropped_before_failing;
  }
  return counts;
}

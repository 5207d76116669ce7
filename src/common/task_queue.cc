#include "common/task_queue.h"

#include <algorithm>
#include <utility>

#include "common/threads.h"

struct TaskQueue::Entry {
  TaskQueue* queue;
  std::unique_ptr<QueuedTask> task;
  std::uint64_t ticket;
  std::size_t stack_bytes;
  int start_error = 0;  // of its last failed start
};

TaskQueue::TaskQueue() = default;
TaskQueue::~TaskQueue() = default;

void TaskQueue::Submit(std::unique_ptr<QueuedTask> task, std::size_t stack_bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_) return;
  auto entry = std::make_unique<Entry>(Entry{this, std::move(task), next_ticket_++, stack_bytes});
  // Behind a waiting task it waits too: a newcomer that went first could
  // take what the older one waits for, again and again.
  if (!waiting_.empty()) {
    Queue(std::move(entry), 0);
    Notify();
    return;
  }
  StartThread(std::move(entry), lock);
}

void TaskQueue::Serve() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mutex_);
  // A stall: nothing of ours runs and nothing has happened since events_
  // was stall_events. Only a process of someone else can end it.
  bool stalled = false;
  std::uint64_t stall_events = 0;
  int tries = 0;
  bool gave_up = false;  // in this stall: the retries are spent
  Clock::time_point next_try;
  for (;;) {
    if (stopped_ || (waiting_.empty() && threads_ == 0)) return;
    if (!waiting_.empty() && wakes_ > 0) {
      --wakes_;
      StartOldest(lock);
      continue;
    }
    if (waiting_.empty() || threads_ > 0) {
      changed_.wait(lock);
      continue;
    }
    if (!stalled || stall_events != events_) {
      stalled = true;
      stall_events = events_;
      tries = 0;
      gave_up = false;
      next_try = Clock::now() + kStallPause;
    }
    if (tries < (gave_up ? 1 : kStallTries)) {
      if (!gave_up && Clock::now() < next_try) {
        changed_.wait_until(lock, next_try);
        continue;
      }
      ++tries;
      next_try = Clock::now() + kStallPause;
      StartOldest(lock);
      continue;
    }
    std::unique_ptr<Entry> oldest = std::move(waiting_.extract(waiting_.begin()).mapped());
    tries = 0;
    gave_up = true;
    lock.unlock();
    oldest->task->give_up(oldest->start_error);
    oldest->task->finish();
    oldest.reset();
    lock.lock();
  }
}

void TaskQueue::Wake() {
  std::lock_guard<std::mutex> lock(mutex_);
  Event();
  Notify();
}

void TaskQueue::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  waiting_.clear();
  wakes_ = 0;
  changed_.notify_all();
}

void* TaskQueue::RunOnThread(void* arg) {
  std::unique_ptr<Entry> entry(static_cast<Entry*>(arg));
  TaskQueue& queue = *entry->queue;
  for (;;) {
    StepEnd end = StepEnd::kDone;
    if (int start_error = entry->task->run_step(end); start_error != 0) {
      // This thread's end frees only what its own try took: no event.
      queue.ThreadEnded(std::move(entry), start_error, false);
      return nullptr;
    }
    if (end == StepEnd::kDone) {
      entry->task->finish();
      entry.reset();
      queue.ThreadEnded(nullptr, 0, true);
      return nullptr;
    }
    if (!queue.MayGoOn(entry)) return nullptr;
  }
}

void TaskQueue::StartOldest(std::unique_lock<std::mutex>& lock) {
  StartThread(std::move(waiting_.extract(waiting_.begin()).mapped()), lock);
}

// Called and returns with the lock held; creates the thread without it.
void TaskQueue::StartThread(std::unique_ptr<Entry> entry, std::unique_lock<std::mutex>& lock) {
  ++threads_;
  std::size_t stack_bytes = entry->stack_bytes;
  Entry* handed_over = entry.release();
  lock.unlock();
  int start_error = StartDetachedThread(RunOnThread, handed_over, stack_bytes);
  lock.lock();
  if (start_error == 0) return;
  --threads_;
  // No other waiting task would get a thread either, until one of ours ends.
  wakes_ = 0;
  Queue(std::unique_ptr<Entry>(handed_over), start_error);
  Notify();
}

void TaskQueue::Queue(std::unique_ptr<Entry> entry, int start_error) {
  if (stopped_) return;
  entry->start_error = start_error;
  std::uint64_t ticket = entry->ticket;
  waiting_.emplace(ticket, std::move(entry));
}

void TaskQueue::Event() {
  ++events_;
  // A wake left over when none waits would let a later crowd try at once
  // for nothing; every waiting task, and every running one that may come
  // back, may use one.
  wakes_ = std::min(wakes_ + 1, waiting_.size() + threads_);
}

// Serve waits for something to serve, for the last thread's end, or for a
// stop.
void TaskQueue::Notify() {
  if ((!waiting_.empty() && wakes_ > 0) || threads_ == 0 || stopped_) changed_.notify_all();
}

bool TaskQueue::MayGoOn(std::unique_ptr<Entry>& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!stopped_ && (waiting_.empty() || entry->ticket < waiting_.begin()->first)) return true;
  Queue(std::move(entry), 0);
  --threads_;
  Event();
  Notify();
  return false;
}

void TaskQueue::ThreadEnded(std::unique_ptr<Entry> waiting, int start_error, bool freed) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (waiting) Queue(std::move(waiting), start_error);
  --threads_;
  if (freed) Event();
  // Under the lock: once Serve has seen the last thread end, the queue may
  // be gone.
  Notify();
}

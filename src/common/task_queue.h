// Running tasks that start children so that none is lost for want of a
// pipe, a descriptor, a process or a thread while our own children and
// threads hold them: such a shortage passes as they end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

// How a step that ran ended.
enum class StepEnd {
  kDone,  // the task has nothing more to run
  kMore,  // another step follows
};

// A task made of steps that each start at most one child. Between its steps
// a task holds no thread and no child, so that one that must wait holds
// nothing that others need (under a process limit our own threads count).
struct QueuedTask {
  // Runs the next step on the calling thread. Returns 0 with end set, or
  // the errno of a start that failed for want of a local resource (see
  // IsShortOfResources): nothing of the step is left, and it runs again.
  std::function<int(StepEnd& end)> run_step;
  // Ends the task without its remaining steps, for the errno of its last
  // failed start.
  std::function<void(int start_error)> give_up;
  // The task's last action, after its last step or its give-up.
  std::function<void()> finish;
};

// Each task runs on a thread of its own. A task whose thread cannot be
// created, or whose step falls short, waits in a queue ordered by arrival
// (its ticket, kept when it comes back), and holds nothing while it waits.
// The queue is served, oldest first, when one of our children is started or
// reaped or one of our threads ends: each such event lets one more waiting
// task try. Once nothing of ours is running that could free anything (no
// thread of a task is left: every child of a task is reaped by the thread
// that started it), the oldest waiting task is tried kStallTries more times,
// kStallPause apart; if that fails it gives up, and so does every task after
// it that fails one more try, until a start succeeds again.
class TaskQueue {
 public:
  static constexpr int kStallTries = 3;
  static constexpr std::chrono::milliseconds kStallPause{50};

  TaskQueue();
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Starts the task on a thread with a stack of stack_bytes, or queues it
  // behind those already waiting. Returns without waiting.
  void Submit(std::unique_ptr<QueuedTask> task, std::size_t stack_bytes);

  // Serves the waiting tasks until every task submitted has finished or the
  // queue is stopped. One thread serves; it runs give-ups itself.
  void Serve();

  // Something of ours that may have held a resource changed hands: a child
  // was started or reaped.
  void Wake();

  // Drops every waiting task (without its Finish) and starts nothing more;
  // Serve returns. For a run that ends early.
  void Stop();

 private:
  struct Entry;
  static void* RunOnThread(void* arg);
  void StartOldest(std::unique_lock<std::mutex>& lock);
  void StartThread(std::unique_ptr<Entry> entry, std::unique_lock<std::mutex>& lock);
  void Queue(std::unique_ptr<Entry> entry, int start_error);
  void Event();
  void Notify();
  bool MayGoOn(std::unique_ptr<Entry>& entry);
  void ThreadEnded(std::unique_ptr<Entry> waiting, int start_error, bool freed);

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::unique_ptr<Entry>> waiting_;  // by ticket
  std::uint64_t next_ticket_ = 0;
  std::size_t threads_ = 0;  // threads of tasks, from before their creation to their end
  std::size_t wakes_ = 0;    // waiting tasks that may try now
  std::uint64_t events_ = 0;
  bool stopped_ = false;
};

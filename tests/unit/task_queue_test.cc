// The task queue with tasks whose "child" is a slot of a small pool: a step
// that finds no free slot falls short, as a spawn does that finds no
// descriptor or process.
#include "common/task_queue.h"

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using std::chrono::milliseconds;

struct Pool {
  std::mutex mutex;
  std::condition_variable changed;
  int free_slots = 0;
  int in_use = 0;
  int most_in_use = 0;
  std::vector<int> starts;  // task ids, in the order their steps took a slot
  std::vector<int> finished;
  std::vector<int> gave_up;       // task ids
  std::vector<int> start_errors;  // of the give-ups
  std::map<int, int> tries;       // steps run, by task id
  int destroyed = 0;
  bool hold_released = false;
};

struct Script {
  int steps = 1;
  milliseconds hold{0};
  bool wake_on_release = true;  // as the reap of a child does
  bool hold_until_released = false;
};

// One fake task: it takes a slot of the pool for each step, or falls short
// when none is free. Its end of life is counted: the queue must free every
// task it was given.
struct PoolTaskState {
  Pool& pool;
  TaskQueue& queue;
  int id;
  Script script;
  int done_steps = 0;

  ~PoolTaskState() {
    std::lock_guard<std::mutex> lock(pool.mutex);
    ++pool.destroyed;
    pool.changed.notify_all();
  }
};

int RunPoolStep(PoolTaskState& t, StepEnd& end) {
  {
    std::unique_lock<std::mutex> lock(t.pool.mutex);
    ++t.pool.tries[t.id];
    if (t.pool.free_slots == 0) return EMFILE;
    --t.pool.free_slots;
    t.pool.most_in_use = std::max(t.pool.most_in_use, ++t.pool.in_use);
    t.pool.starts.push_back(t.id);
    t.pool.changed.notify_all();
    if (t.script.hold_until_released) t.pool.changed.wait(lock, [&] { return t.pool.hold_released; });
  }
  std::this_thread::sleep_for(t.script.hold);
  {
    std::lock_guard<std::mutex> lock(t.pool.mutex);
    ++t.pool.free_slots;
    --t.pool.in_use;
  }
  if (t.script.wake_on_release) t.queue.Wake();
  end = ++t.done_steps < t.script.steps ? StepEnd::kMore : StepEnd::kDone;
  return 0;
}

std::unique_ptr<QueuedTask> PoolTask(Pool& pool, TaskQueue& queue, int id, Script script) {
  std::shared_ptr<PoolTaskState> t(
      new PoolTaskState{.pool = pool, .queue = queue, .id = id, .script = script});
  return std::make_unique<QueuedTask>(QueuedTask{
      .run_step = [t](StepEnd& end) { return RunPoolStep(*t, end); },
      .give_up =
          [t](int start_error) {
            std::lock_guard<std::mutex> lock(t->pool.mutex);
            t->pool.gave_up.push_back(t->id);
            t->pool.start_errors.push_back(start_error);
          },
      .finish =
          [t] {
            std::lock_guard<std::mutex> lock(t->pool.mutex);
            t->pool.finished.push_back(t->id);
          },
  });
}

constexpr std::size_t kStack = 1 << 20;

void Submit(TaskQueue& queue, Pool& pool, int id, Script script) {
  queue.Submit(PoolTask(pool, queue, id, script), kStack);
}

void WaitUntilStarted(Pool& pool, int id) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  pool.changed.wait(
      lock, [&] { return std::find(pool.starts.begin(), pool.starts.end(), id) != pool.starts.end(); });
}

void ReleaseHold(Pool& pool) {
  std::lock_guard<std::mutex> lock(pool.mutex);
  pool.hold_released = true;
  pool.changed.notify_all();
}

// One slot, and no wake but a thread's end: the waiting tasks get it one at
// a time, in the order they came, however often each found it taken.
TEST(TaskQueue, ServesWaitingTasksInArrivalOrder) {
  TaskQueue queue;
  Pool pool;
  pool.free_slots = 1;
  Submit(queue, pool, 0, {.wake_on_release = false, .hold_until_released = true});
  WaitUntilStarted(pool, 0);
  constexpr int kTasks = 12;
  for (int id = 1; id <= kTasks; ++id) Submit(queue, pool, id, {.wake_on_release = false});
  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(100));
    ReleaseHold(pool);
  });
  queue.Serve();
  release.join();
  std::vector<int> in_order;
  for (int id = 0; id <= kTasks; ++id) in_order.push_back(id);
  EXPECT_EQ(pool.starts, in_order);
  EXPECT_EQ(pool.finished, in_order);
  EXPECT_TRUE(pool.gave_up.empty());
}

// Fewer slots than tasks, each task two steps: every step runs for real,
// never more at once than the pool holds.
TEST(TaskQueue, AShortageThatOurOwnTasksHoldPasses) {
  TaskQueue queue;
  Pool pool;
  pool.free_slots = 3;
  constexpr int kTasks = 40;
  for (int id = 0; id < kTasks; ++id) Submit(queue, pool, id, {.steps = 2, .hold = milliseconds(5)});
  queue.Serve();
  EXPECT_EQ(pool.starts.size(), 2u * kTasks);
  EXPECT_EQ(pool.finished.size(), static_cast<size_t>(kTasks));
  EXPECT_TRUE(pool.gave_up.empty());
  EXPECT_LE(pool.most_in_use, 3);
  EXPECT_EQ(pool.destroyed, kTasks);
}

// Nothing of ours holds anything: the oldest task is tried kStallTries more
// times, kStallPause apart, then gives up with its error; every later one
// gives up after one more try, without the pauses.
TEST(TaskQueue, GivesUpPromptlyWhenNothingOfOursCanFreeAnything) {
  TaskQueue queue;
  Pool pool;
  constexpr int kTasks = 20;
  auto start = std::chrono::steady_clock::now();
  for (int id = 0; id < kTasks; ++id) Submit(queue, pool, id, {});
  queue.Serve();
  auto took = std::chrono::steady_clock::now() - start;
  std::vector<int> in_order;
  for (int id = 0; id < kTasks; ++id) in_order.push_back(id);
  EXPECT_EQ(pool.gave_up, in_order);
  EXPECT_EQ(pool.finished, in_order);
  EXPECT_EQ(pool.start_errors, std::vector<int>(kTasks, EMFILE));
  EXPECT_EQ(pool.tries[0], 1 + TaskQueue::kStallTries);
  // Once on arrival (or not: it came behind a waiting one), once more.
  for (int id = 1; id < kTasks; ++id) EXPECT_LE(pool.tries[id], 2) << id;
  EXPECT_GE(took, TaskQueue::kStallTries * TaskQueue::kStallPause);
  EXPECT_LT(took, milliseconds(1500));
}

// A start of someone else's process may free a slot in a stall: the retry
// finds it, and the queue goes on.
TEST(TaskQueue, ARetryInAStallFindsWhatOthersFreed) {
  TaskQueue queue;
  Pool pool;
  for (int id = 0; id < 3; ++id) Submit(queue, pool, id, {.wake_on_release = false});
  std::thread other([&] {
    std::this_thread::sleep_for(TaskQueue::kStallPause + TaskQueue::kStallPause / 2);
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.free_slots = 1;
  });
  queue.Serve();
  other.join();
  EXPECT_EQ(pool.starts, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(pool.gave_up.empty());
}

// A stop drops the waiting tasks unfinished, starts none of them, and ends
// Serve while a task still runs.
TEST(TaskQueue, AStopDropsTheWaitingTasks) {
  // Outlives the test: the held task's thread still reports its end to it.
  static TaskQueue& queue = *new TaskQueue;
  static Pool& pool = *new Pool;
  pool.free_slots = 1;
  Submit(queue, pool, 0, {.hold_until_released = true});
  WaitUntilStarted(pool, 0);
  for (int id = 1; id <= 5; ++id) Submit(queue, pool, id, {});
  std::thread stop([] {
    std::this_thread::sleep_for(milliseconds(50));
    queue.Stop();
  });
  queue.Serve();
  stop.join();
  EXPECT_EQ(pool.destroyed, 5);
  ReleaseHold(pool);
  {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.changed.wait(lock, [] { return pool.destroyed == 6; });
  }
  EXPECT_EQ(pool.starts, std::vector<int>{0});
  EXPECT_EQ(pool.finished, std::vector<int>{0});
  queue.Submit(PoolTask(pool, queue, 7, Script{}), kStack);
  EXPECT_EQ(pool.starts, std::vector<int>{0});
}

}  // namespace

#include "run/start_tests.h"

#include <malloc.h>

#include <functional>
#include <memory>

#include "common/threads.h"
#include "measure/ping_test.h"
#include "measure/speed_test.h"

namespace {

struct Task {
  WaitGroup& wg;
  std::function<void()> body;
};

void* RunTask(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  task->body();
  WaitGroup& wg = task->wg;
  task.reset();
  wg.Done();  // the very last action: after it, main may end the process
  return nullptr;
}

// glibc gives threads malloc arenas of their own, up to eight per core, each
// reserving 64 MiB of address space: about a gigabyte of virtual memory for
// tasks that allocate a few small strings each. Two arenas serve them as
// well (measured with 2000 tasks at once: the same resident memory, virtual
// size 1474 -> 579 MiB).
bool LimitMallocArenas() { return mallopt(M_ARENA_MAX, 2) == 1; }

void StartTask(WaitGroup& wg, std::function<void()> body) {
  static const bool arenas_limited = LimitMallocArenas();
  (void)arenas_limited;
  wg.Add();
  auto* task = new Task{wg, std::move(body)};
  // Out of threads: the measurement still runs, on this thread, rather than
  // being lost.
  if (!StartDetachedThread(RunTask, task, kTaskStackBytes)) RunTask(task);
}

}  // namespace

void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed,
                const std::string& time) {
  StartTask(wg, [name, speed, time] { RunSpeedTest(name, speed, time); });
  StartTask(wg, [name] { RunPingTest(name); });
}

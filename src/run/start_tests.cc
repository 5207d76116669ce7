#include "run/start_tests.h"

#include <pthread.h>

#include <functional>
#include <memory>

#include "measure/ping_test.h"
#include "measure/speed_test.h"

namespace {

// A task needs little stack: its buffers live on the heap. Keeping stacks
// small lets thousands of tasks run without reserving gigabytes.
// Sanitizers need far more (gcc says so with __SANITIZE_*__, clang only
// through __has_feature).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define NICPROBE_SANITIZED_STACKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(NICPROBE_SANITIZED_STACKS)
constexpr size_t kTaskStackBytes = 4 << 20;
#else
constexpr size_t kTaskStackBytes = 256 << 10;
#endif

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

void StartTask(WaitGroup& wg, std::function<void()> body) {
  wg.Add();
  auto* task = new Task{wg, std::move(body)};
  pthread_attr_t attr;
  bool started = false;
  if (pthread_attr_init(&attr) == 0) {
    pthread_attr_setstacksize(&attr, kTaskStackBytes);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    started = pthread_create(&thread, &attr, RunTask, task) == 0;
    pthread_attr_destroy(&attr);
  }
  // Out of threads: the measurement still runs, on this thread, rather than
  // being lost.
  if (!started) RunTask(task);
}

}  // namespace

void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed,
                const std::string& time) {
  StartTask(wg, [name, speed, time] { RunSpeedTest(name, speed, time); });
  StartTask(wg, [name] { RunPingTest(name); });
}

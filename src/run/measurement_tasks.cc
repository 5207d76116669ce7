#include "run/measurement_tasks.h"

#include <functional>
#include <memory>

#include "common/threads.h"
#include "measure/bandwidth.h"
#include "measure/packet_loss.h"
#include "run/early_end.h"
#include "run/process_setup.h"

namespace {

struct Task {
  WaitGroup& wg;
  std::function<int()> measure;  // returns the errno of a failed report write
};

void* RunTask(void* arg) {
  std::unique_ptr<Task> task(static_cast<Task*>(arg));
  EndRunIfWriteFailed(task->measure());
  WaitGroup& wg = task->wg;
  task.reset();
  wg.Done();  // the very last action: after it, main may end the process
  return nullptr;
}

void StartTask(WaitGroup& wg, std::function<int()> measure) {
  wg.Add();
  auto* task = new Task{wg, std::move(measure)};
  // Out of threads: the measurement still runs, on this thread, rather than
  // being lost.
  if (!StartDetachedThread(RunTask, task, kTaskStackBytes)) RunTask(task);
}

}  // namespace

void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time) {
  StartTask(wg, [name, speed, time] { return RunSpeedTest(name, speed, time); });
  StartTask(wg, [name] { return RunPingTest(name); });
}

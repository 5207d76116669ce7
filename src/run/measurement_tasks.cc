#include "run/measurement_tasks.h"

#include <memory>
#include <utility>

#include "common/report.h"
#include "measure/kind.h"
#include "measure/measurement.h"
#include "run/early_end.h"
#include "run/process_setup.h"
#include "run/run_queue.h"

namespace {

struct Test {
  MeasureRequest request;
  Measurement measurement;
  std::string line{};  // once done or given up
};

int RunTestStep(Test& test, StepEnd& end) {
  StepOutcome outcome;
  // On a start error, end and the stored line stay as they were.
  if (int start_error = RunStep(test.measurement, test.request, outcome); start_error != 0)
    return start_error;
  end = outcome.end;
  test.line = std::move(outcome.line);
  return 0;
}

// The task keeps a reference to wg, which must outlive it. Adding before Submit keeps a task that
// ends at once from counting off first.
void StartTask(WaitGroup& wg, MeasureRequest request, Measurement measurement) {
  wg.Add();
  auto test =
      std::make_shared<Test>(Test{.request = std::move(request), .measurement = std::move(measurement)});
  QueuedTask task{
      .run_step = [test](StepEnd& end) { return RunTestStep(*test, end); },
      .give_up =
          [test](int start_error) { test->line = GiveUpLine(test->measurement, test->request, start_error); },
      .finish =
          [test, &wg] {
            EndRunIfWriteFailed(WriteReport(test->line));
            wg.Done();  // the very last action: after it, main may end the process
          },
  };
  TheTaskQueue().Submit(std::make_unique<QueuedTask>(std::move(task)), kTaskStackBytes);
}

}  // namespace

void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time) {
  for (Measurement& measurement : EveryKind())
    StartTask(wg, {.nic = name, .speed = speed, .time = time}, std::move(measurement));
}

void ServeTests() { TheTaskQueue().Serve(); }

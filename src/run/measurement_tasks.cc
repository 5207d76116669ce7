#include "run/measurement_tasks.h"

#include <memory>
#include <utility>

#include "common/task_queue.h"
#include "measure/bandwidth.h"
#include "measure/packet_loss.h"
#include "run/early_end.h"
#include "run/process_setup.h"

namespace {

class Task : public QueuedTask {
 public:
  Task(WaitGroup& wg, std::unique_ptr<Measurement> measurement)
      : wg_(wg), measurement_(std::move(measurement)) {}

  StepResult RunStep() override { return measurement_->RunStep(); }
  void GiveUp(int error) override { measurement_->GiveUp(error); }
  void Finish() override {
    EndRunIfWriteFailed(measurement_->Report());
    wg_.Done();
  }

 private:
  WaitGroup& wg_;
  std::unique_ptr<Measurement> measurement_;
};

void StartTask(WaitGroup& wg, std::unique_ptr<Measurement> measurement) {
  wg.Add();
  TheTaskQueue().Submit(std::make_unique<Task>(wg, std::move(measurement)), kTaskStackBytes);
}

}  // namespace

void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time) {
  StartTask(wg, std::make_unique<SpeedTest>(name, speed, time));
  StartTask(wg, std::make_unique<PingTest>(name));
}

void ServeTests() { TheTaskQueue().Serve(); }

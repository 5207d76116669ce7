#include "run/measurement_tasks.h"

#include <memory>
#include <utility>

#include "common/task_queue.h"
#include "measure/bandwidth.h"
#include "measure/measurement.h"
#include "measure/packet_loss.h"
#include "run/early_end.h"
#include "run/process_setup.h"

namespace {

void StartTask(WaitGroup& wg, Measurement measurement) {
  wg.Add();
  auto shared = std::make_shared<Measurement>(std::move(measurement));
  QueuedTask task{[shared] { return RunStep(*shared); }, [shared](int error) { GiveUp(*shared, error); },
                  [shared, &wg] {
                    EndRunIfWriteFailed(Report(*shared));
                    wg.Done();  // the very last action: after it, main may end the process
                  }};
  TheTaskQueue().Submit(std::make_unique<QueuedTask>(std::move(task)), kTaskStackBytes);
}

}  // namespace

void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time) {
  StartTask(wg, BandwidthMeasurement(name, speed, time));
  StartTask(wg, PacketLossMeasurement(name));
}

void ServeTests() { TheTaskQueue().Serve(); }

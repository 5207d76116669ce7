#include "measure/measurement.h"

#include <utility>

#include "base/error_text.h"
#include "common/report.h"
#include "measure/bandwidth.h"
#include "measure/packet_loss.h"

Measurement BandwidthMeasurement(std::string nic, std::string speed, std::string time) {
  return {MeasurementKind::kBandwidth, std::move(nic), std::move(speed), std::move(time), std::nullopt, ""};
}

Measurement PacketLossMeasurement(std::string nic) {
  return {MeasurementKind::kPacketLoss, std::move(nic), "", "", std::nullopt, ""};
}

StepResult RunStep(Measurement& measurement) {
  return measurement.kind == MeasurementKind::kBandwidth ? RunBandwidthStep(measurement)
                                                         : RunPacketLossStep(measurement);
}

void GiveUp(Measurement& measurement, int error) {
  measurement.line = measurement.kind == MeasurementKind::kBandwidth
                         ? SpeedFailure(measurement.nic, ErrorText(error))
                         : PingReport(measurement.nic, ErrorText(error));
}

int Report(const Measurement& measurement) { return WriteReport(measurement.line); }

void RunAllSteps(Measurement& measurement) {
  for (;;) {
    StepResult step = RunStep(measurement);
    if (step.end == StepEnd::kDone) return;
    if (step.end == StepEnd::kShort) return GiveUp(measurement, step.error);
  }
}

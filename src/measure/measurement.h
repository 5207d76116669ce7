// A measurement in steps, each starting at most one child, so that one whose
// child cannot be started yet can wait between steps holding no thread.
#pragma once

#include <optional>
#include <string>

#include "common/task_queue.h"

enum class MeasurementKind { kBandwidth, kPacketLoss };

struct Measurement {
  MeasurementKind kind = MeasurementKind::kBandwidth;
  std::string nic;  // never empty
  std::string speed;
  std::string time;
  std::optional<int> field_number;  // packet loss: learnt from the probe
  std::string line;                 // the report line, once done or given up
};

Measurement BandwidthMeasurement(std::string nic, std::string speed, std::string time);
Measurement PacketLossMeasurement(std::string nic);

// Runs the next step on the calling thread. kShort: its child could not be
// started for want of a local resource, and the same step runs next time.
StepResult RunStep(Measurement& measurement);

// Ends the measurement for a start that failed with error: the line says
// why, in the system's words.
void GiveUp(Measurement& measurement, int error);

// Writes the line. Returns 0, or the errno of the failed write.
int Report(const Measurement& measurement);

// Runs every step on the calling thread. A step that falls short gives the
// measurement up at once: a caller that holds its thread cannot wait for
// others to free what it needs (the run's tasks wait in a TaskQueue).
void RunAllSteps(Measurement& measurement);

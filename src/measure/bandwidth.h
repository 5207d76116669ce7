// The bandwidth measurement of one interface through the external tester.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "measure/kind.h"

inline constexpr const char* kTesterPath = "/tmp/speedtest";
// How long the tester runs when no time is given.
inline constexpr int kDefaultDurationSeconds = 30;
// The tester's result is one small object; a tester that prints more than
// this is stopped and its output dropped.
inline constexpr std::size_t kTesterOutputLimit = 256 * 1024;

// One step: the tester's run. Nothing to keep between steps.
struct Bandwidth {};

// The bandwidth measurement's one step: runs the tester bound to the
// interface and comes to its report line.
int RunSpeedTest(Bandwidth& measurement, const MeasureRequest& request, StepOutcome& outcome);

// The operations of a kind (see measure/kind.h).
inline int RunNextStep(Bandwidth& measurement, const MeasureRequest& request, StepOutcome& outcome) {
  return RunSpeedTest(measurement, request, outcome);
}
std::string StartFailureLine(const Bandwidth& measurement, const MeasureRequest& request, int start_error);
// The tester's duration.
std::optional<double> ExpectedSeconds(const Bandwidth& measurement, const MeasureRequest& request);

// The tester's command line for one interface.
std::vector<std::string> TesterCommand(const std::string& nic, const std::string& speed,
                                       const std::string& time);

// The duration the tester runs for, read as the tester reads the DURATION
// it is given (time followed by "s"): a decimal number of seconds, digits
// with at most one point, above zero and at most 1000000;
// kDefaultDurationSeconds when time is empty. Nothing when the tester would
// refuse it: it then ends at once with an error.
std::optional<double> TesterSeconds(const std::string& time);

// How long a tester may run: its duration (kDefaultDurationSeconds when it
// would refuse the one it is given) and a grace period for starting and
// reporting.
std::chrono::milliseconds TesterDeadline(const std::string& time);

// The report line (with its line feed) for a tester's whole output.
std::string SpeedReport(const std::string& nic, const std::string& tester_output);

// The error line for a bandwidth measurement that failed for the reason.
std::string SpeedFailure(const std::string& nic, const std::string& reason);

// Called before any measurement starts when a fetched tester could not be
// put at its path: every bandwidth line then gives the reason, and whatever
// stands at the path (possibly put there by someone else) is never started.
void SetTesterUnusable(const std::string& reason);

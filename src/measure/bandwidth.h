// The bandwidth measurement of one interface through the external tester.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "measure/measurement.h"
#include "measure/speed_info.h"

inline constexpr const char* kTesterPath = "/tmp/speedtest";
// How long the tester runs when no time is given.
inline constexpr int kDefaultDurationSeconds = 30;
// The tester's result is one small object; a tester that prints more than
// this is stopped and its output dropped.
inline constexpr std::size_t kTesterOutputLimit = 256 * 1024;

// The tester's command line for one interface.
std::vector<std::string> TesterCommand(const std::string& nic, const std::string& speed,
                                       const std::string& time);

// How long a tester may run: the duration in time (read as a leading
// decimal number of seconds, kDefaultDurationSeconds when there is none) and
// a grace period for starting and reporting.
std::chrono::milliseconds TesterDeadline(const std::string& time);

// The report line (with its line feed) for a tester's whole output.
std::string SpeedReport(const std::string& nic, const std::string& tester_output);

// The error line for a bandwidth measurement that failed for the reason.
std::string SpeedFailure(const std::string& nic, const std::string& reason);

// The one step of a bandwidth measurement (see measurement.h): the tester's
// run. Given up, its line is the error line with the system's words.
StepResult RunBandwidthStep(Measurement& measurement);

// Runs the tester bound to nic (never empty) and returns the report line, all
// on the calling thread (see RunAllSteps).
std::string BandwidthLine(const std::string& nic, const std::string& speed, const std::string& time);

// Measures on the calling thread and writes the line. Returns 0, or the
// errno of a failed write: what that means for the run is the caller's
// decision.
int RunSpeedTest(const std::string& nic, const std::string& speed, const std::string& time);

// Called before any measurement starts when a fetched tester could not be
// put at its path: every bandwidth line then gives the reason, and whatever
// stands at the path (possibly put there by someone else) is never started.
void SetTesterUnusable(const std::string& reason);

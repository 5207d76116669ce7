// The packet-loss measurement of one interface through ping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/capture_output.h"
#include "measure/measurement.h"

// A probe of 4 echo requests tells the summary's shape, then 30 measure.
inline constexpr int kProbeCount = 4;
inline constexpr int kMeasureCount = 30;
// How long the two runs take on a clean link, at ping's pace of one echo
// request a second, the last of each answered at once.
inline constexpr double kPacketLossSeconds = (kProbeCount - 1) + (kMeasureCount - 1) + 1;

// ping's output is a few KiB; past this it is stopped and its output dropped.
inline constexpr std::size_t kPingOutputLimit = 256 * 1024;

// ping's command line: the target, the interface and the count, each one
// argument of its own.
std::vector<std::string> PingCommand(const std::string& nic, int count);

// How long and how much a ping run of count echo requests may take.
CaptureLimits PingLimits(int count);

struct PingResult {
  std::string capture;  // empty when stopped
  std::string stopped;  // why ping was stopped; empty when it ended by itself
  int short_of = 0;     // the errno when ping could not be started for want of a local resource
};

// One ping run: ping's standard error as it comes, and for each summary
// line on its standard output the loss field and a line feed.
PingResult PingRun(const std::string& nic, int count, int field_number);

// The report line for a measurement capture; always ends with a line feed.
std::string PingReport(const std::string& nic, const std::string& capture);

// The next step of a packet-loss measurement (see measurement.h): the probe,
// which tells the summary's shape, then the measuring run. Given up, its line
// has the system's words in place of ping's output.
StepResult RunPacketLossStep(Measurement& measurement);

// Pings through nic (never empty), first to learn the summary's shape, then
// to measure, and returns the report line, all on the calling thread (see
// RunAllSteps).
std::string PacketLossLine(const std::string& nic);

// Measures on the calling thread and writes the line. Returns 0, or the
// errno of a failed write: what that means for the run is the caller's
// decision.
int RunPingTest(const std::string& nic);

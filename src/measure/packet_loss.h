// The packet-loss measurement of one interface through ping.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/capture_output.h"
#include "measure/kind.h"

// A probe of 4 echo requests tells the summary's shape, then 30 measure.
inline constexpr int kProbeCount = 4;
inline constexpr int kMeasureCount = 30;
// How long the two runs take on a clean link, at ping's pace of one echo
// request a second, the last of each answered at once.
inline constexpr double kPacketLossSeconds = (kProbeCount - 1) + (kMeasureCount - 1) + 1;

// ping's output is a few KiB; past this it is stopped and its output dropped.
inline constexpr std::size_t kPingOutputLimit = 256 * 1024;

// Two steps: the probe, which tells the summary's shape, then the measuring
// run.
struct PacketLoss {
  std::optional<int> field_number;  // learnt from the probe; the measuring run is next
};

// The packet-loss measurement's next step: the probe, then the measuring
// run, which comes to the report line.
int RunPingTest(PacketLoss& measurement, const MeasureRequest& request, StepOutcome& outcome);

// The operations of a kind (see measure/kind.h). Given up, the line has the
// system's words in place of ping's output.
inline int RunNextStep(PacketLoss& measurement, const MeasureRequest& request, StepOutcome& outcome) {
  return RunPingTest(measurement, request, outcome);
}
std::string StartFailureLine(const PacketLoss& measurement, const MeasureRequest& request, int start_error);
// The two runs on a clean link: kPacketLossSeconds.
std::optional<double> ExpectedSeconds(const PacketLoss& measurement, const MeasureRequest& request);

// The host every ping goes to: the build's, unless ChoosePingTarget picked
// another before the first measurement started.
const std::string& PingTarget();

// Picks the ping target from a value given at run time (nullptr: none),
// which must be a host name or an address: letters, digits and ".-:_%",
// at most 253 of them, not beginning with "-" (ping would read an option).
// Anything else keeps the build's target, and the failure says why.
Result<> ChoosePingTarget(const char* value);

// ping's command line: the target, the interface and the count, each one
// argument of its own.
std::vector<std::string> PingCommand(const std::string& nic, int count);

// How long and how much a ping run of count echo requests may take.
CaptureLimits PingLimits(int count);

// One ping run: ping's standard error as it comes, and for each summary
// line on its standard output the loss field and a line feed. Returns 0
// with capture set to that, or to why ping was stopped (its output then
// dropped); or the errno of a start that failed for want of a local
// resource. A ping that cannot be started for another reason captures
// nothing.
int PingRun(const std::string& nic, int count, int field_number, Result<std::string>& capture);

// The report line for a measurement capture; always ends with a line feed.
std::string PingReport(const std::string& nic, const std::string& capture);

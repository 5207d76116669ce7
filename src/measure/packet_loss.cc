#include "measure/packet_loss.h"

#include <utility>

#include "build_config.h"
#include "common/capture_output.h"
#include "measure/ping_summary.h"
#include "measure/stopped_reason.h"

namespace {

constexpr int kFirstFormField = 6;
// After its last echo request, iputils' ping waits up to this long for late
// replies (a dead link's 30-echo run takes about 40 s), and a little more
// is allowed for starting and printing.
constexpr int kLateReplySeconds = 10;
constexpr int kGraceSeconds = 5;

}  // namespace

std::vector<std::string> PingCommand(const std::string& nic, int count) {
  return {"ping", NICPROBE_PING_TARGET, "-I", nic, "-c", std::to_string(count)};
}

CaptureLimits PingLimits(int count) {
  return {kPingOutputLimit, std::chrono::seconds(count + kLateReplySeconds + kGraceSeconds)};
}

PingResult PingRun(const std::string& nic, int count, int field_number) {
  PingResult result;
  PingOutputFilter filter{field_number, result.capture, {}};
  CaptureLimits limits = PingLimits(count);
  RunEnd end = RunWithSplitOutput(
      PingCommand(nic, count), [&](std::string_view chunk) { filter.Feed(chunk); },
      [&](std::string_view chunk) { result.capture.append(chunk); }, limits);
  filter.Finish();
  if (end.end == CaptureEnd::kShortOfResources) result.short_of = end.start_error;
  result.stopped = StoppedReason("ping", end.end, limits);
  if (!result.stopped.empty()) result.capture.clear();
  return result;
}

std::string PingReport(const std::string& nic, const std::string& capture) {
  std::string line = "网卡" + nic + "丢包率为" + capture;
  // An empty or unterminated capture would let the next report line run
  // into this one.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

PingTest::PingTest(std::string nic) : nic_(std::move(nic)) {}

StepResult PingTest::RunStep() {
  if (!field_number_) {
    PingResult probe = PingRun(nic_, kProbeCount, kFirstFormField);
    if (probe.short_of != 0) return {StepEnd::kShort, probe.short_of};
    // A probe that had to be stopped says all there is to say about the link.
    if (!probe.stopped.empty()) {
      line_ = PingReport(nic_, probe.stopped);
      return {};
    }
    field_number_ = LossFieldNumber(probe.capture);
    return {StepEnd::kMore};
  }
  PingResult measured = PingRun(nic_, kMeasureCount, *field_number_);
  if (measured.short_of != 0) return {StepEnd::kShort, measured.short_of};
  line_ = PingReport(nic_, measured.stopped.empty() ? measured.capture : measured.stopped);
  return {};
}

void PingTest::GiveUp(int error) { line_ = PingReport(nic_, ErrorText(error)); }

std::string PacketLossLine(const std::string& nic) {
  PingTest test(nic);
  RunAllSteps(test);
  return test.Line();
}

int RunPingTest(const std::string& nic) {
  PingTest test(nic);
  RunAllSteps(test);
  return test.Report();
}

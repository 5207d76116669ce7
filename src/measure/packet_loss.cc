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

StepResult RunPacketLossStep(Measurement& m) {
  if (!m.field_number) {
    PingResult probe = PingRun(m.nic, kProbeCount, kFirstFormField);
    if (probe.short_of != 0) return {StepEnd::kShort, probe.short_of};
    // A probe that had to be stopped says all there is to say about the link.
    if (!probe.stopped.empty()) {
      m.line = PingReport(m.nic, probe.stopped);
      return {};
    }
    m.field_number = LossFieldNumber(probe.capture);
    return {StepEnd::kMore};
  }
  PingResult measured = PingRun(m.nic, kMeasureCount, *m.field_number);
  if (measured.short_of != 0) return {StepEnd::kShort, measured.short_of};
  m.line = PingReport(m.nic, measured.stopped.empty() ? measured.capture : measured.stopped);
  return {};
}

std::string PacketLossLine(const std::string& nic) {
  Measurement m = PacketLossMeasurement(nic);
  RunAllSteps(m);
  return m.line;
}

int RunPingTest(const std::string& nic) {
  Measurement m = PacketLossMeasurement(nic);
  RunAllSteps(m);
  return Report(m);
}

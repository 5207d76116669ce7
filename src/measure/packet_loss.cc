#include "measure/packet_loss.h"

#include <utility>

#include "base/error_text.h"
#include "build_config.h"
#include "measure/ping_summary.h"
#include "measure/stopped_reason.h"

namespace {

constexpr int kFirstFormField = 6;
// After its last echo request, iputils' ping waits up to this long for late
// replies (a dead link's 30-echo run takes about 40 s), and a little more
// is allowed for starting and printing.
constexpr int kLateReplySeconds = 10;
constexpr int kGraceSeconds = 5;

// Set before the first measurement starts and only read afterwards.
std::string& ping_target = *new std::string(NICPROBE_PING_TARGET);

constexpr std::size_t kMaxHostLength = 253;

bool LooksLikeHost(const std::string& value) {
  if (value.empty() || value.size() > kMaxHostLength || value[0] == '-') return false;
  for (char c : value) {
    bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit && c != '.' && c != '-' && c != ':' && c != '_' && c != '%') return false;
  }
  return true;
}

}  // namespace

const std::string& PingTarget() { return ping_target; }

Result<> ChoosePingTarget(const char* value) {
  if (value == nullptr) return Done{};
  if (!LooksLikeHost(value))
    return Failure{std::string("NICPROBE_PING_TARGET is not a host name or an address; pinging ") +
                   NICPROBE_PING_TARGET + " instead"};
  ping_target = value;
  return Done{};
}

std::vector<std::string> PingCommand(const std::string& nic, int count) {
  return {"ping", ping_target, "-I", nic, "-c", std::to_string(count)};
}

CaptureLimits PingLimits(int count) {
  return {.max_bytes = kPingOutputLimit,
          .deadline = std::chrono::seconds(count + kLateReplySeconds + kGraceSeconds)};
}

int PingRun(const std::string& nic, int count, int field_number, Result<std::string>& capture) {
  std::string captured;
  PingOutputFilter filter{.field_number = field_number, .capture = captured};
  CaptureLimits limits = PingLimits(count);
  CaptureEnd end = CaptureEnd::kFinished;
  int start_error = RunWithSplitOutput(
      PingCommand(nic, count), [&](std::string_view chunk) { filter.Feed(chunk); },
      [&](std::string_view chunk) { captured.append(chunk); }, limits, end);
  if (IsShortOfResources(start_error)) return start_error;
  filter.Finish();
  if (end != CaptureEnd::kFinished) {
    capture = Failure{StoppedReason("ping", end, limits)};
  } else {
    capture = std::move(captured);
  }
  return 0;
}

std::string PingReport(const std::string& nic, const std::string& capture) {
  std::string line = "网卡" + nic + "丢包率为" + capture;
  // An empty or unterminated capture would let the next report line run
  // into this one.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

int RunPingTest(PacketLoss& m, const MeasureRequest& request, StepOutcome& outcome) {
  Result<std::string> capture = std::string();
  if (!m.field_number) {
    int start_error = PingRun(request.nic, kProbeCount, kFirstFormField, capture);
    if (start_error != 0) return start_error;
    // A probe that had to be stopped says all there is to say about the link.
    if (!capture) {
      outcome = {.end = StepEnd::kDone, .line = PingReport(request.nic, capture.error())};
      return 0;
    }
    m.field_number = LossFieldNumber(capture.value());
    outcome = {.end = StepEnd::kMore};
    return 0;
  }
  int start_error = PingRun(request.nic, kMeasureCount, *m.field_number, capture);
  if (start_error != 0) return start_error;
  outcome = {.end = StepEnd::kDone,
             .line = PingReport(request.nic, capture ? capture.value() : capture.error())};
  return 0;
}

std::string StartFailureLine(const PacketLoss&, const MeasureRequest& request, int start_error) {
  return PingReport(request.nic, ErrorText(start_error));
}

std::optional<double> ExpectedSeconds(const PacketLoss&, const MeasureRequest&) { return kPacketLossSeconds; }

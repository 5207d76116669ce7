#include "measure/bandwidth.h"

#include <cstdio>

#include "base/error_text.h"
#include "base/result.h"
#include "base/tester_contract.h"
#include "base/tester_numbers.h"
#include "common/capture_output.h"
#include "measure/speed_info.h"
#include "measure/stopped_reason.h"

namespace {

// Set before the first measurement starts and only read afterwards.
std::string tester_unusable_reason;

// A tester that outlives its duration by this much is stopped.
constexpr double kTesterGraceSeconds = 10;
// The longest DURATION the tester accepts.

// Megabits with exactly two decimals; printf rounds the exact binary value
// to nearest, an exact tie to the even digit.
std::string FormatMbps(double bits_per_second) {
  double mbps = bits_per_second / 1000000;
  int size = std::snprintf(nullptr, 0, "%.2f", mbps);
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f", mbps);
  return out;
}

}  // namespace

std::vector<std::string> TesterCommand(const std::string& nic, const std::string& speed,
                                       const std::string& time) {
  return {kTesterPath,  "tx",
          "--quiet",    "--json",
          "--stat",     "-1",
          "--bind_nic", nic,
          speed + "Mb", (time.empty() ? std::to_string(kDefaultDurationSeconds) : time) + "s"};
}

std::optional<double> TesterSeconds(const std::string& time) {
  if (time.empty()) return kDefaultDurationSeconds;
  // The tester is handed time + "s" and reads it by these very rules.
  std::optional<double> seconds = ParseDecimalWithUnit(time + "s", "s");
  if (!seconds || *seconds <= 0 || *seconds > kMaxDurationSeconds) return std::nullopt;
  return seconds;
}

std::chrono::milliseconds TesterDeadline(const std::string& time) {
  double seconds = TesterSeconds(time).value_or(kDefaultDurationSeconds);
  return std::chrono::milliseconds(static_cast<long long>((seconds + kTesterGraceSeconds) * 1000));
}

std::string SpeedReport(const std::string& nic, const std::string& tester_output) {
  Result<SpeedInfo> info = DecodeSpeedInfo(tester_output);
  if (!info) return SpeedFailure(nic, info.error());
  if (info->Message == tester_contract::kRunNormally)
    return "网卡" + nic + "测速结果:" + FormatMbps(info->SendNicBitps) + "Mbps\n";
  return SpeedFailure(nic, info->Message);
}

std::string SpeedFailure(const std::string& nic, const std::string& reason) {
  return "网卡" + nic + "测速异常,错误原因:" + reason + "\n";
}

int RunSpeedTest(Bandwidth&, const MeasureRequest& request, StepOutcome& outcome) {
  if (!tester_unusable_reason.empty()) {
    outcome = {.end = StepEnd::kDone, .line = SpeedFailure(request.nic, tester_unusable_reason)};
    return 0;
  }
  CaptureLimits limits{.max_bytes = kTesterOutputLimit, .deadline = TesterDeadline(request.time)};
  Capture capture;
  int start_error = CaptureBounded(TesterCommand(request.nic, request.speed, request.time), limits, capture);
  if (IsShortOfResources(start_error)) return start_error;
  // A tester that could not be started for another reason printed nothing,
  // and its line says so.
  outcome = {.end = StepEnd::kDone,
             .line = capture.end == CaptureEnd::kFinished
                         ? SpeedReport(request.nic, capture.output)
                         : SpeedFailure(request.nic, StoppedReason("the tester", capture.end, limits))};
  return 0;
}

std::string StartFailureLine(const Bandwidth&, const MeasureRequest& request, int start_error) {
  return SpeedFailure(request.nic, ErrorText(start_error));
}

std::optional<double> ExpectedSeconds(const Bandwidth&, const MeasureRequest& request) {
  return TesterSeconds(request.time);
}

void SetTesterUnusable(const std::string& reason) { tester_unusable_reason = reason; }

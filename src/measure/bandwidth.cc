#include "measure/bandwidth.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include "common/capture_output.h"
#include "base/tester_contract.h"
#include "measure/stopped_reason.h"

namespace {

// Set before the first measurement starts and only read afterwards.
std::string tester_unusable_reason;

// A tester that outlives its duration by this much is stopped.
constexpr double kTesterGraceSeconds = 10;

// The duration the tester is given, as far as it can be read: "60" and "60s"
// are 60, "2.5s" is 2.5; nothing when the text does not begin with a number.
std::optional<double> LeadingSeconds(const std::string& time) {
  constexpr double kLongest = 1e7;  // far beyond any real run; keeps the sum finite
  double seconds = 0;
  size_t i = 0;
  for (; i < time.size() && time[i] >= '0' && time[i] <= '9'; ++i)
    seconds = std::min(seconds * 10 + (time[i] - '0'), kLongest);
  bool whole_digits = i > 0;
  double scale = 0.1;
  if (i < time.size() && time[i] == '.') {
    for (++i; i < time.size() && time[i] >= '0' && time[i] <= '9'; ++i, scale /= 10)
      seconds += (time[i] - '0') * scale;
  }
  if (!whole_digits && scale == 0.1) return std::nullopt;
  return seconds;
}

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

std::chrono::milliseconds TesterDeadline(const std::string& time) {
  double seconds = LeadingSeconds(time).value_or(kDefaultDurationSeconds);
  return std::chrono::milliseconds(static_cast<long long>((seconds + kTesterGraceSeconds) * 1000));
}

std::string SpeedReport(const std::string& nic, const std::string& tester_output) {
  SpeedInfo info;
  SpeedInfoDecoding decoded = DecodeSpeedInfo(tester_output, info);
  if (!decoded.ok) return SpeedFailure(nic, decoded.error);
  if (info.Message == tester_contract::kRunNormally)
    return "网卡" + nic + "测速结果:" + FormatMbps(info.SendNicBitps) + "Mbps\n";
  return SpeedFailure(nic, info.Message);
}

std::string SpeedFailure(const std::string& nic, const std::string& reason) {
  return "网卡" + nic + "测速异常,错误原因:" + reason + "\n";
}

StepResult RunBandwidthStep(Measurement& m) {
  if (!tester_unusable_reason.empty()) {
    m.line = SpeedFailure(m.nic, tester_unusable_reason);
    return {};
  }
  CaptureLimits limits{kTesterOutputLimit, TesterDeadline(m.time)};
  Capture capture = CaptureBounded(TesterCommand(m.nic, m.speed, m.time), limits);
  if (capture.end == CaptureEnd::kShortOfResources) return {StepEnd::kShort, capture.start_error};
  std::string stopped = StoppedReason("the tester", capture.end, limits);
  m.line = stopped.empty() ? SpeedReport(m.nic, capture.output) : SpeedFailure(m.nic, stopped);
  return {};
}

std::string BandwidthLine(const std::string& nic, const std::string& speed, const std::string& time) {
  Measurement m = BandwidthMeasurement(nic, speed, time);
  RunAllSteps(m);
  return m.line;
}

int RunSpeedTest(const std::string& nic, const std::string& speed, const std::string& time) {
  Measurement m = BandwidthMeasurement(nic, speed, time);
  RunAllSteps(m);
  return Report(m);
}

void SetTesterUnusable(const std::string& reason) { tester_unusable_reason = reason; }

/*
 * Runs the bandwidth tester on one network card and turns its captured JSON output into one report
 * line, holding either the measured rate or the reason there is none.
 */
#include "measure/speed_test.h"

#include <cstdio>

#include "common/capture_output.h"
#include "common/report.h"

namespace {

// Megabits with exactly two decimals; printf rounds the exact binary value
// to nearest, an exact tie to the even digit.
std::string FormatMbps(double bits_per_second) {
  double mbps = bits_per_second / 1000000;
  // This first call only measures: 2500000 bits per second prints as "2.50", so size is 4. The
  // terminating null is not counted, hence the + 1 below.
  int size = std::snprintf(nullptr, 0, "%.2f", mbps);
  std::string out(static_cast<size_t>(size), '\0');
  std::snprintf(out.data(), out.size() + 1, "%.2f", mbps);
  return out;
}

}  // namespace

std::vector<std::string> SpeedTestCommand(const std::string& nic, const std::string& speed,
                                          const std::string& time) {
  // Units are added here, so callers pass bare numbers: speed "100" with an empty time ends the
  // command in "100Mb" "30s".
  return {kTesterPath, "tx",        "--quiet", "--json",
          "--stat",    "-1",        "--bind_nic", nic,
          speed + "Mb", (time.empty() ? std::string("30") : time) + "s"};
}

std::string SpeedReport(const std::string& nic, const std::string& tester_output) {
  SpeedInfo info;
  SpeedInfoDecoding decoded = DecodeSpeedInfo(tester_output, info);
  if (!decoded.ok) return "网卡" + nic + "测速异常,错误原因:" + decoded.error + "\n";
  // Success rests on this exact text, not on Code; any other message, even an empty one, is
  // reported as the reason.
  if (info.Message == "run normally")
    return "网卡" + nic + "测速结果:" + FormatMbps(info.SendNicBitps) + "Mbps\n";
  return "网卡" + nic + "测速异常,错误原因:" + info.Message + "\n";
}

void RunSpeedTest(const std::string& nic, const std::string& speed, const std::string& time) {
  if (nic.empty()) return;
  std::string output = CaptureOutput(SpeedTestCommand(nic, speed, time));
  WriteReport(SpeedReport(nic, output));
}

/*
 * Measures packet loss in two ping runs: the filtered output of a 4-request probe decides the
 * fallback field number, which the 30-request run then uses for the report line.
 */
#include "measure/ping_test.h"

#include "build_config.h"
#include "common/capture_output.h"
#include "common/report.h"
#include "measure/ping_summary.h"

namespace {

constexpr int kProbeCount = 4;
constexpr int kMeasureCount = 30;
constexpr int kFirstFormField = 6;

}  // namespace

std::vector<std::string> PingCommand(const std::string& nic, int count) {
  return {"ping", NICPROBE_PING_TARGET, "-I", nic, "-c", std::to_string(count)};
}

std::string PingRun(const std::string& nic, int count, int field_number) {
  std::string capture;
  // The filter refers to capture itself, and the second callback appends to the same string, so
  // loss fields and the other stream's text end up in order of arrival.
  PingOutputFilter filter{field_number, capture, {}};
  RunWithSplitOutput(
      PingCommand(nic, count), [&](std::string_view chunk) { filter.Feed(chunk); },
      [&](std::string_view chunk) { capture.append(chunk); });
  filter.Finish();
  return capture;
}

std::string PingReport(const std::string& nic, const std::string& capture) {
  std::string line = "网卡" + nic + "丢包率为" + capture;
  // An empty or unterminated capture would let the next report line run
  // into this one.
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void RunPingTest(const std::string& nic) {
  if (nic.empty()) return;
  int field_number = LossFieldNumber(PingRun(nic, kProbeCount, kFirstFormField));
  WriteReport(PingReport(nic, PingRun(nic, kMeasureCount, field_number)));
}

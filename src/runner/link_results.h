// What became of each link: nicprobe's printed figure, and where the
// tester's figure came from (its copy of the result, NICPROBE_RESULT_DIR).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runner/link_plan.h"

// The tester's result as it kept it for us.
struct KeptResult {
  int code = -1;
  std::string message{};
  double send_bitps = 0;
  std::string method{};      // "sink" or "interface"
  std::string sink_state{};  // "answered", "no answer", ...
  std::optional<double> sink_loss_share{};
  std::optional<double> own_loss_share{};  // the link's own, once the tester's rate settled
};

struct LinkOutcome {
  PlannedLink link{};
  std::optional<double> printed_mbps{};  // from "网卡NAME测速结果:X Mbps"
  std::string printed_failure{};         // from "网卡NAME测速异常,错误原因:WHY"
  std::optional<KeptResult> kept{};
  std::optional<KeptResult> alone{};  // the retest, when there was one
};

// Reads nicprobe's bandwidth line into the outcome of the link it names;
// any other line changes nothing.
void ReadPrintedLine(const std::string& line, std::map<std::string, LinkOutcome>& outcomes);

// Every result file in dir (NIC.PID.json), by interface; each file is
// removed once read. Files that cannot be read or parsed are skipped.
std::map<std::string, KeptResult> TakeKeptResults(const std::string& dir);

// Whether the printed figure fell below 90% of the commitment.
bool PrintedShort(const LinkOutcome& outcome);

// Whether the figure is the far end's.
bool FromFarEnd(const KeptResult& kept);

// The journal's line for a link, without the line feed, and how loud it is
// (syslog priority: 6 info, 4 warning, 3 error).
struct JournalLine {
  int priority = 6;
  std::string text{};
};
JournalLine DescribeOutcome(const LinkOutcome& outcome);
std::optional<JournalLine> DescribeRetest(const LinkOutcome& outcome);

// The Prometheus text exposition of the outcomes, for node_exporter's
// textfile collector.
std::string TextfileMetrics(const std::vector<LinkOutcome>& outcomes, double run_started_unix_seconds);

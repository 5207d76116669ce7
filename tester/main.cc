// nicprobe-tester: sends UDP traffic out of one interface at a committed
// rate and reports, as one JSON object, the rate the interface's own
// transmit counter rose by.

#include <net/if.h>

#include <csignal>
#include <exception>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/label_text.h"
#include "base/udp_address.h"
#include "link_labels.h"
#include "nic_counter.h"
#include "nic_info.h"
#include "pacer.h"
#include "result_file.h"
#include "result_json.h"
#include "send_socket.h"
#include "tester_args.h"
#include "tester_result.h"

#ifndef NICPROBE_SINK
#define NICPROBE_SINK "198.19.255.1:9"
#endif

#ifndef NICPROBE_SINK_REPORTS
#define NICPROBE_SINK_REPORTS "auto"
#endif

namespace {

// Whether this build asks the sink by default (CMake's NICPROBE_SINK_REPORTS,
// checked when configuring).
SinkReports BuildSinkReports() {
  return ParseSinkReports(NICPROBE_SINK_REPORTS).value_or(SinkReports::kAuto);
}

volatile sig_atomic_t stop_requested = 0;

void RequestStop(int) { stop_requested = 1; }

void InstallSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = RequestStop;
  sigemptyset(&action.sa_mask);
  // No SA_RESTART: sleeps and polls must return so the loop can stop.
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

// Where the sink's address came from, for a message about it.
std::string SinkSource(const TesterArgs& args, bool from_environment) {
  if (args.sink_given) return "--to";
  return from_environment ? "NICPROBE_SINK" : "the built-in default";
}

std::string Joined(const std::vector<std::string>& words) {
  std::string joined;
  for (const std::string& word : words) joined += (joined.empty() ? "" : "; ") + word;
  return joined;
}

TesterResult RunTester(const std::vector<std::string>& argv, std::string& nic_name, std::string& warning) {
  // The sink: --to, else NICPROBE_SINK, else the build's default.
  std::optional<std::string> sink_from_environment = FromEnvironment("NICPROBE_SINK");
  ParsedArgs parsed =
      ParseTesterArgs(argv, sink_from_environment.value_or(NICPROBE_SINK), BuildSinkReports());
  if (!parsed.error.empty()) return FailedRun(kBadArguments, parsed.error);
  const TesterArgs& args = parsed.args;
  nic_name = args.nic;

  std::optional<UdpAddress> sink = ParseUdpAddress(args.sink, kSinkRules);
  if (!sink) {
    return FailedRun(kBadArguments, "malformed sink \"" + CleanLabel(args.sink, 64) + "\" from " +
                                        SinkSource(args, sink_from_environment.has_value()) +
                                        ": expected ADDR[:PORT], such as 198.19.255.1:9");
  }

  Result<NicInfo> nic = LookUpNic(args.nic);
  if (!nic) return FailedRun(nic.failure());
  if (!(nic->flags & IFF_UP)) {
    return FailedRun(kInterfaceDown, "interface \"" + args.nic + "\" is down");
  }
  if (!(nic->flags & IFF_RUNNING)) {
    return FailedRun(kInterfaceDown,
                     "interface \"" + args.nic + "\" is up but its link is not running (no carrier)");
  }

  NicCounter counter;
  if (int error = OpenNicCounter(counter, nic->index); error != 0)
    return FailedRun(kSystemError, "cannot open a netlink socket: " + ErrorText(error));

  SendSocket sock;
  if (Result<> opened = OpenSendSocket(sock, args.nic, *sink, nic->mtu); !opened) {
    CloseNicCounter(counter);
    return FailedRun(opened.failure());
  }

  sock.session_id = NewSessionId();
  FarEnd far;
  far.mode = args.sink_reports;
  far.sink = FormatUdpAddress(*sink);
  LinkIdentity identity;
  if (far.mode != SinkReports::kOff) {
    identity = GatherLinkIdentity(args, TesterBoxIdPlaces());
    far.labels = identity.labels;
    if (identity.key) far.key = &*identity.key;
    warning = CleanLabel(Joined(identity.warnings), 1024);
  }
  PacePlan plan;
  plan.nic = args.nic;
  plan.sink = FormatUdpAddress(*sink);
  plan.rate_bitps = args.rate_bitps;
  plan.duration_seconds = args.duration_seconds;
  plan.link_header_bytes = LinkHeaderBytes(*nic);
  plan.stop_requested = &stop_requested;
  plan.far_end = &far;
  TesterResult result = RunPacedSend(sock, counter, plan);
  CloseSendSocket(sock);
  CloseNicCounter(counter);
  return result;
}

// The copy goes first, so that a failure to write it can still be told in
// the printed result.
void KeepResultFile(TesterResult& result, const std::string& nic) {
  std::optional<std::string> dir = FromEnvironment("NICPROBE_RESULT_DIR");
  if (!dir) return;
  Result<> kept = WriteResultFile(*dir, nic, FormatResult(result));
  if (kept) return;
  std::string note = "result not kept: " + kept.error();
  result.warning = CleanLabel(result.warning.empty() ? note : result.warning + "; " + note, 1024);
}

}  // namespace

int main(int argc, char** argv) {
  InstallSignalHandlers();
  TesterResult result;
  std::string nic;
  std::string warning;
  try {
    result = RunTester(std::vector<std::string>(argv, argv + argc), nic, warning);
    result.warning = warning;
  } catch (const std::exception& e) {
    result = FailedRun(kSystemError, std::string("internal error: ") + e.what());
  }
  KeepResultFile(result, nic);
  WriteResult(result);
  return result.Code == kRunNormally ? 0 : 1;
}

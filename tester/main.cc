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
#include "sink_name.h"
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

struct SinkChoice {
  std::vector<UdpAddress> addresses{};  // to try in order
  std::string unresolved{};             // why a name gave none; addresses then holds the build's default
};

// The sink's addresses: the one written, or those its name resolves to.
Result<SinkChoice> SinkCandidates(const TesterArgs& args, bool from_environment) {
  if (std::optional<UdpAddress> address = ParseUdpAddress(args.sink, kSinkRules))
    return SinkChoice{.addresses = {*address}};
  std::optional<SinkName> name = ParseSinkName(args.sink);
  if (!name) {
    return Failure{"malformed sink \"" + CleanLabel(args.sink, 64) + "\" from " +
                       SinkSource(args, from_environment) +
                       ": expected ADDR[:PORT] or NAME[:PORT], such as 198.19.255.1:9 or sink.example.net:9",
                   kBadArguments};
  }
  Result<std::vector<UdpAddress>> resolved = ResolveSinkName(*name, kResolveLimit);
  if (resolved) return SinkChoice{.addresses = *resolved};
  // Traffic still needs somewhere to go: the build's default, which a
  // router's upstream drops.
  std::optional<UdpAddress> fallback = ParseUdpAddress(NICPROBE_SINK, kSinkRules);
  if (!fallback) return Failure{resolved.error(), kNoRouteToSink};
  return SinkChoice{.addresses = {*fallback}, .unresolved = resolved.error()};
}

// How long each of several addresses is given to answer before the next.
constexpr std::chrono::milliseconds kAnswerWait{700};

// The first address whose socket opens and whose sink answers; failing
// that, the first that opens (the run then reads as a sink that never
// answered), or the last failure.
Result<UdpAddress> OpenToFirstAnswering(SendSocket& sock, const std::string& nic,
                                        const std::vector<UdpAddress>& addresses, int mtu, SinkReports mode) {
  std::optional<UdpAddress> first_open;
  Failure last{"no address for the sink", kNoRouteToSink};
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    Result<> opened = OpenSendSocket(sock, nic, addresses[i], mtu);
    if (!opened) {
      last = opened.failure();
      continue;
    }
    bool last_one = i + 1 == addresses.size();
    if (last_one && !first_open) return addresses[i];
    if (mode == SinkReports::kOff && !first_open) return addresses[i];
    if (SinkAnswers(sock, kAnswerWait)) return addresses[i];
    if (!first_open) first_open = addresses[i];
    CloseSendSocket(sock);
  }
  if (!first_open) return last;
  if (Result<> reopened = OpenSendSocket(sock, nic, *first_open, mtu); !reopened) return reopened.failure();
  return *first_open;
}

TesterResult RunTester(const std::vector<std::string>& argv, std::string& nic_name, std::string& warning) {
  // The sink: --to, else NICPROBE_SINK, else the build's default.
  std::optional<std::string> sink_from_environment = FromEnvironment("NICPROBE_SINK");
  ParsedArgs parsed =
      ParseTesterArgs(argv, sink_from_environment.value_or(NICPROBE_SINK), BuildSinkReports());
  if (!parsed.error.empty()) return FailedRun(kBadArguments, parsed.error);
  const TesterArgs& args = parsed.args;
  nic_name = args.nic;

  Result<SinkChoice> candidates = SinkCandidates(args, sink_from_environment.has_value());
  if (!candidates) return FailedRun(candidates.failure());
  SinkReports mode = args.sink_reports;
  std::string unresolved_warning;
  if (!candidates->unresolved.empty()) {
    if (mode == SinkReports::kRequired) return FailedRun(kNoRouteToSink, candidates->unresolved);
    // Under auto the run goes on, measured by the interface counter alone.
    unresolved_warning = candidates->unresolved + "; the far end was not asked";
    mode = SinkReports::kOff;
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
  Result<UdpAddress> sink = OpenToFirstAnswering(sock, args.nic, candidates->addresses, nic->mtu, mode);
  if (!sink) {
    CloseNicCounter(counter);
    return FailedRun(sink.failure());
  }

  sock.session_id = NewSessionId();
  FarEnd far;
  far.mode = mode;
  far.sink = FormatUdpAddress(*sink);
  LinkIdentity identity;
  if (far.mode != SinkReports::kOff) {
    identity = GatherLinkIdentity(args, TesterBoxIdPlaces());
    far.labels = identity.labels;
    if (identity.key) far.key = &*identity.key;
    warning = CleanLabel(Joined(identity.warnings), 1024);
  }
  if (!unresolved_warning.empty()) warning = CleanLabel(unresolved_warning, 1024);
  PacePlan plan;
  plan.nic = args.nic;
  plan.sink = FormatUdpAddress(*sink);
  plan.rate_bitps = args.rate_bitps;
  plan.duration_seconds = args.duration_seconds;
  plan.link_header_bytes = LinkHeaderBytes(*nic);
  plan.stop_requested = &stop_requested;
  plan.far_end = &far;
  TesterResult result = RunPacedSend(sock, counter, plan);
  if (!unresolved_warning.empty() && result.provenance) result.provenance->sink = "unresolved";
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

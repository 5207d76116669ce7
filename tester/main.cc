// nicprobe-tester: sends UDP traffic out of one interface at a committed
// rate and reports, as one JSON object, the rate the interface's own
// transmit counter rose by.

#include <net/if.h>

#include <cmath>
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
#include "stamp_probe.h"
#include "tester_args.h"
#include "tester_result.h"

#ifndef NICPROBE_SINK
// Used only when the build defines no sink of its own; --to and then the NICPROBE_SINK variable
// take precedence over it.
#define NICPROBE_SINK "198.19.255.1:9"
#endif

#ifndef NICPROBE_SINK_REPORTS
#define NICPROBE_SINK_REPORTS "auto"
#endif

namespace {

// Whether this build asks the sink by default (CMake's NICPROBE_SINK_REPORTS,
// checked when configuring).
SinkReports BuildSinkReports() {
  // Text that ParseSinkReports rejects counts as kAuto.
  return ParseSinkReports(NICPROBE_SINK_REPORTS).value_or(SinkReports::kAuto);
}

// Written by the signal handler and read through PacePlan's pointer. volatile keeps a loop that
// polls it from reusing an old value, and sig_atomic_t makes each access a single step.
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
  // Writing to a pipe whose reader has gone then fails with EPIPE instead of killing the process.
  signal(SIGPIPE, SIG_IGN);
}

// Where the sink's address came from, for a message about it.
std::string SinkSource(const TesterArgs& args, bool from_environment) {
  // Tested in order of precedence: --to wins even when the variable is set too.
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

// The reflector the probes go to: --stamp, else NICPROBE_STAMP, else the
// sink's address on STAMP's port; none for "off".
Result<std::optional<UdpAddress>> ChooseReflector(const TesterArgs& args, const UdpAddress& sink) {
  std::optional<std::string> from_environment = FromEnvironment("NICPROBE_STAMP");
  std::string named = args.stamp_given ? args.stamp : from_environment.value_or("");
  if (named == "off") return std::optional<UdpAddress>();
  if (named.empty()) {
    UdpAddress reflector = sink;
    std::uint16_t port = htons(862);
    if (reflector.any.sa_family == AF_INET6) {
      reflector.v6.sin6_port = port;
    } else {
      reflector.v4.sin_port = port;
    }
    return std::optional<UdpAddress>(reflector);
  }
  std::optional<UdpAddress> reflector = ParseUdpAddress(named, kReflectorRules);
  if (!reflector) {
    return Failure{"malformed STAMP reflector \"" + CleanLabel(named, 64) + "\" from " +
                       (args.stamp_given ? "--stamp" : "NICPROBE_STAMP") + ": expected ADDR[:PORT] or off",
                   kBadArguments};
  }
  return reflector;
}

// The idle part: probes only, while the sink is asked and the session
// registered, so that the idle round trips see an empty queue.
void StayIdle(SendSocket& sock, FarEnd& far, Nanos until, const volatile sig_atomic_t* stop) {
  while (!*stop) {
    Nanos now = Now();
    if (now >= until) return;
    if (far.mode != SinkReports::kOff) {
      ReadAnswers(sock, far);
      KeepAsking(sock, far, now);
    }
    SleepUntil(std::min(until, now + 10 * kMillisecond));
  }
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
  // The probes: about the first second idle, then the load, and the last
  // stretch at the commitment, within the run's duration.
  Result<std::optional<UdpAddress>> reflector = ChooseReflector(args, *sink);
  if (!reflector) {
    CloseSendSocket(sock);
    CloseNicCounter(counter);
    return FailedRun(reflector.failure());
  }
  ProbeSession probes;
  std::optional<LatencyResult> latency;
  Nanos start = Now();
  ProbeTimeline timeline =
      PlanTimeline(start, static_cast<Nanos>(std::llround(args.duration_seconds * kSecond)));
  if (*reflector) {
    latency =
        LatencyResult{.reflector = FormatUdpAddress(**reflector), .probes_per_second = kProbesPerSecond};
    if (Result<> opened = OpenProbeSocket(probes, args.nic, **reflector); !opened) {
      latency->why_none = opened.error();
    } else {
      StartProbing(probes, start, timeline.end);
      far.probe_figures = [&probes, &timeline]() {
        return &FinishProbing(probes, timeline, timeline.end + 3 * kSecond);
      };
      StayIdle(sock, far, timeline.load_from, &stop_requested);
      plan.duration_seconds = static_cast<double>(timeline.end - timeline.load_from) / kSecond;
      plan.fill_seconds = static_cast<double>(timeline.end - timeline.fill_from) / kSecond;
      // The sink's window is the sending part's.
      far.labels.send_duration_ms =
          static_cast<std::uint32_t>(std::max<double>(1, plan.duration_seconds * 1000));
    }
  }
  TesterResult result = RunPacedSend(sock, counter, plan);
  // A run that ended early waits for no answers.
  Nanos latest = result.Code == kRunNormally ? timeline.end + 3 * kSecond : Now();
  if (latency && latency->why_none.empty()) latency->figures = FinishProbing(probes, timeline, latest);
  if (latency && result.Code == kRunNormally) result.latency = latency;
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

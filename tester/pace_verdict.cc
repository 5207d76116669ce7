#include "pace_verdict.h"

#include <net/if.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "base/error_text.h"
#include "base/tester_contract.h"
#include "far_end.h"
#include "nic_info.h"

namespace {

std::string ByteCount(double bytes) {
  char text[64];
  snprintf(text, sizeof text, "%.0f bytes", bytes);
  return text;
}

}  // namespace

TesterResult VanishedFailure(const std::string& nic) {
  return FailedRun(kInterfaceVanished, "interface \"" + nic + "\" disappeared during the test");
}

TesterResult PersistentSendFailure(const PacePlan& plan, int error) {
  std::string what =
      "sending to " + plan.sink + " on interface \"" + plan.nic + "\" kept failing: " + ErrorText(error);
  // Taking the interface down makes sends fail with a routing error; say
  // what really happened.
  Result<NicInfo> now = LookUpNic(plan.nic);
  // Only a lookup that says the interface is unknown proves it vanished; if the lookup fails for
  // another reason, the send's own error decides below.
  if (!now && now.error_code() == kUnknownInterface) return VanishedFailure(plan.nic);
  if (now && !(now->flags & IFF_UP)) {
    return FailedRun(kInterfaceDown, "interface \"" + plan.nic + "\" went down during the test");
  }
  // Reached when the lookup found nothing wrong or could not tell, for instance when the interface
  // came back up before it was queried.
  if (IsUnreachable(error)) return FailedRun(kNoRouteToSink, what);
  if (error == ENETDOWN) return FailedRun(kInterfaceDown, what);
  if (error == ENODEV || error == ENXIO) return FailedRun(kInterfaceVanished, what);
  return FailedRun(kSendFailed, what);
}

// Traffic that stays queued for a neighbour that never answers, or that the
// stack drops before the driver, shows as accepted sends that the counter
// never sees.
std::optional<TesterResult> TrafficDidNotLeave(const PacePlan& plan, const SendTally& tally, double counted,
                                               double wire_bytes) {
  std::string where = "interface \"" + plan.nic + "\"";
  // Nothing handed to the kernel fails the run whatever the counter shows:
  // that is other traffic (on loopback, the tester's own report requests).
  if (tally.handed_bytes == 0) {
    // With nothing handed over, a recorded error means sends were tried and refused; without one,
    // no datagram fell due in the time given.
    if (tally.last_error != 0) {
      return FailedRun(kSendFailed, "nothing could be sent to " + plan.sink + " on " + where + ": " +
                                        ErrorText(tally.last_error));
    }
    return FailedRun(kTrafficDidNotLeave,
                     "nothing was sent on " + where + ": DURATION is too short for one datagram at RATE");
  }
  // A count above zero passes unless it is under 1% of the bytes handed over, and that test
  // applies only from four times wire_bytes. With wire_bytes 1500 and 1000000 bytes handed over, a
  // count of 9000 fails (900000 < 1000000) and 10000 passes. Below 6000 bytes handed over, any
  // positive count will do, as too little was sent for a share to mean much.
  bool left_interface =
      counted > 0 && !(tally.handed_bytes >= 4 * wire_bytes && counted * 100 < tally.handed_bytes);
  if (left_interface) return std::nullopt;
  std::string figures =
      " (the interface counted " + ByteCount(counted) + " for " + ByteCount(tally.handed_bytes) + " sent)";
  // An unreachable error seen during the run is firm evidence, so it names the cause; the fallback
  // below can only call it probable.
  if (tally.saw_unreachable) {
    return FailedRun(kNoRouteToSink, "traffic to " + plan.sink + " did not leave " + where + ": " +
                                         ErrorText(tally.last_error) +
                                         "; the sink's next hop did not answer neighbour resolution" +
                                         figures);
  }
  return FailedRun(kTrafficDidNotLeave,
                   "traffic to " + plan.sink + " did not leave " + where +
                       ": the sink's next hop is probably unresolved (no ARP/neighbour answer)" + figures);
}

// Divides by the longer of the arrival window and the sending time. 1250000 bytes sent in 1 s but
// arriving within 0.9 s give 10 Mbit/s, not 11.1; if they trickle in over 2 s, they give 5 Mbit/s.
// A single datagram has a window of zero, so the sending time counts, and when both are zero the
// rate is 0.
double SinkBitps(const Report& report, double send_seconds) {
  double window = static_cast<double>(report.last_arrival_ns - report.first_arrival_ns) / kSecond;
  double seconds = std::max(window, send_seconds);
  return seconds > 0 ? static_cast<double>(report.ip_bytes_received) * 8 / seconds : 0;
}

TesterResult FarEndVerdict(const PacePlan& plan, double interface_bitps, double send_seconds,
                           SendSocket& sock) {
  TesterResult result{kRunNormally, std::string(tester_contract::kRunNormally), interface_bitps,
                      Provenance{"interface", "not asked", interface_bitps, std::nullopt, std::nullopt}};
  FarEnd* far = plan.far_end;
  if (far == nullptr || far->mode == SinkReports::kOff) return result;
  std::optional<Report> report = AskFinalReport(sock, *far);
  if (!report) {
    if (far->mode == SinkReports::kRequired) {
      return FailedRun(kSinkSilent, "the sink " + plan.sink + " did not answer the report request" +
                                        (far->heard ? " at the end of the test" : "") +
                                        " (--sink-reports=required)");
    }
    result.provenance->sink = far->heard ? "went silent" : "no answer";
    return result;
  }
  // A sink that did not count the session has no figure to give: its zeros
  // are not a measurement.
  if (std::optional<Untrusted> untrusted = WhyUntrusted(*report, sock)) {
    if (far->mode == SinkReports::kRequired) {
      return FailedRun(kSinkDidNotCount, "the sink " + plan.sink + " did not count this session: " +
                                             untrusted->words + " (--sink-reports=required)");
    }
    result.provenance->sink = untrusted->why;
    return result;
  }
  double sent = static_cast<double>(sock.datagrams_sent);
  Provenance& provenance = *result.provenance;
  provenance.mean_bitps = SinkBitps(*report, send_seconds);
  provenance.figure = "mean";
  result.SendNicBitps = *provenance.mean_bitps;
  // A boost makes the mean depend on the duration; the sustained rate is
  // what the link keeps.
  const ArrivalRates& rates = report->rates;
  if ((rates.flags & kRatesTold) != 0) {
    provenance.figure = "sustained";
    result.SendNicBitps = static_cast<double>(rates.sustained_bitps);
    provenance.peak_bitps = static_cast<double>(rates.peak_bitps);
    provenance.boost_bytes = static_cast<double>(rates.boost_bytes);
    provenance.boost_ms = static_cast<double>(rates.boost_ms);
  }
  result.provenance->method = "sink";
  result.provenance->sink = "answered";
  result.provenance->sink_bitps = result.SendNicBitps;
  result.provenance->sink_loss_share = sent > 0 ? std::min(1.0, static_cast<double>(report->lost) / sent) : 0;
  // The loss above with the overdrive of the run's start taken out: what
  // the link itself lost once the pace had settled.
  if ((rates.flags & kOwnLossTold) != 0) provenance.own_loss_share = rates.own_loss_ppm / 1e6;
  return result;
}

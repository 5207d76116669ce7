// What a run that cannot measure reports, in the words nicprobe shows, and
// the far end's verdict on a run that sent for its whole duration.
#pragma once

#include <optional>
#include <string>

#include "pace_plan.h"
#include "send_batch.h"
#include "tester_result.h"

TesterResult VanishedFailure(const std::string& nic);

// A send error that did not clear, named after its real cause when the
// interface itself has gone or gone down.
TesterResult PersistentSendFailure(const PacePlan& plan, int error);

// The failure when the sends did not show on the interface's counter
// (`counted` bytes for what `tally` handed out), or nothing when they did.
std::optional<TesterResult> TrafficDidNotLeave(const PacePlan& plan, const SendTally& tally, double counted,
                                               double wire_bytes);

// The rate a sink's report shows: the IP bytes it received over the longer
// of its arrival window and the send duration, so that a link that died
// early, or a single datagram, never reads as the full rate.
double SinkBitps(const Report& report, double send_seconds);

// The result of a run that sent for its whole duration: what arrived at the
// sink when it answered the final question, the interface counter's figure
// (interface_bitps) when it did not, and a failure when it did not and an
// answer was required.
TesterResult FarEndVerdict(const PacePlan& plan, double interface_bitps, double send_seconds,
                           SendSocket& sock);

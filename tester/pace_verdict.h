#pragma once

#include <optional>
#include <string>

#include "pacer.h"
#include "send_batch.h"
#include "tester_result.h"

// What a run that cannot measure reports, in the words nicprobe shows.

TesterResult VanishedFailure(const std::string& nic);

// A send error that did not clear, named after its real cause when the
// interface itself has gone or gone down.
TesterResult PersistentSendFailure(const PacePlan& plan, int error);

// The failure when the sends did not show on the interface's counter
// (`counted` bytes for what `tally` handed out), or nothing when they did.
std::optional<TesterResult> TrafficDidNotLeave(const PacePlan& plan, const SendTally& tally, double counted,
                                               double wire_bytes);

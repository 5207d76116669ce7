// The measurements a run makes of every interface: one of each kind below,
// each a task of its own. A kind is a record with the operations that
// measure/kind.h asks for (MeasurementKind); adding one means its own files
// and its place in this list, and the build fails until every operation
// exists.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "measure/bandwidth.h"
#include "measure/kind.h"
#include "measure/packet_loss.h"

// The one list of kinds, in the order an interface's tasks start.
using Measurement = std::variant<Bandwidth, PacketLoss>;

inline constexpr std::size_t kMeasurementsPerInterface = std::variant_size_v<Measurement>;

static_assert([]<typename... Kind>(std::variant<Kind...>*) { return (MeasurementKind<Kind> && ...); }(
                  static_cast<Measurement*>(nullptr)),
              "every kind of Measurement needs RunNextStep, StartFailureLine and ExpectedSeconds");

// A fresh measurement of every kind, in the list's order.
std::vector<Measurement> EveryKind();

// The kind's RunNextStep, StartFailureLine.
int RunStep(Measurement& measurement, const MeasureRequest& request, StepOutcome& outcome);
std::string GiveUpLine(const Measurement& measurement, const MeasureRequest& request, int start_error);

// How long the longest measurement of a run takes on a clean link; nothing
// when that cannot be told for one of the kinds.
std::optional<double> LongestExpectedSeconds(const MeasureRequest& request);

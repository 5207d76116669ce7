/*
 * Runs the operations of whichever kind a Measurement holds: std::visit unwraps the variant and
 * overload resolution finds that kind's own function.
 */
#include "measure/measurement.h"

#include <algorithm>
#include <utility>

std::vector<Measurement> EveryKind() {
  return []<std::size_t... kKind>(std::index_sequence<kKind...>) {
    // Element i holds a default-constructed alternative i, so with the present list Bandwidth
    // comes first, then PacketLoss.
    return std::vector<Measurement>{Measurement(std::in_place_index<kKind>)...};
  }
  (std::make_index_sequence<kMeasurementsPerInterface>());
}

int RunStep(Measurement& measurement, const MeasureRequest& request, StepOutcome& outcome) {
  return std::visit([&](auto& kind) { return RunNextStep(kind, request, outcome); }, measurement);
}

std::string GiveUpLine(const Measurement& measurement, const MeasureRequest& request, int start_error) {
  return std::visit([&](const auto& kind) { return StartFailureLine(kind, request, start_error); },
                    measurement);
}

std::optional<double> LongestExpectedSeconds(const MeasureRequest& request) {
  double longest = 0;
  for (const Measurement& measurement : EveryKind()) {
    std::optional<double> seconds =
        std::visit([&](const auto& kind) { return ExpectedSeconds(kind, request); }, measurement);
    // One unknown duration makes the whole answer unknown. With an empty time, 30 and 33 seconds
    // give 33.
    if (!seconds) return std::nullopt;
    longest = std::max(longest, *seconds);
  }
  return longest;
}

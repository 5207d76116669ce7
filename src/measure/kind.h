// What every kind of measurement shares: what it is given, what one of its
// steps comes to, and the operations a kind must have (MeasurementKind).
// The measure layer writes nothing: lines and warnings go back to the run.
#pragma once

#include <concepts>
#include <optional>
#include <string>

#include "common/task_queue.h"

// One measurement's share of the command line.
struct MeasureRequest {
  std::string nic{};  // never empty when measuring
  std::string speed{};
  std::string time{};
};

// What a step that ran came to.
struct StepOutcome {
  StepEnd end = StepEnd::kDone;
  std::string line{};  // kDone: the report line, with its line feed
};

// A kind is a record of the state it keeps between its steps (a fresh one
// is default-constructed), with three operations of the same names for
// every kind, found by overload:
//
//   RunNextStep: runs the next step on the calling thread, starting at most
//       one child. Returns 0 with the outcome set, or the errno of a start
//       that failed for want of a local resource (IsShortOfResources):
//       nothing of the step is left, and the same step runs next time.
//   StartFailureLine: the report line of a measurement given up for that
//       failed start: why, in the system's words.
//   ExpectedSeconds: how long the whole measurement takes on a clean link;
//       nothing when that cannot be told.
template <typename Kind>
concept MeasurementKind = std::default_initializable<Kind> &&
    requires(Kind& kind, const Kind& measured, const MeasureRequest& request, StepOutcome& outcome,
             int start_error) {
  { RunNextStep(kind, request, outcome) } -> std::same_as<int>;
  { StartFailureLine(measured, request, start_error) } -> std::same_as<std::string>;
  { ExpectedSeconds(measured, request) } -> std::same_as<std::optional<double>>;
};

// What every kind of measurement shares: what it is given and what one of
// its steps comes to. A kind is a record of the state it keeps between its
// steps (default-constructed: fresh), with three operations of the same
// names for every kind, found by overload:
//
//   int RunNextStep(Kind&, const MeasureRequest&, StepOutcome&)
//       Runs the next step on the calling thread, starting at most one
//       child. Returns 0 with the outcome set, or the errno of a start that
//       failed for want of a local resource (IsShortOfResources): nothing of
//       the step is left, and the same step runs next time.
//   std::string StartFailureLine(const Kind&, const MeasureRequest&, int start_error)
//       The report line of a measurement given up for that failed start:
//       why, in the system's words.
//   std::optional<double> ExpectedSeconds(const Kind&, const MeasureRequest&)
//       How long the whole measurement takes on a clean link; nothing when
//       that cannot be told.
//
// The measure layer writes nothing: lines and warnings go back to the run.
#pragma once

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

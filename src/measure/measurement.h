// A measurement in steps, each starting at most one child, so that one whose
// child cannot be started yet can wait between steps holding no thread.
#pragma once

#include <string>

#include "common/task_queue.h"

class Measurement {
 public:
  virtual ~Measurement() = default;
  // Runs the next step on the calling thread. kShort: its child could not be
  // started for want of a local resource, and the same step runs next time.
  virtual StepResult RunStep() = 0;
  // Ends the measurement for a start that failed with error: the line says
  // why, in the system's words.
  virtual void GiveUp(int error) = 0;
  // The report line with its line feed, once done or given up.
  const std::string& Line() const { return line_; }
  // Writes the line. Returns 0, or the errno of the failed write.
  int Report() const;

 protected:
  std::string line_;
};

// Runs every step on the calling thread. A step that falls short gives the
// measurement up at once: a caller that holds its thread cannot wait for
// others to free what it needs (the run's tasks wait in a TaskQueue).
void RunAllSteps(Measurement& measurement);

// The system's words for an error number, e.g. "Too many open files".
std::string ErrorText(int error);

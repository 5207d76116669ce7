#include "measure/measurement.h"

#include <string.h>

#include "common/report.h"

int Measurement::Report() const { return WriteReport(line_); }

void RunAllSteps(Measurement& measurement) {
  for (;;) {
    StepResult step = measurement.RunStep();
    if (step.end == StepEnd::kDone) return;
    if (step.end == StepEnd::kShort) return measurement.GiveUp(step.error);
  }
}

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r: returns the text, in buffer or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

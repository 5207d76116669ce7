/*
 * Turns the way a capture ended into words for the report, quoting the limit it ran into; a
 * finished capture gives an empty string.
 */
#include "measure/stopped_reason.h"

#include <cstdio>

namespace {

std::string Seconds(std::chrono::milliseconds duration) {
  char text[32];
  // Dividing as double keeps fractions, and %g drops trailing zeros: 40000 ms gives "40", 1500 ms
  // gives "1.5".
  std::snprintf(text, sizeof text, "%g", static_cast<double>(duration.count()) / 1000);
  return text;
}

}  // namespace

std::string StoppedReason(const std::string& program, CaptureEnd end, const CaptureLimits& limits) {
  switch (end) {
    case CaptureEnd::kTooMuchOutput:
      return program + " printed more than " + std::to_string(limits.max_bytes) +
             " bytes and was stopped; its output was dropped";
    case CaptureEnd::kTimedOut:
      return program + " was still running " + Seconds(limits.deadline) +
             " s after its start and was stopped";
    case CaptureEnd::kFinished:
      break;
  }
  return "";
}

// The words a report line gives for a program that was stopped.
#pragma once

#include <string>

#include "common/capture_output.h"

// Why the program (named as the line should name it) was stopped, e.g.
// "the tester was still running 40 s after its start and was stopped"; empty
// when it was not stopped.
std::string StoppedReason(const std::string& program, CaptureEnd end, const CaptureLimits& limits);

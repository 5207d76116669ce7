// A live status line while the operator waits at a terminal.
#pragma once

#include <string>

#include "common/wait_group.h"

// When standard error is a terminal, starts a thread that shows every
// second the elapsed and the expected remaining time of the longest
// measurement and how many of the measurements have ended. Nothing at all
// when standard error is not a terminal: scripts see only the report lines.
void StartProgress(WaitGroup& wg, std::size_t measurements, const std::string& time);

// Stops the status line and erases it.
void StopProgress();

// The status text itself, for a given moment of the run.
std::string ProgressText(double elapsed_seconds, double expected_seconds, std::size_t ended,
                         std::size_t measurements);

// How long the longest measurement of a run with this -time should take
// (see LongestExpectedSeconds): the tester's duration, or the two ping runs
// (4 and 30 echo requests at one a second), whichever is longer. Zero when
// that cannot be told: the tester would refuse the duration it is given.
double ExpectedSeconds(const std::string& time);

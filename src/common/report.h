// Writing whole lines to standard output and standard error.
#pragma once

#include <string_view>

// Writes the text to standard output in one go: concurrent callers never
// interleave within a text, whatever its length. Returns 0, or the errno of
// the failed write; what a failure means for the run is the caller's call.
// Writes nothing, and returns 0, once reports are muted.
int WriteReport(std::string_view text);

// From now on WriteReport drops its text: lines of measurements cut short by
// an early end would be misleading.
void MuteReports();

// Writes the text to standard error (the option parser's and fatal messages).
void WriteError(std::string_view text);

// A live status line on standard error, for an operator watching a terminal:
// kept below the report lines, erased before each one is written and
// redrawn after it. ClearStatusLine erases it for good.
void SetStatusLine(std::string_view text);
void ClearStatusLine();

// Ending a run before its measurements have: on a stop signal, or when the
// report lines can no longer be written.
#pragma once

// Mutes the report lines, stops starting children and drops the tasks that
// wait to start one, removes a half-fetched tester, ends every child's
// process group (SIGTERM, then SIGKILL for what is left after 2 s), erases
// the status line and exits with the status. The first caller does it; later
// callers wait for the process to end.
[[noreturn]] void EndRunEarly(int status);

// Ends the run when a report line could not be written (error is its errno;
// 0 does nothing): nobody can read the results any more, so the testers are
// not run to the end for nothing. A reader that went away ends it quietly
// with 141, as SIGPIPE would; any other error is named, with status 1.
void EndRunIfWriteFailed(int error);

// True once EndRunEarly has begun.
bool RunIsEndingEarly();

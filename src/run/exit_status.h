// How a run of nicprobe ends, as nicprobe(1)'s table of exit statuses says.
#pragma once

inline constexpr int kExitCompleted = 0;          // also the parameter error and a help request
inline constexpr int kExitCannotWrite = 1;        // standard output cannot be written
inline constexpr int kExitBadOptionOrTester = 2;  // an invalid option, a failed fetch, a refused tester
inline constexpr int kExitReaderGone = 128 + 13;  // as if SIGPIPE had ended the run

// Ended by a stop signal (SIGHUP, SIGINT, SIGTERM): 128 + its number.
constexpr int ExitStatusForSignal(int signal_number) { return 128 + signal_number; }

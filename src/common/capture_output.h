// Running external programs and collecting what they print.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

// How long a program may run and how much it may print before it is
// stopped: a capture never waits or grows without end, whatever the program
// (or something it left behind holding the output open) does.
struct CaptureLimits {
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // Counted from the program's start.
  std::chrono::milliseconds deadline = std::chrono::milliseconds::max();
};

// How a program that was started ended.
enum class CaptureEnd {
  kFinished,       // the output reached end of file
  kTooMuchOutput,  // it printed more than max_bytes: stopped, its output dropped
  kTimedOut,       // its output was still open at the deadline: stopped
};

// A start that failed for one of these errors may succeed once other
// children of ours have ended: EMFILE, ENFILE, EAGAIN, ENOMEM. Any other
// (a missing program, one that is not executable, a run that is ending)
// will fail again.
bool IsShortOfResources(int start_error);

struct Capture {
  std::string output{};
  CaptureEnd end = CaptureEnd::kFinished;
};

// Runs argv[0] (looked up through PATH when it holds no slash) with the
// given arguments, standard input from /dev/null, standard output and
// standard error joined into one pipe. Blocks until the output pipe reaches
// end of file (the program and everything it started have closed it) and
// the program has been reaped. Returns everything written, in write order;
// empty when the program could not be started, whatever the reason.
std::string CaptureOutput(const std::vector<std::string>& argv);

// CaptureOutput within limits. Past a limit the program's process group (and
// the program itself, should it have left the group) is killed and reaped;
// a descendant that made a session of its own is out of reach, but the
// capture ends all the same. Returns 0 with capture filled, or the errno
// of a start that failed (no pipe, no process, no such program), leaving
// capture as it was.
int CaptureBounded(const std::vector<std::string>& argv, const CaptureLimits& limits, Capture& capture);

// Like CaptureBounded, but keeps the two streams apart: every chunk read
// from the program's standard output goes to on_stdout, every chunk of
// standard error to on_stderr, in the order they arrive. max_bytes counts
// both streams. Returns 0 with end set, or the errno of a failed start.
using ChunkSink = std::function<void(std::string_view chunk)>;
int RunWithSplitOutput(const std::vector<std::string>& argv, const ChunkSink& on_stdout,
                       const ChunkSink& on_stderr, const CaptureLimits& limits, CaptureEnd& end);

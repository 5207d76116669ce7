#include "common/report.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/children.h"
#include "common/write_fully.h"

namespace {

// Standard output and the status line on standard error share the
// operator's terminal, under one lock. Recursive because a failed report
// write ends the run, which erases the status line. Never destroyed: the
// signal thread may erase the status line while the main thread exits.
struct Terminal {
  std::recursive_mutex mutex;
  std::string status_line;
};
Terminal& terminal = *new Terminal;

constexpr std::string_view kEraseLine = "\r\033[K";

// The status of a run whose reader went away, as if SIGPIPE had ended it.
constexpr int kBrokenPipeStatus = 128 + 13;
constexpr int kWriteErrorStatus = 1;

}  // namespace

// One write call may take only part of a long line (a pipe keeps writes
// whole only up to PIPE_BUF): the lock keeps the whole line together.
void WriteReport(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(terminal.mutex);
  // Lines from measurements cut short by an early end would be misleading.
  if (RunIsEnding()) return;
  if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, kEraseLine);
  int error = WriteFully(STDOUT_FILENO, text);
  if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, terminal.status_line);
  if (error == 0) return;
  // Nobody can read the results any more: stop measuring rather than run
  // the testers to the end for nothing.
  if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, kEraseLine);
  terminal.status_line.clear();
  if (error == EPIPE) EndRunEarly(kBrokenPipeStatus);
  WriteError(std::string("nicprobe: cannot write standard output: ") + strerror(error) + "\n");
  EndRunEarly(kWriteErrorStatus);
}

void WriteError(std::string_view text) { WriteFully(STDERR_FILENO, text); }

void SetStatusLine(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(terminal.mutex);
  terminal.status_line.assign(kEraseLine).append(text);
  WriteFully(STDERR_FILENO, terminal.status_line);
}

void ClearStatusLine() {
  // An early end must not wait forever behind a report stuck on a full
  // pipe: try for a moment, then leave the line as it is.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::unique_lock<std::recursive_mutex> lock(terminal.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, kEraseLine);
      terminal.status_line.clear();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

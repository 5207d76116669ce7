#include "common/report.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "common/children.h"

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

// A pipe only keeps writes of up to PIPE_BUF bytes whole, and a write may
// be cut short by a signal: loop until everything is out or the stream
// fails. Returns 0, or the errno of the failure.
int WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

void WriteReport(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(terminal.mutex);
  // Lines from measurements cut short by an early end would be misleading.
  if (RunIsEnding()) return;
  if (!terminal.status_line.empty()) WriteAll(STDERR_FILENO, kEraseLine);
  int error = WriteAll(STDOUT_FILENO, text);
  if (!terminal.status_line.empty()) WriteAll(STDERR_FILENO, terminal.status_line);
  if (error == 0) return;
  // Nobody can read the results any more: stop measuring rather than run
  // the testers to the end for nothing.
  if (!terminal.status_line.empty()) WriteAll(STDERR_FILENO, kEraseLine);
  terminal.status_line.clear();
  if (error == EPIPE) EndRunEarly(kBrokenPipeStatus);
  WriteError(std::string("nicprobe: cannot write standard output: ") + strerror(error) + "\n");
  EndRunEarly(kWriteErrorStatus);
}

void WriteError(std::string_view text) { WriteAll(STDERR_FILENO, text); }

void SetStatusLine(std::string_view text) {
  std::lock_guard<std::recursive_mutex> lock(terminal.mutex);
  terminal.status_line.assign(kEraseLine).append(text);
  WriteAll(STDERR_FILENO, terminal.status_line);
}

void ClearStatusLine() {
  // An early end must not wait forever behind a report stuck on a full
  // pipe: try for a moment, then leave the line as it is.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::unique_lock<std::recursive_mutex> lock(terminal.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!terminal.status_line.empty()) WriteAll(STDERR_FILENO, kEraseLine);
      terminal.status_line.clear();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

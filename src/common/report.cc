#include "common/report.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "base/write_fully.h"

namespace {

// Standard output and the status line on standard error share the
// operator's terminal, under one lock. Never destroyed: the signal thread
// may erase the status line while the main thread exits.
struct Terminal {
  std::mutex mutex;
  std::string status_line;
  // Read under the lock, set without it: a writer stuck on a full pipe
  // must not keep the run from ending.
  std::atomic<bool> muted{false};
};
Terminal& terminal = *new Terminal;

constexpr std::string_view kEraseLine = "\r\033[K";

// How long erasing the status line waits for a report in progress.
constexpr std::chrono::milliseconds kClearPatience{200};
constexpr int kClearAttempts = 20;

}  // namespace

// One write call may take only part of a long line (a pipe keeps writes
// whole only up to PIPE_BUF): the lock keeps the whole line together.
int WriteReport(std::string_view text) {
  std::lock_guard<std::mutex> lock(terminal.mutex);
  if (terminal.muted) return 0;
  if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, kEraseLine);
  int error = WriteFully(STDOUT_FILENO, text);
  if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, terminal.status_line);
  return error;
}

void MuteReports() { terminal.muted = true; }

void WriteError(std::string_view text) { WriteFully(STDERR_FILENO, text); }

void SetStatusLine(std::string_view text) {
  std::lock_guard<std::mutex> lock(terminal.mutex);
  terminal.status_line.assign(kEraseLine).append(text);
  WriteFully(STDERR_FILENO, terminal.status_line);
}

void ClearStatusLine() {
  // A report stuck on a full pipe holds the lock: try for a moment, then
  // leave the line as it is. (Polled: ThreadSanitizer cannot follow a timed
  // lock.)
  for (int attempt = 0; attempt < kClearAttempts; ++attempt) {
    std::unique_lock<std::mutex> lock(terminal.mutex, std::try_to_lock);
    if (lock.owns_lock()) {
      if (!terminal.status_line.empty()) WriteFully(STDERR_FILENO, kEraseLine);
      terminal.status_line.clear();
      return;
    }
    std::this_thread::sleep_for(kClearPatience / kClearAttempts);
  }
}

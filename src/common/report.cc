#include "common/report.h"

#include <errno.h>
#include <unistd.h>

#include <mutex>

namespace {

std::mutex stdout_mutex;

// A pipe only keeps writes of up to PIPE_BUF bytes whole, and a write may
// be cut short by a signal: loop until everything is out or the stream fails.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return;
    }
  }
}

}  // namespace

void WriteReport(std::string_view text) {
  std::lock_guard<std::mutex> lock(stdout_mutex);
  WriteAll(STDOUT_FILENO, text);
}

void WriteError(std::string_view text) { WriteAll(STDERR_FILENO, text); }


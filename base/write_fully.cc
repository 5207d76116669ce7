/*
 * Loops over write, dropping from the view what each call took, until it is empty or fails.
 */
#include "base/write_fully.h"

#include <errno.h>
#include <unistd.h>

int WriteFully(int fd, std::string_view text) {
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

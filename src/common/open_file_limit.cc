#include "common/open_file_limit.h"

#include <sys/resource.h>

namespace {

// Written once by RaiseOpenFileLimit before any thread starts; only read
// afterwards.
struct {
  bool raised = false;
  rlimit original{};
} saved;

}  // namespace

void RaiseOpenFileLimit() {
  rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  saved.original = limit;
  limit.rlim_cur = limit.rlim_max;
  saved.raised = setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

void GiveBackOpenFileLimit(pid_t child) {
  if (saved.raised) prlimit(child, RLIMIT_NOFILE, &saved.original, nullptr);
}

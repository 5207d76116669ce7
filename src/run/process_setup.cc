#include "run/process_setup.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include "common/children.h"
#include "common/open_file_limit.h"
#include "common/search_path.h"
#include "run/run_queue.h"

namespace {

void WakeTheTaskQueue() { TheTaskQueue().Wake(); }

}  // namespace

void PrepareDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // Read-only on purpose: a closed standard output stays unwritable, so
    // the run notices it, while no pipe of ours can land on the number.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
}

void PrepareProcess() {
  PrepareDescriptors();
  RaiseOpenFileLimit();
  signal(SIGPIPE, SIG_IGN);
  // glibc gives threads malloc arenas of their own, up to eight per core,
  // each reserving 64 MiB of address space: about a gigabyte of virtual
  // memory for tasks that allocate a few small strings each. Two arenas serve
  // them as well (measured with 2000 tasks at once: the same resident memory,
  // virtual size 1474 -> 579 MiB).
  mallopt(M_ARENA_MAX, 2);
  KeepAbsoluteSearchPath();
  SetChildrenChangedHook(WakeTheTaskQueue);
}

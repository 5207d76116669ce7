#include "common/capture_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/close_range.h>

#include <array>

#include "common/children.h"
#include "common/open_file_limit.h"

extern char** environ;

namespace {

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

void CloseIfOpen(int& fd) {
  if (fd >= 0) {
    close(fd);
    fd = -1;
  }
}

// Every pipe is close-on-exec: a child started by another task at the same
// moment must never inherit it, or this pipe would not see end of file until
// that unrelated child ends.
bool OpenPipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return true;
}

// Starts the program with stdin from /dev/null and the given descriptors as
// its stdout and stderr. Returns the child's pid, or -1.
pid_t SpawnChild(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }

  // The child starts with a clean signal state whatever this process has
  // blocked or ignored (a script's nohup, our own SIGPIPE handling).
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  posix_spawnattr_setsigmask(&attr, &empty_mask);
  posix_spawnattr_setsigdefault(&attr, &all_signals);
  // A group of its own lets an early end of the run reach whatever the
  // child started too (a shell pipeline, a tester's helpers).
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

  pid_t pid = -1;
  if (BeginSpawn()) {
    // posix_spawnp reports failure through its return value, not errno.
    if (posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ) != 0) pid = -1;
    // posix_spawn has no step for resource limits, so the child starts with
    // our raised soft limit and gets the original back here, right after its
    // exec: a program that opens more than its usual share of files in its
    // very first moments could still see the raised one.
    if (pid > 0) GiveBackOpenFileLimit(pid);
    EndSpawn(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return pid;
}

// Reads until end of file. Returns false on a read error other than EINTR.
bool DrainInto(int fd, std::string& out) {
  std::array<char, 65536> buf;
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) {
      out.append(buf.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

}  // namespace

std::string CaptureOutput(const std::vector<std::string>& argv) {
  std::string captured;
  Pipe out;
  if (!OpenPipe(out)) return captured;
  pid_t pid = SpawnChild(argv, out.write_end, out.write_end);
  // Our copy of the write end must go before reading, or EOF never comes.
  CloseIfOpen(out.write_end);
  if (pid < 0) {
    CloseIfOpen(out.read_end);
    return captured;
  }
  DrainInto(out.read_end, captured);
  CloseIfOpen(out.read_end);
  ReapChild(pid);
  return captured;
}

bool RunWithSplitOutput(const std::vector<std::string>& argv,
                        const ChunkSink& on_stdout, const ChunkSink& on_stderr) {
  Pipe out;
  Pipe err;
  if (!OpenPipe(out)) return false;
  if (!OpenPipe(err)) {
    CloseIfOpen(out.read_end);
    CloseIfOpen(out.write_end);
    return false;
  }
  pid_t pid = SpawnChild(argv, out.write_end, err.write_end);
  CloseIfOpen(out.write_end);
  CloseIfOpen(err.write_end);
  if (pid < 0) {
    CloseIfOpen(out.read_end);
    CloseIfOpen(err.read_end);
    return false;
  }

  std::array<pollfd, 2> fds{{{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}};
  const std::array<const ChunkSink*, 2> sinks{&on_stdout, &on_stderr};
  std::array<char, 65536> buf;
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf.data(), buf.size());
      if (n > 0) {
        (*sinks[i])(std::string_view(buf.data(), static_cast<size_t>(n)));
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
  }
  for (pollfd& p : fds) CloseIfOpen(p.fd);
  ReapChild(pid);
  return true;
}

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
  RaiseOpenFileLimit();
}

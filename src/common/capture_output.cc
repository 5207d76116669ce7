#include "common/capture_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <linux/close_range.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include "common/open_file_limit.h"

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

// Runs in the child between vfork and exec, on the stack of the parent
// thread, which stays suspended until the exec: only async-signal-safe calls,
// no allocation, no return. A failure is left in *error for the parent.
// Never inlined: its locals then live in a frame of its own below the
// parent's, which the parent finds as it left it.
[[noreturn]] __attribute__((noinline)) void ExecChild(char* const* args, int out_fd, int err_fd,
                                                      volatile int* error) {
  // A clean signal state whatever this process has blocked or ignored (a
  // script's nohup, SIGPIPE handling): every disposition back to default,
  // then nothing blocked. The dispositions are the child's own copy.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &default_action, nullptr);

  int null_fd = open("/dev/null", O_RDONLY);
  bool ready = null_fd >= 0 && (null_fd == 0 || (dup2(null_fd, 0) == 0 && close(null_fd) == 0)) &&
               dup2(out_fd, 1) == 1 && dup2(err_fd, 2) == 2;
  if (ready) {
    GiveBackOpenFileLimit();
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execvp(args[0], args);
  }
  *error = errno;
  _exit(127);
}

// Starts the program with stdin from /dev/null and the given descriptors as
// its stdout and stderr. Returns the child's pid, or -1.
//
// vfork rather than posix_spawn: the child must drop the raised limit of open
// files before its exec, and posix_spawn offers no such step (a prlimit from
// the parent after the spawn comes too late: a busy machine lets the new
// program run first). vfork costs what posix_spawn costs (glibc's is a clone
// with CLONE_VM and CLONE_VFORK too): no copy of this process's memory, and
// the calling thread waits only until the exec. All signals stay blocked
// around it so that no handler of ours can run in the child.
pid_t SpawnChild(const std::vector<std::string>& argv, int out_fd, int err_fd) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  sigset_t all_signals;
  sigset_t old_mask;
  sigfillset(&all_signals);
  pthread_sigmask(SIG_SETMASK, &all_signals, &old_mask);
  volatile int exec_error = 0;
  pid_t pid = vfork();
  if (pid == 0) ExecChild(args.data(), out_fd, err_fd, &exec_error);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (pid < 0) return -1;
  if (exec_error != 0) {
    // The child has already ended; reap it rather than report it.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return -1;
  }
  return pid;
}

void ReapChild(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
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
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) {
      dup2(null_fd, fd);
      close(null_fd);
    }
  }
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  RaiseOpenFileLimit();
}

#include "common/capture_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>
#include <vector>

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
// Returns 0 or the errno.
int OpenPipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return 0;
}

// Starts the program with stdin from /dev/null and the given descriptors as
// its stdout and stderr. Returns the child's pid, or -1 with error set to
// why it could not be started.
pid_t SpawnChild(const std::vector<std::string>& argv, int out_fd, int err_fd, int& error) {
  error = EINVAL;
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if ((error = posix_spawn_file_actions_init(&actions)) != 0) return -1;
  if ((error = posix_spawnattr_init(&attr)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }

  // The child starts with a clean signal state whatever this process has
  // blocked or ignored (a script's nohup, our own SIGPIPE handling). A group
  // of its own lets an early end, or a deadline, reach whatever the child
  // started too (a shell pipeline, a tester's helpers). Each step can only
  // fail for want of memory; a child set up halfway is not started.
  sigset_t empty_mask;
  sigset_t all_signals;
  sigemptyset(&empty_mask);
  sigfillset(&all_signals);
  bool ready = (error = posix_spawnattr_setsigmask(&attr, &empty_mask)) == 0 &&
               (error = posix_spawnattr_setsigdefault(&attr, &all_signals)) == 0 &&
               (error = posix_spawnattr_setpgroup(&attr, 0)) == 0 &&
               (error = posix_spawnattr_setflags(
                    &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)) == 0 &&
               (error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) == 0 &&
               (error = posix_spawn_file_actions_adddup2(&actions, out_fd, 1)) == 0 &&
               (error = posix_spawn_file_actions_adddup2(&actions, err_fd, 2)) == 0;

  pid_t pid = -1;
  // A run that is ending starts nothing; that is no shortage to wait out.
  if (ready && !BeginSpawn()) error = ECANCELED;
  if (error == 0) {
    // posix_spawnp reports failure through its return value, not errno.
    if ((error = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ)) != 0) pid = -1;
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

using Clock = std::chrono::steady_clock;

// Milliseconds poll may wait before the deadline; -1 for none.
int PollTimeout(Clock::time_point start, std::chrono::milliseconds deadline) {
  if (deadline == std::chrono::milliseconds::max()) return -1;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(start + deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(left);
}

// The child is still tracked and unreaped, so neither its pid nor its
// process group can have been reused. It is killed outright as well, in case
// it left its group.
void StopChild(pid_t pid) {
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

// Reads every stream until end of file, handing each chunk to the stream's
// sink, unless a limit ends the child first. Closes the streams and reaps
// the child either way.
CaptureEnd DrainAndReap(pid_t pid, std::vector<pollfd> streams, const std::vector<const ChunkSink*>& sinks,
                        const CaptureLimits& limits) {
  const Clock::time_point start = Clock::now();
  std::array<char, 65536> buf;
  std::size_t total = 0;
  size_t open_streams = streams.size();
  CaptureEnd end = CaptureEnd::kFinished;
  while (open_streams > 0 && end == CaptureEnd::kFinished) {
    int ready = poll(streams.data(), streams.size(), PollTimeout(start, limits.deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) {
      end = CaptureEnd::kTimedOut;
      break;
    }
    for (size_t i = 0; i < streams.size() && end == CaptureEnd::kFinished; ++i) {
      if (streams[i].fd < 0 || streams[i].revents == 0) continue;
      ssize_t n = read(streams[i].fd, buf.data(), buf.size());
      if (n > 0) {
        total += static_cast<size_t>(n);
        if (total > limits.max_bytes) {
          end = CaptureEnd::kTooMuchOutput;
        } else {
          (*sinks[i])(std::string_view(buf.data(), static_cast<size_t>(n)));
        }
      } else if (n == 0 || errno != EINTR) {
        close(streams[i].fd);
        streams[i].fd = -1;  // poll skips negative descriptors
        --open_streams;
      }
    }
  }
  if (end != CaptureEnd::kFinished) StopChild(pid);
  for (pollfd& p : streams) CloseIfOpen(p.fd);
  ReapChild(pid);
  return end;
}

}  // namespace

bool IsShortOfResources(int error) {
  return error == EMFILE || error == ENFILE || error == EAGAIN || error == ENOMEM;
}

namespace {

RunEnd NotStarted(int error) {
  return {IsShortOfResources(error) ? CaptureEnd::kShortOfResources : CaptureEnd::kNotStarted, error};
}

}  // namespace

Capture CaptureBounded(const std::vector<std::string>& argv, const CaptureLimits& limits) {
  Capture capture;
  Pipe out;
  int error = OpenPipe(out);
  pid_t pid = -1;
  if (error == 0) {
    pid = SpawnChild(argv, out.write_end, out.write_end, error);
    // Our copy of the write end must go before reading, or EOF never comes.
    CloseIfOpen(out.write_end);
  }
  if (pid < 0) {
    CloseIfOpen(out.read_end);
    RunEnd not_started = NotStarted(error);
    capture.end = not_started.end;
    capture.start_error = not_started.start_error;
    return capture;
  }
  const ChunkSink append = [&](std::string_view chunk) { capture.output.append(chunk); };
  capture.end = DrainAndReap(pid, {{out.read_end, POLLIN, 0}}, {&append}, limits);
  if (capture.end == CaptureEnd::kTooMuchOutput) capture.output.clear();
  return capture;
}

std::string CaptureOutput(const std::vector<std::string>& argv) { return CaptureBounded(argv, {}).output; }

RunEnd RunWithSplitOutput(const std::vector<std::string>& argv, const ChunkSink& on_stdout,
                          const ChunkSink& on_stderr, const CaptureLimits& limits) {
  Pipe out;
  Pipe err;
  int error = OpenPipe(out);
  if (error == 0) error = OpenPipe(err);
  pid_t pid = -1;
  if (error == 0) pid = SpawnChild(argv, out.write_end, err.write_end, error);
  CloseIfOpen(out.write_end);
  CloseIfOpen(err.write_end);
  if (pid < 0) {
    CloseIfOpen(out.read_end);
    CloseIfOpen(err.read_end);
    return NotStarted(error);
  }
  return {DrainAndReap(pid, {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}, {&on_stdout, &on_stderr},
                       limits)};
}

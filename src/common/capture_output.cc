#include "common/capture_output.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <limits>
#include <utility>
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
// Returns 0 with p set, or the errno.
int OpenPipe(Pipe& p) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return 0;
}

// Starts the program with stdin from /dev/null and the given descriptors as
// its stdout and stderr. Returns 0 with pid set to the child's, or the errno
// of why it could not be started.
int SpawnChild(const std::vector<std::string>& argv, int out_fd, int err_fd, pid_t& pid) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  int start_error = posix_spawn_file_actions_init(&actions);
  if (start_error != 0) return start_error;
  if ((start_error = posix_spawnattr_init(&attr)) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return start_error;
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
  bool ready = (start_error = posix_spawnattr_setsigmask(&attr, &empty_mask)) == 0 &&
               (start_error = posix_spawnattr_setsigdefault(&attr, &all_signals)) == 0 &&
               (start_error = posix_spawnattr_setpgroup(&attr, 0)) == 0 &&
               (start_error = posix_spawnattr_setflags(
                    &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP)) == 0 &&
               (start_error = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0)) == 0 &&
               (start_error = posix_spawn_file_actions_adddup2(&actions, out_fd, 1)) == 0 &&
               (start_error = posix_spawn_file_actions_adddup2(&actions, err_fd, 2)) == 0;

  // A run that is ending starts nothing; that is no shortage to wait out.
  if (ready && !BeginSpawn()) start_error = ECANCELED;
  if (start_error == 0) {
    pid_t started = -1;
    // posix_spawnp reports failure through its return value, not errno.
    start_error = posix_spawnp(&started, args[0], &actions, &attr, args.data(), environ);
    if (start_error == 0) {
      // posix_spawn has no step for resource limits, so the child starts
      // with our raised soft limit and gets the original back here, right
      // after its exec: a program that opens more than its usual share of
      // files in its very first moments could still see the raised one.
      GiveBackOpenFileLimit(started);
      pid = started;
    }
    EndSpawn(start_error == 0 ? started : -1);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return start_error;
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

bool IsShortOfResources(int start_error) {
  return start_error == EMFILE || start_error == ENFILE || start_error == EAGAIN || start_error == ENOMEM;
}

int CaptureBounded(const std::vector<std::string>& argv, const CaptureLimits& limits, Capture& capture) {
  Pipe out;
  int start_error = OpenPipe(out);
  pid_t pid = -1;
  if (start_error == 0) start_error = SpawnChild(argv, out.write_end, out.write_end, pid);
  // Our copy of the write end must go before reading, or EOF never comes.
  CloseIfOpen(out.write_end);
  if (start_error != 0) {
    CloseIfOpen(out.read_end);
    return start_error;
  }
  std::string output;
  const ChunkSink append = [&](std::string_view chunk) { output.append(chunk); };
  CaptureEnd end = DrainAndReap(pid, {{out.read_end, POLLIN, 0}}, {&append}, limits);
  if (end == CaptureEnd::kTooMuchOutput) output.clear();
  capture = {.output = std::move(output), .end = end};
  return 0;
}

std::string CaptureOutput(const std::vector<std::string>& argv) {
  Capture capture;
  CaptureBounded(argv, {}, capture);
  return capture.output;
}

int RunWithSplitOutput(const std::vector<std::string>& argv, const ChunkSink& on_stdout,
                       const ChunkSink& on_stderr, const CaptureLimits& limits, CaptureEnd& end) {
  Pipe out;
  Pipe err;
  int start_error = OpenPipe(out);
  if (start_error == 0) start_error = OpenPipe(err);
  pid_t pid = -1;
  if (start_error == 0) start_error = SpawnChild(argv, out.write_end, err.write_end, pid);
  CloseIfOpen(out.write_end);
  CloseIfOpen(err.write_end);
  if (start_error != 0) {
    CloseIfOpen(out.read_end);
    CloseIfOpen(err.read_end);
    return start_error;
  }
  end = DrainAndReap(pid, {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}}, {&on_stdout, &on_stderr},
                     limits);
  return 0;
}

#include "runner/child_runs.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace {

// After a child's group was killed at its deadline, how long its output may
// stay open (held by a descendant that left the group) before it is closed
// from this side.
constexpr std::chrono::seconds kAfterKill{5};

}  // namespace

int StartChild(const std::vector<std::string>& argv, std::chrono::seconds allowed, ChildRun& run) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawn(&pid, args[0], &actions, &attributes, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(fds[1]);
  if (error != 0) {
    close(fds[0]);
    return error;
  }
  run = ChildRun{.pid = pid, .out_fd = fds[0], .deadline = std::chrono::steady_clock::now() + allowed};
  return 0;
}

namespace {

void DeliverLines(std::size_t index, ChildRun& run, const LineSink& on_line) {
  std::string::size_type start = 0;
  for (std::string::size_type end; (end = run.pending.find('\n', start)) != std::string::npos;
       start = end + 1)
    on_line(index, run.pending.substr(start, end + 1 - start));
  run.pending.erase(0, start);
}

void EndOfOutput(std::size_t index, ChildRun& run, const LineSink& on_line) {
  close(run.out_fd);
  run.out_fd = -1;
  if (!run.pending.empty()) on_line(index, run.pending + "\n");
  run.pending.clear();
  while (waitpid(run.pid, &run.status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

void FollowChildren(std::vector<ChildRun>& runs, const LineSink& on_line) {
  for (;;) {
    std::vector<pollfd> polled;
    std::vector<std::size_t> owners;
    auto now = std::chrono::steady_clock::now();
    auto wait = std::chrono::milliseconds(1000);
    for (std::size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].out_fd < 0) continue;
      if (now >= runs[i].deadline && !runs[i].timed_out) {
        runs[i].timed_out = true;
        kill(-runs[i].pid, SIGKILL);
        kill(runs[i].pid, SIGKILL);
      }
      if (runs[i].timed_out && now >= runs[i].deadline + kAfterKill) {
        EndOfOutput(i, runs[i], on_line);
        continue;
      }
      polled.push_back({.fd = runs[i].out_fd, .events = POLLIN, .revents = 0});
      owners.push_back(i);
    }
    if (polled.empty()) return;
    if (poll(polled.data(), polled.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) return;
    for (std::size_t k = 0; k < polled.size(); ++k) {
      if (polled[k].revents == 0) continue;
      ChildRun& run = runs[owners[k]];
      char buffer[4096];
      ssize_t n = read(run.out_fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        EndOfOutput(owners[k], run, on_line);
        continue;
      }
      run.pending.append(buffer, static_cast<std::size_t>(n));
      DeliverLines(owners[k], run, on_line);
    }
  }
}

std::string DescribeStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "ended with wait status " + std::to_string(status);
}

// Programs the runner starts side by side, their output read line by line.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

struct ChildRun {
  pid_t pid = -1;
  int out_fd = -1;
  std::chrono::steady_clock::time_point deadline{};
  std::string pending{};  // output after the last line feed
  int status = 0;         // waitpid's, once reaped
  bool timed_out = false;
};

// Starts argv[0] (an absolute path) with standard input from /dev/null,
// standard output into a pipe of the runner's and standard error as the
// runner's own, in a process group of its own so that a deadline ends it
// with everything it started. Returns 0 or the errno of the failed start.
int StartChild(const std::vector<std::string>& argv, std::chrono::seconds allowed, ChildRun& run);

// Reads every child's output until each has closed it, hands each whole
// line (line feed included) to on_line with the child's index, kills the
// group of any child past its deadline, and reaps them all.
using LineSink = std::function<void(std::size_t child, const std::string& line)>;
void FollowChildren(std::vector<ChildRun>& runs, const LineSink& on_line);

// "exited with status 3", "killed by signal 9".
std::string DescribeStatus(int status);

#include "common/children.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

#include "common/report.h"

namespace {

// A tester gets this long to stop sending after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kTermGrace{2};
constexpr std::chrono::seconds kKillGrace{1};

struct Children {
  std::mutex mutex;
  std::condition_variable none_left;
  std::unordered_set<pid_t> pids;
  int spawns_in_flight = 0;
  bool ending = false;
  std::string file_to_remove;
};

// Never destroyed: the signal thread may still be ending the run while the
// main thread exits and runs the destructors of static objects.
Children& children = *new Children;

bool NothingLeft() { return children.pids.empty() && children.spawns_in_flight == 0; }

void SignalAll(int sig) {
  for (pid_t pid : children.pids) kill(-pid, sig);
}

}  // namespace

bool BeginSpawn() {
  std::lock_guard<std::mutex> lock(children.mutex);
  if (children.ending) return false;
  ++children.spawns_in_flight;
  return true;
}

void EndSpawn(pid_t pid) {
  std::lock_guard<std::mutex> lock(children.mutex);
  --children.spawns_in_flight;
  if (pid > 0) {
    children.pids.insert(pid);
    if (children.ending) kill(-pid, SIGTERM);
  }
  if (NothingLeft()) children.none_left.notify_all();
}

void ReapChild(pid_t pid) {
  // Wait for the end without reaping: the zombie keeps the pid (and its
  // process group) from being reused while it is still tracked.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(children.mutex);
    children.pids.erase(pid);
    if (NothingLeft()) children.none_left.notify_all();
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void RemoveOnEarlyEnd(const std::string& path) {
  std::lock_guard<std::mutex> lock(children.mutex);
  children.file_to_remove = path;
}

bool RunIsEnding() {
  std::lock_guard<std::mutex> lock(children.mutex);
  return children.ending;
}

void EndRunEarly(int status) {
  std::unique_lock<std::mutex> lock(children.mutex);
  if (children.ending) {
    lock.unlock();
    for (;;) pause();
  }
  children.ending = true;
  if (!children.file_to_remove.empty()) unlink(children.file_to_remove.c_str());
  SignalAll(SIGTERM);
  if (!children.none_left.wait_for(lock, kTermGrace, NothingLeft)) {
    SignalAll(SIGKILL);
    children.none_left.wait_for(lock, kKillGrace, NothingLeft);
  }
  lock.unlock();
  ClearStatusLine();
  _exit(status);
}

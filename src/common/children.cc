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

std::mutex children_mutex;
std::condition_variable none_left;
std::unordered_set<pid_t> children;
int spawns_in_flight = 0;
bool ending = false;
std::string file_to_remove;

bool NothingLeft() { return children.empty() && spawns_in_flight == 0; }

void SignalAll(int sig) {
  for (pid_t pid : children) kill(-pid, sig);
}

}  // namespace

bool BeginSpawn() {
  std::lock_guard<std::mutex> lock(children_mutex);
  if (ending) return false;
  ++spawns_in_flight;
  return true;
}

void EndSpawn(pid_t pid) {
  std::lock_guard<std::mutex> lock(children_mutex);
  --spawns_in_flight;
  if (pid > 0) {
    children.insert(pid);
    if (ending) kill(-pid, SIGTERM);
  }
  if (NothingLeft()) none_left.notify_all();
}

void ReapChild(pid_t pid) {
  // Wait for the end without reaping: the zombie keeps the pid (and its
  // process group) from being reused while it is still tracked.
  siginfo_t info;
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(children_mutex);
    children.erase(pid);
    if (NothingLeft()) none_left.notify_all();
  }
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

void RemoveOnEarlyEnd(const std::string& path) {
  std::lock_guard<std::mutex> lock(children_mutex);
  file_to_remove = path;
}

bool RunIsEnding() {
  std::lock_guard<std::mutex> lock(children_mutex);
  return ending;
}

void EndRunEarly(int status) {
  std::unique_lock<std::mutex> lock(children_mutex);
  if (ending) {
    lock.unlock();
    for (;;) pause();
  }
  ending = true;
  if (!file_to_remove.empty()) unlink(file_to_remove.c_str());
  SignalAll(SIGTERM);
  if (!none_left.wait_for(lock, kTermGrace, NothingLeft)) {
    SignalAll(SIGKILL);
    none_left.wait_for(lock, kKillGrace, NothingLeft);
  }
  lock.unlock();
  ClearStatusLine();
  _exit(status);
}

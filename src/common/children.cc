#include "common/children.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace {

struct Children {
  std::mutex mutex;
  std::condition_variable none_left;
  std::unordered_set<pid_t> pids;
  int spawns_in_flight = 0;
  bool spawning_stopped = false;
};

// Never destroyed: the signal thread may still be ending the children while
// the main thread exits and runs the destructors of static objects.
Children& children = *new Children;

std::atomic<void (*)()> children_changed{nullptr};

void ChildrenChanged() {
  if (void (*hook)() = children_changed.load(std::memory_order_acquire)) hook();
}

bool NothingLeft() { return children.pids.empty() && children.spawns_in_flight == 0; }

void SignalAll(int sig) {
  for (pid_t pid : children.pids) kill(-pid, sig);
}

}  // namespace

bool BeginSpawn() {
  std::lock_guard<std::mutex> lock(children.mutex);
  if (children.spawning_stopped) return false;
  ++children.spawns_in_flight;
  return true;
}

void EndSpawn(pid_t pid) {
  {
    std::lock_guard<std::mutex> lock(children.mutex);
    --children.spawns_in_flight;
    if (pid > 0) {
      children.pids.insert(pid);
      if (children.spawning_stopped) kill(-pid, SIGTERM);
    }
    if (NothingLeft()) children.none_left.notify_all();
  }
  // A start that succeeded suggests room for the next waiting one. Outside
  // our lock: the hook may take locks of its own, never inside ours.
  if (pid > 0) ChildrenChanged();
}

void ReapChild(pid_t pid) {
  // Wait for the end without reaping: the zombie keeps the pid (and its
  // process group) from being reused while it is still registered.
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
  // Its process, and the pipes its reader closed before, are free again.
  ChildrenChanged();
}

void SetChildrenChangedHook(void (*hook)()) { children_changed.store(hook, std::memory_order_release); }

void StopSpawning() {
  std::lock_guard<std::mutex> lock(children.mutex);
  children.spawning_stopped = true;
}

void TerminateChildren(std::chrono::milliseconds term_grace, std::chrono::milliseconds kill_grace) {
  std::unique_lock<std::mutex> lock(children.mutex);
  SignalAll(SIGTERM);
  if (children.none_left.wait_for(lock, term_grace, NothingLeft)) return;
  SignalAll(SIGKILL);
  children.none_left.wait_for(lock, kill_grace, NothingLeft);
}

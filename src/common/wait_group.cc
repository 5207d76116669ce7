#include "common/wait_group.h"

#include <cstdlib>

void WaitGroup::Add() {
  std::lock_guard<std::mutex> lock(mutex);
  ++count;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mutex);
  // A take without a matching add is a bug in the driver; going below zero
  // would let Wait return while tasks still run.
  if (count == 0) std::abort();
  if (--count == 0) zero.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock<std::mutex> lock(mutex);
  zero.wait(lock, [this] { return count == 0; });
}

std::size_t WaitGroup::Pending() {
  std::lock_guard<std::mutex> lock(mutex);
  return count;
}

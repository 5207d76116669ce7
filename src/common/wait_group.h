// The run's task counter: the driver adds one before starting each task, and
// every task takes one as its very last action.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

struct WaitGroup {
  std::mutex mutex;
  std::condition_variable zero;
  std::size_t count = 0;

  void Add();
  void Done();
  void Wait();
  std::size_t Pending();
};

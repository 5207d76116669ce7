// The run's task counter: the driver adds one before submitting each task,
// and every task takes one once its line is written, measured or given up:
// what the status line counts as ended.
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

#include "run/run_queue.h"

TaskQueue& TheTaskQueue() {
  static TaskQueue& queue = *new TaskQueue;
  return queue;
}

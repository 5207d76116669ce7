// The run's one queue of measurement tasks, which the measurements fill,
// every start and reap of a child wakes, and an early end stops.
#pragma once

#include "common/task_queue.h"

// Never destroyed, since threads may still use it while the main thread
// exits.
TaskQueue& TheTaskQueue();

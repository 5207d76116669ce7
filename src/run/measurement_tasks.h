// Running the measurements of every interface at once, each a task of the
// run's queue.
#pragma once

#include <string>

#include "common/wait_group.h"

// Submits one measurement of every kind (see measure/measurement.h) of name
// (never empty) to the run's task queue, each a task of its own on a stack
// of kTaskStackBytes, counting each in wg first. Returns without waiting. A
// task runs its measurement's steps, writes its line (a line that cannot be
// written ends the run early) and takes one from wg.
void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time);

// Serves the tasks that wait for a pipe, a descriptor, a process or a thread
// until every task has ended, or the run is ending early.
void ServeTests();

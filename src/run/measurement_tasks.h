// Running the two measurements of every interface at once.
#pragma once

#include <string>

#include "common/wait_group.h"

// Submits the bandwidth and then the packet-loss measurement of name (never
// empty) to the run's task queue, each a task of its own on a stack of
// kTaskStackBytes, counting each in wg first. Returns without waiting. A
// task whose line cannot be written ends the run early.
void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time);

// Serves the tasks that wait for a pipe, a descriptor, a process or a thread
// until every task has ended, or the run is ending early.
void ServeTests();

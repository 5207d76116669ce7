// Starting the two measurement tasks of one interface.
#pragma once

#include <string>

#include "common/wait_group.h"

// Starts RunSpeedTest and then RunPingTest for name (never empty), each as a
// task of its own on a stack of kTaskStackBytes, counting each in wg before
// it starts. Returns without waiting. A task whose line cannot be written
// ends the run early.
void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed, const std::string& time);

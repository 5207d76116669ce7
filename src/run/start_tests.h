// Starting the two measurement tasks of one interface.
#pragma once

#include <string>

#include "common/wait_group.h"

// Starts RunSpeedTest and then RunPingTest for name, each as a task of its
// own, counting each in wg before it starts. Returns without waiting.
void StartTests(WaitGroup& wg, const std::string& name, const std::string& speed,
                const std::string& time);

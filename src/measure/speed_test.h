// The bandwidth measurement of one interface through the external tester.
#pragma once

#include <string>
#include <vector>

#include "measure/speed_info.h"

inline constexpr const char* kTesterPath = "/tmp/speedtest";

// The tester's command line for one interface.
std::vector<std::string> SpeedTestCommand(const std::string& nic, const std::string& speed,
                                          const std::string& time);

// The report line (with its line feed) for a tester's whole output.
std::string SpeedReport(const std::string& nic, const std::string& tester_output);

// Runs the tester bound to nic and writes one report line. Writes nothing
// for an empty name.
void RunSpeedTest(const std::string& nic, const std::string& speed, const std::string& time);

// The packet-loss measurement of one interface through ping.
#pragma once

#include <string>
#include <vector>

// ping's command line: the target, the interface and the count, each one
// argument of its own.
std::vector<std::string> PingCommand(const std::string& nic, int count);

#include "common/capture_output.h"

// ping's output is a few KiB; past this it is stopped and its output dropped.
inline constexpr std::size_t kPingOutputLimit = 256 * 1024;

// How long and how much a ping run of count echo requests may take.
CaptureLimits PingLimits(int count);

struct PingResult {
  std::string capture;  // empty when stopped
  std::string stopped;  // why ping was stopped; empty when it ended by itself
};

// One ping run: ping's standard error as it comes, and for each summary
// line on its standard output the loss field and a line feed.
PingResult PingRun(const std::string& nic, int count, int field_number);

// The report line for a measurement capture; always ends with a line feed.
std::string PingReport(const std::string& nic, const std::string& capture);

// Pings through nic, 4 times to learn the summary's shape, then 30 times,
// and writes one report line. Writes nothing for an empty name.
void RunPingTest(const std::string& nic);

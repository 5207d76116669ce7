// The packet-loss measurement of one interface through ping.
#pragma once

#include <string>
#include <vector>

// ping's command line: the target, the interface and the count, each one
// argument of its own.
std::vector<std::string> PingCommand(const std::string& nic, int count);

// One ping run: ping's standard error as it comes, and for each summary
// line on its standard output the loss field and a line feed.
std::string PingRun(const std::string& nic, int count, int field_number);

// The report line for a measurement capture; always ends with a line feed.
std::string PingReport(const std::string& nic, const std::string& capture);

// Pings through nic, 4 times to learn the summary's shape, then 30 times,
// and writes one report line. Writes nothing for an empty name.
void RunPingTest(const std::string& nic);

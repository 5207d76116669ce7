// The command line: -nic, -speed and -time, each with one or two dashes.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

struct Options {
  std::string nic{};
  std::string speed{};
  std::string time{};
};

struct CommandLine {
  bool help = false;  // -h or -help: the usage text and nothing else; no options then
  Options options{};
};

// Reads the options from the arguments after the program name. Reading
// stops at the first argument that is not an option, at "-" and after "--".
// Fails with the first line of the complaint, without line feed.
Result<CommandLine> ParseOptions(const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per option, in alphabetical order.
std::string UsageText(const std::string& program);

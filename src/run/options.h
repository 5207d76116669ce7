// The command line: -nic, -speed and -time, each with one or two dashes.
#pragma once

#include <string>
#include <vector>

struct Options {
  std::string nic;
  std::string speed;
  std::string time;
};

enum class ParseOutcome { kRun, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  Options options;
  std::string error;  // the first line of the complaint, without line feed
};

// Reads the options from the arguments after the program name. Reading
// stops at the first argument that is not an option, at "-" and after "--".
ParseResult ParseOptions(const std::vector<std::string>& args);

// "Usage of PROGRAM:" and one entry per option, in alphabetical order.
std::string UsageText(const std::string& program);

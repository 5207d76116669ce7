#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct TesterArgs {
  std::string nic;
  double rate_bitps = 0;
  double duration_seconds = 0;
  std::string sink;  // ADDR[:PORT], checked by ParseSink
};

struct ParsedArgs {
  TesterArgs args;
  std::string error;  // empty when the command line is valid
};

// Upper bounds keep every later byte and nanosecond count far from overflow.
inline constexpr double kMaxRateMegabits = 1e6;
inline constexpr double kMaxDurationSeconds = 1e6;

// "12", "12.5" or ".5" immediately followed by `unit`; no sign, exponent,
// blanks, "inf" or "nan".
std::optional<double> ParseDecimalWithUnit(std::string_view text, std::string_view unit);

// Accepts: tx [--quiet] [--json] [--stat N] --bind_nic NIC [--to ADDR[:PORT]] RATE DURATION
// (options in any order, also as --name=value).
ParsedArgs ParseTesterArgs(const std::vector<std::string>& argv, const std::string& default_sink);

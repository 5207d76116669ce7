#include "tester_args.h"

#include <charconv>
#include <cmath>

std::optional<double> ParseDecimalWithUnit(std::string_view text, std::string_view unit) {
  if (text.size() <= unit.size() || !text.ends_with(unit)) return std::nullopt;
  std::string_view number = text.substr(0, text.size() - unit.size());
  size_t digits = 0;
  size_t dots = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  double value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value,
                                      std::chars_format::fixed);
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

namespace {

bool IsInteger(std::string_view text) {
  if (text.starts_with('-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::string CheckRate(const std::string& text, double& bitps) {
  std::optional<double> megabits = ParseDecimalWithUnit(text, "Mb");
  if (!megabits) {
    return "malformed RATE \"" + text +
           "\": expected a decimal number of megabits per second followed by Mb, such as 100Mb";
  }
  if (*megabits <= 0) return "RATE \"" + text + "\" must be greater than zero";
  if (*megabits > kMaxRateMegabits) return "RATE \"" + text + "\" is above 1000000Mb";
  bitps = *megabits * 1e6;
  return "";
}

std::string CheckDuration(const std::string& text, double& seconds) {
  std::optional<double> value = ParseDecimalWithUnit(text, "s");
  if (!value) {
    return "malformed DURATION \"" + text +
           "\": expected a decimal number of seconds followed by s, such as 30s";
  }
  if (*value <= 0) return "DURATION \"" + text + "\" must be greater than zero";
  if (*value > kMaxDurationSeconds) return "DURATION \"" + text + "\" is above 1000000s";
  seconds = *value;
  return "";
}

}  // namespace

ParsedArgs ParseTesterArgs(const std::vector<std::string>& argv, const std::string& default_sink) {
  ParsedArgs parsed;
  parsed.args.sink = default_sink;
  auto fail = [&parsed](std::string error) {
    parsed.error = std::move(error);
    return parsed;
  };
  const std::string usage =
      "usage: tx --quiet --json --stat -1 --bind_nic NIC [--to ADDR[:PORT]] RATE DURATION";
  if (argv.size() < 2 || argv[1] != "tx") return fail("expected the command \"tx\"; " + usage);

  bool have_nic = false;
  std::vector<std::string> positional;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (!arg.starts_with("--")) {
      positional.push_back(arg);
      continue;
    }
    std::string name = arg;
    std::optional<std::string> inline_value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      name = arg.substr(0, eq);
      inline_value = arg.substr(eq + 1);
    }
    if (name == "--quiet" || name == "--json") {
      // Output is always one quiet JSON object; the flags are accepted for
      // compatibility with the command line that nicprobe passes.
      if (inline_value) return fail("option " + name + " takes no value");
      continue;
    }
    if (name != "--stat" && name != "--bind_nic" && name != "--to") {
      return fail("unknown option \"" + arg + "\"; " + usage);
    }
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argv.size()) {
      value = argv[++i];
    } else {
      return fail("option " + name + " needs a value");
    }
    if (name == "--stat") {
      // Interim statistics are never printed, so the interval is only checked.
      if (!IsInteger(value)) return fail("option --stat needs an integer, got \"" + value + "\"");
    } else if (name == "--bind_nic") {
      if (value.empty()) return fail("option --bind_nic needs a non-empty interface name");
      parsed.args.nic = value;
      have_nic = true;
    } else {
      parsed.args.sink = value;
    }
  }
  if (!have_nic) return fail("missing --bind_nic NIC; " + usage);
  if (positional.size() != 2) {
    return fail("expected RATE and DURATION, got " + std::to_string(positional.size()) +
                " arguments; " + usage);
  }
  if (std::string error = CheckRate(positional[0], parsed.args.rate_bitps); !error.empty()) {
    return fail(error);
  }
  if (std::string error = CheckDuration(positional[1], parsed.args.duration_seconds);
      !error.empty()) {
    return fail(error);
  }
  return parsed;
}

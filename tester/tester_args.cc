#include "tester_args.h"

#include <string>

std::optional<SinkReports> ParseSinkReports(std::string_view text) {
  if (text == "auto") return SinkReports::kAuto;
  if (text == "required") return SinkReports::kRequired;
  if (text == "off") return SinkReports::kOff;
  return std::nullopt;
}

namespace {

constexpr const char kUsage[] =
    "usage: tx --quiet --json --stat -1 --bind_nic NIC [--to ADDR[:PORT]] RATE DURATION";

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

// Each takes an option's value; returns what is wrong with it, or "".
using ApplyOption = std::string (*)(const std::string& value, TesterArgs& args);

std::string CheckStatInterval(const std::string& value, TesterArgs&) {
  // Interim statistics are never printed, so the interval is only checked.
  if (!IsInteger(value)) return "option --stat needs an integer, got \"" + value + "\"";
  return "";
}

std::string SetNic(const std::string& value, TesterArgs& args) {
  if (value.empty()) return "option --bind_nic needs a non-empty interface name";
  args.nic = value;
  return "";
}

std::string SetSink(const std::string& value, TesterArgs& args) {
  args.sink = value;  // checked by ParseUdpAddress, which knows the address forms
  args.sink_given = true;
  return "";
}

std::string SetSinkReports(const std::string& value, TesterArgs& args) {
  std::optional<SinkReports> reports = ParseSinkReports(value);
  if (!reports) return "option --sink-reports needs auto, required or off, got \"" + value + "\"";
  args.sink_reports = *reports;
  return "";
}

std::string SetStamp(const std::string& value, TesterArgs& args) {
  if (value.empty()) return "option --stamp needs ADDR[:PORT] or off";
  args.stamp = value;  // checked where it is used, as --to is
  args.stamp_given = true;
  return "";
}

struct Option {
  std::string_view name;
  bool takes_value;
  ApplyOption apply;  // nullptr for a flag
};

constexpr Option kOptions[] = {
    // Output is always one quiet JSON object; the flags are accepted for
    // compatibility with the command line that nicprobe passes.
    {"--quiet", false, nullptr},  {"--json", false, nullptr}, {"--stat", true, CheckStatInterval},
    {"--bind_nic", true, SetNic}, {"--to", true, SetSink},    {"--sink-reports", true, SetSinkReports},
    {"--stamp", true, SetStamp},
};

const Option* FindOption(std::string_view name) {
  for (const Option& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Takes the option at argv[at] and its value: the text after '=' in the same
// word, or else the next word, which `at` then moves past. Returns what is
// wrong, or "".
std::string TakeOption(const std::vector<std::string>& argv, size_t& at, TesterArgs& args) {
  const std::string& word = argv[at];
  size_t equals = word.find('=');
  std::string name = word.substr(0, equals);
  const Option* option = FindOption(name);
  if (option == nullptr) return "unknown option \"" + word + "\"; " + kUsage;
  if (!option->takes_value) {
    if (equals != std::string::npos) return "option " + name + " takes no value";
    return "";
  }
  std::string value;
  if (equals != std::string::npos) {
    value = word.substr(equals + 1);
  } else if (at + 1 < argv.size()) {
    value = argv[++at];
  } else {
    return "option " + name + " needs a value";
  }
  return option->apply(value, args);
}

// Both must be present and valid; RATE is looked at first.
std::string TakeRateAndDuration(const std::vector<std::string>& positional, TesterArgs& args) {
  if (positional.size() != 2) {
    return "expected RATE and DURATION, got " + std::to_string(positional.size()) + " arguments; " + kUsage;
  }
  if (std::string error = CheckRate(positional[0], args.rate_bitps); !error.empty()) return error;
  return CheckDuration(positional[1], args.duration_seconds);
}

std::string TakeCommandLine(const std::vector<std::string>& argv, TesterArgs& args) {
  if (argv.size() < 2 || argv[1] != "tx") {
    return std::string("expected the command \"tx\"; ") + kUsage;
  }
  std::vector<std::string> positional;
  for (size_t at = 2; at < argv.size(); ++at) {
    if (!argv[at].starts_with("--")) {
      positional.push_back(argv[at]);
    } else if (std::string error = TakeOption(argv, at, args); !error.empty()) {
      return error;
    }
  }
  // SetNic refuses an empty name, so an empty one was never given.
  if (args.nic.empty()) return std::string("missing --bind_nic NIC; ") + kUsage;
  return TakeRateAndDuration(positional, args);
}

}  // namespace

ParsedArgs ParseTesterArgs(const std::vector<std::string>& argv, const std::string& default_sink,
                           SinkReports default_sink_reports) {
  ParsedArgs parsed;
  parsed.args.sink = default_sink;
  parsed.args.sink_reports = default_sink_reports;
  parsed.error = TakeCommandLine(argv, parsed.args);
  return parsed;
}

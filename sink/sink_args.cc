#include "sink_args.h"

#include <charconv>
#include <optional>
#include <string_view>

namespace {

std::optional<std::uint64_t> ParseSeconds(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > kMaxIdleSeconds) {
    return std::nullopt;
  }
  return value;
}

// Splits "--name=value" and "--name value"; false when the value is missing.
bool OptionValue(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
                 std::string& value, bool& matched) {
  std::string_view arg = args[i];
  matched = false;
  if (arg == name) {
    matched = true;
    if (i + 1 >= args.size()) return false;
    value = args[++i];
    return true;
  }
  if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
    matched = true;
    value = std::string(arg.substr(name.size() + 1));
    return true;
  }
  return true;
}

}  // namespace

std::string SinkUsage() {
  return "usage: nicprobe-sink [--listen ADDR[:PORT]]... [--idle SECONDS]\n"
         "  --listen ADDR[:PORT]  where to receive: 0.0.0.0:9, 127.0.0.1, [::]:9, [::1]:5009;\n"
         "                        repeatable; port 9 when absent; default 0.0.0.0:9 and [::]:9\n"
         "  --idle SECONDS        a session idle this long is finished and logged (default 30)\n"
         "  --help                this text\n";
}

Result<SinkArgs> ParseSinkArgs(const std::vector<std::string>& args) {
  SinkArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--help" || arg == "-h") {
      parsed.help = true;
      continue;
    }
    std::string value;
    bool matched = false;
    if (!OptionValue(args, i, "--listen", value, matched)) {
      return Failure{"--listen needs an address"};
    }
    if (matched) {
      std::optional<UdpAddress> address = ParseUdpAddress(value, kListenRules);
      if (!address) {
        return Failure{"bad --listen address '" + value +
                       "': want IPV4[:PORT] or [IPV6][:PORT], port 0 to 65535"};
      }
      parsed.listen.push_back(*address);
      continue;
    }
    if (!OptionValue(args, i, "--idle", value, matched)) {
      return Failure{"--idle needs a number of seconds"};
    }
    if (matched) {
      std::optional<std::uint64_t> seconds = ParseSeconds(value);
      if (!seconds) {
        return Failure{"bad --idle '" + value + "': want whole seconds from 1 to " +
                       std::to_string(kMaxIdleSeconds)};
      }
      parsed.idle_seconds = *seconds;
      continue;
    }
    return Failure{"unknown argument '" + arg + "'"};
  }
  if (parsed.listen.empty()) {
    parsed.default_listen = true;
    parsed.listen.push_back(*ParseUdpAddress("0.0.0.0:9", kListenRules));
    parsed.listen.push_back(*ParseUdpAddress("[::]:9", kListenRules));
  }
  return parsed;
}

#include "run/options.h"

#include <string_view>
#include <utility>

// The parser's messages and usage text ("flag provided but not defined: -x",
// "Usage of nicprobe:" with tab-indented help) are an output contract that
// scripts already rely on: they stay byte for byte as they are.
namespace {

struct OptionSpec {
  std::string_view name;
  std::string_view help;
  std::string Options::*value;
};

// Alphabetical, as the usage text lists them.
constexpr OptionSpec kOptions[] = {
    {"nic", "默认网卡eth0", &Options::nic},
    {"speed", "承诺带宽", &Options::speed},
    {"time", "测试时长", &Options::time},
};

const OptionSpec* FindOption(std::string_view name) {
  for (const OptionSpec& o : kOptions)
    if (o.name == name) return &o;
  return nullptr;
}

Failure Fail(std::string message) { return {std::move(message)}; }

}  // namespace

Result<CommandLine> ParseOptions(const std::vector<std::string>& args) {
  CommandLine result;
  size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the options and is consumed
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Fail("bad flag syntax: " + std::string(arg));
    ++i;

    bool has_value = false;
    std::string_view value;
    // The name is at least one character, so an '=' found here is never first.
    if (size_t eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const OptionSpec* option = FindOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return CommandLine{.help = true};
      return Fail("flag provided but not defined: -" + std::string(name));
    }
    if (!has_value) {
      if (i == args.size()) return Fail("flag needs an argument: -" + std::string(name));
      value = args[i++];  // taken as it is, even when it begins with '-'
    }
    result.options.*(option->value) = std::string(value);
  }
  return result;
}

std::string UsageText(const std::string& program) {
  std::string text = "Usage of " + program + ":\n";
  for (const OptionSpec& o : kOptions) {
    text += "  -";
    text += o.name;
    text += " string\n    \t";
    text += o.help;
    text += "\n";
  }
  return text;
}

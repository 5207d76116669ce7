// Feeds arbitrary argument lists (NUL-separated pieces of the input) to the
// option parser and compares its verdict with a second reading written
// straight from the user-facing option rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run/options.h"

namespace {

// Every NUL separates two arguments, and empty ones count: "a", NUL gives "a" and "", while empty
// input gives no arguments at all.
std::vector<std::string> SplitArguments(std::string_view data) {
  std::vector<std::string> args;
  if (data.empty()) return args;
  for (;;) {
    size_t nul = data.find('\0');
    args.emplace_back(data.substr(0, nul));
    if (nul == std::string_view::npos) break;
    data.remove_prefix(nul + 1);
  }
  return args;
}

enum class Outcome { kRun, kHelp, kError };

struct Expected {
  Outcome outcome = Outcome::kRun;
  Options options{};
  std::string error{};
};

// Reads left to right and returns at the first error or help flag, so nothing after it matters. A
// repeated flag overwrites its earlier value.
Expected ExpectedResult(const std::vector<std::string>& args) {
  Expected expected;
  for (size_t i = 0; i < args.size();) {
    const std::string& arg = args[i];
    if (!arg.starts_with('-') || arg == "-" || arg == "--") break;
    // One dash or two mean the same, so "-nic" and "--nic" both leave "nic". "---nic" leaves
    // "-nic", which is bad syntax.
    std::string body = arg.substr(arg.starts_with("--") ? 2 : 1);
    if (body.starts_with('-') || body.starts_with('=')) {
      expected.outcome = Outcome::kError;
      expected.error = "bad flag syntax: " + arg;
      return expected;
    }
    // From here on `i` names the word after the flag, which is where a separate value would be.
    ++i;
    size_t eq = body.find('=');
    std::string name = body.substr(0, eq);
    std::optional<std::string> value;
    // "-nic=" has a value, the empty string, and so does not take the next word as "-nic" would.
    if (eq != std::string::npos) value = body.substr(eq + 1);

    std::string* slot = name == "nic"     ? &expected.options.nic
                        : name == "speed" ? &expected.options.speed
                        : name == "time"  ? &expected.options.time
                                          : nullptr;
    if (slot == nullptr) {
      // A value is not looked at here, so "-help=x" asks for help too.
      if (name == "h" || name == "help") {
        expected.outcome = Outcome::kHelp;
        expected.options = {};
        return expected;
      }
      expected.outcome = Outcome::kError;
      expected.error = "flag provided but not defined: -" + name;
      return expected;
    }
    if (!value) {
      if (i == args.size()) {
        expected.outcome = Outcome::kError;
        expected.error = "flag needs an argument: -" + name;
        return expected;
      }
      // The next word is taken whatever it looks like: in "-nic -speed", "-speed" becomes the
      // interface name.
      value = args[i++];
    }
    *slot = *value;
  }
  return expected;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args = SplitArguments(std::string_view(reinterpret_cast<const char*>(data), size));
  Result<CommandLine> got = ParseOptions(args);
  Expected want = ExpectedResult(args);

  // The outcomes are compared first, so that below an error or options are read only when both
  // readings agree on which there is.
  Check((!got ? Outcome::kError : got->help ? Outcome::kHelp : Outcome::kRun) == want.outcome);
  if (!got) Check(got.error() == want.error);
  if (got && !got->help) {
    Check(got->options.nic == want.options.nic);
    Check(got->options.speed == want.options.speed);
    Check(got->options.time == want.options.time);
  }

  // The usage text names whatever program name it is given, unchanged.
  std::string program = args.empty() ? std::string() : args.front();
  // The name is the first fuzzed argument, so it can be empty or hold line feeds and percent
  // signs.
  std::string usage = UsageText(program);
  Check(usage.starts_with("Usage of " + program + ":\n"));
  Check(usage.ends_with("\n"));
  return 0;
}

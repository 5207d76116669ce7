/*
 * Runs argument lists through ParseOptions and compares what comes back with a table. A case names
 * one of three outcomes, which the test body derives from the Result: an error, a request for
 * help, or options to run with. The error text is compared in all three, the option values for a
 * run alone. A separate test pins the usage text byte for byte.
 */
#include "run/options.h"

#include <gtest/gtest.h>

namespace {

enum class Outcome { kRun, kHelp, kError };

struct OptionCase {
  std::vector<std::string> args;
  Outcome outcome;
  // Compared only for a run, so help and error cases can leave it out.
  Options options{};
  std::string error{};
};

class OptionRules : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionRules, ParsesAsTheRulesSay) {
  const OptionCase& c = GetParam();
  Result<CommandLine> r = ParseOptions(c.args);
  // The error is tested first because help can be read only from a Result that holds a value.
  EXPECT_EQ(!r ? Outcome::kError : r->help ? Outcome::kHelp : Outcome::kRun, c.outcome);
  // Also compared for runs and help, where both sides must be empty.
  EXPECT_EQ(r ? "" : r.error(), c.error);
  // EXPECT does not stop the test, so r is checked again before its options are read; a case that
  // failed to parse has been reported above.
  if (c.outcome == Outcome::kRun && r) {
    EXPECT_EQ(r->options.nic, c.options.nic);
    EXPECT_EQ(r->options.speed, c.options.speed);
    EXPECT_EQ(r->options.time, c.options.time);
  }
}

constexpr auto kRun = Outcome::kRun;
constexpr auto kHelp = Outcome::kHelp;
constexpr auto kError = Outcome::kError;

// The value starts after the first equals sign, so "-nic=a=b" yields "a=b". A repeated option
// keeps its last value, here eth1. "-h" ends reading like an error does: the undefined "-x" behind
// it is not reported. Names are case-sensitive, and errors about a name show it with one dash, so
// "--Nic=eth0" is reported as "-Nic", while syntax errors quote the argument as typed.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionRules,
    ::testing::Values(
        OptionCase{.args = {}, .outcome = kRun},
        OptionCase{.args = {"-nic", "eth0", "-speed", "100", "-time", "60"},
                   .outcome = kRun,
                   .options = {.nic = "eth0", .speed = "100", .time = "60"}},
        OptionCase{.args = {"--nic=eth0", "--speed", "100"},
                   .outcome = kRun,
                   .options = {.nic = "eth0", .speed = "100", .time = ""}},
        OptionCase{.args = {"-nic=a=b", "-speed="},
                   .outcome = kRun,
                   .options = {.nic = "a=b", .speed = "", .time = ""}},
        // A value in the next argument is taken even when it looks like an option.
        OptionCase{.args = {"-nic", "-speed", "-time", "--"},
                   .outcome = kRun,
                   .options = {.nic = "-speed", .speed = "", .time = "--"}},
        OptionCase{.args = {"-nic", "eth0", "-nic", "eth1"},
                   .outcome = kRun,
                   .options = {.nic = "eth1", .speed = "", .time = ""}},
        // Reading stops at a non-option, at "-" and after "--".
        OptionCase{.args = {"eth0", "-nic", "eth1", "-speed", "10"}, .outcome = kRun},
        OptionCase{.args = {"-nic", "a", "-", "-speed", "10"},
                   .outcome = kRun,
                   .options = {.nic = "a", .speed = "", .time = ""}},
        OptionCase{.args = {"-nic", "a", "--", "-speed", "10"},
                   .outcome = kRun,
                   .options = {.nic = "a", .speed = "", .time = ""}},
        OptionCase{.args = {"-nic", "a", "--", "-x"},
                   .outcome = kRun,
                   .options = {.nic = "a", .speed = "", .time = ""}},
        OptionCase{.args = {"-nic", "a", "stop", "-x"},
                   .outcome = kRun,
                   .options = {.nic = "a", .speed = "", .time = ""}},
        OptionCase{.args = {"-h"}, .outcome = kHelp}, OptionCase{.args = {"--help"}, .outcome = kHelp},
        OptionCase{.args = {"-help=yes"}, .outcome = kHelp},
        OptionCase{.args = {"-nic", "a", "-h", "-x"}, .outcome = kHelp},
        OptionCase{.args = {"-x"}, .outcome = kError, .error = "flag provided but not defined: -x"},
        OptionCase{.args = {"--Nic=eth0"}, .outcome = kError, .error = "flag provided but not defined: -Nic"},
        OptionCase{.args = {"-nic"}, .outcome = kError, .error = "flag needs an argument: -nic"},
        OptionCase{
            .args = {"-nic", "a", "--speed"}, .outcome = kError, .error = "flag needs an argument: -speed"},
        OptionCase{.args = {"---nic"}, .outcome = kError, .error = "bad flag syntax: ---nic"},
        OptionCase{.args = {"-=x"}, .outcome = kError, .error = "bad flag syntax: -=x"},
        OptionCase{.args = {"--=x"}, .outcome = kError, .error = "bad flag syntax: --=x"},
        // The first error ends reading: later arguments are not looked at.
        OptionCase{.args = {"-y", "-nic"}, .outcome = kError, .error = "flag provided but not defined: -y"}));

// The program name appears in the first line as given. The help texts are compared exactly, with
// the four spaces and the tab in front of them.
TEST(Usage, ListsEveryOptionWithItsHelp) {
  EXPECT_EQ(UsageText("./nicprobe"),
            "Usage of ./nicprobe:\n"
            "  -nic string\n    \t默认网卡eth0\n"
            "  -speed string\n    \t承诺带宽\n"
            "  -time string\n    \t测试时长\n");
}

}  // namespace

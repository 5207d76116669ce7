#include "run/options.h"

#include <gtest/gtest.h>

namespace {

struct OptionCase {
  std::vector<std::string> args;
  ParseOutcome outcome;
  Options options;
  std::string error;
};

class OptionRules : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionRules, ParsesAsTheRulesSay) {
  const OptionCase& c = GetParam();
  ParseResult r = ParseOptions(c.args);
  EXPECT_EQ(r.outcome, c.outcome);
  EXPECT_EQ(r.error, c.error);
  if (c.outcome == ParseOutcome::kRun) {
    EXPECT_EQ(r.options.nic, c.options.nic);
    EXPECT_EQ(r.options.speed, c.options.speed);
    EXPECT_EQ(r.options.time, c.options.time);
  }
}

using O = Options;
constexpr auto kRun = ParseOutcome::kRun;
constexpr auto kHelp = ParseOutcome::kHelp;
constexpr auto kError = ParseOutcome::kError;

INSTANTIATE_TEST_SUITE_P(
    Table, OptionRules,
    ::testing::Values(OptionCase{{}, kRun, O{}, ""},
                      OptionCase{
                          {"-nic", "eth0", "-speed", "100", "-time", "60"}, kRun, O{"eth0", "100", "60"}, ""},
                      OptionCase{{"--nic=eth0", "--speed", "100"}, kRun, O{"eth0", "100", ""}, ""},
                      OptionCase{{"-nic=a=b", "-speed="}, kRun, O{"a=b", "", ""}, ""},
                      // A value in the next argument is taken even when it looks like an option.
                      OptionCase{{"-nic", "-speed", "-time", "--"}, kRun, O{"-speed", "", "--"}, ""},
                      OptionCase{{"-nic", "eth0", "-nic", "eth1"}, kRun, O{"eth1", "", ""}, ""},
                      // Reading stops at a non-option, at "-" and after "--".
                      OptionCase{{"eth0", "-nic", "eth1", "-speed", "10"}, kRun, O{}, ""},
                      OptionCase{{"-nic", "a", "-", "-speed", "10"}, kRun, O{"a", "", ""}, ""},
                      OptionCase{{"-nic", "a", "--", "-speed", "10"}, kRun, O{"a", "", ""}, ""},
                      OptionCase{{"-nic", "a", "--", "-x"}, kRun, O{"a", "", ""}, ""},
                      OptionCase{{"-nic", "a", "stop", "-x"}, kRun, O{"a", "", ""}, ""},
                      OptionCase{{"-h"}, kHelp, O{}, ""}, OptionCase{{"--help"}, kHelp, O{}, ""},
                      OptionCase{{"-help=yes"}, kHelp, O{}, ""},
                      OptionCase{{"-nic", "a", "-h", "-x"}, kHelp, O{}, ""},
                      OptionCase{{"-x"}, kError, O{}, "flag provided but not defined: -x"},
                      OptionCase{{"--Nic=eth0"}, kError, O{}, "flag provided but not defined: -Nic"},
                      OptionCase{{"-nic"}, kError, O{}, "flag needs an argument: -nic"},
                      OptionCase{{"-nic", "a", "--speed"}, kError, O{}, "flag needs an argument: -speed"},
                      OptionCase{{"---nic"}, kError, O{}, "bad flag syntax: ---nic"},
                      OptionCase{{"-=x"}, kError, O{}, "bad flag syntax: -=x"},
                      OptionCase{{"--=x"}, kError, O{}, "bad flag syntax: --=x"},
                      // The first error ends reading: later arguments are not looked at.
                      OptionCase{{"-y", "-nic"}, kError, O{}, "flag provided but not defined: -y"}));

TEST(Usage, ListsEveryOptionWithItsHelp) {
  EXPECT_EQ(UsageText("./nicprobe"),
            "Usage of ./nicprobe:\n"
            "  -nic string\n    \t默认网卡eth0\n"
            "  -speed string\n    \t承诺带宽\n"
            "  -time string\n    \t测试时长\n");
}

}  // namespace

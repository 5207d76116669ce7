/*
 * Tests the tester's command line at two levels: ParseDecimalWithUnit reads one number with its
 * unit, and ParseTesterArgs handles the full argument list. The latter returns the arguments
 * together with an error text, and an empty error means success, so the accepting tests check that
 * before looking at values. Rejections are tested twice, loosely by a fragment of the message and
 * then by its exact wording.
 */
#include "tester_args.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kDefaultSink = "198.19.255.1:9";

// Puts a valid command and options in front of the tail, so the tail alone decides whether parsing
// succeeds. The -1 after --stat also shows that an option's value may begin with a dash.
std::vector<std::string> CommandLine(std::vector<std::string> tail) {
  std::vector<std::string> argv = {"nicprobe-tester", "tx", "--quiet",    "--json",
                                   "--stat",          "-1", "--bind_nic", "eth0"};
  argv.insert(argv.end(), tail.begin(), tail.end());
  return argv;
}

TEST(ParseDecimalWithUnit, AcceptsPlainDecimals) {
  // Digits on one side of the point are enough, and leading zeros do not switch to octal. Zero is
  // a valid number at this level; ParseTesterArgs is what refuses it.
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"100Mb", 100}, {"2.5Mb", 2.5}, {".5Mb", 0.5}, {"5.Mb", 5}, {"0Mb", 0}, {"007Mb", 7}};
  for (const Case& c : cases) {
    std::optional<double> parsed = ParseDecimalWithUnit(c.text, "Mb");
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_DOUBLE_EQ(*parsed, c.value) << c.text;
  }
}

TEST(ParseDecimalWithUnit, RejectsAnythingElse) {
  // The unit must match exactly, case included, and end the text. Several of these numbers, such
  // as " 5", "+5", "1e3", "inf" and "0x10", are accepted by strtod, so handing the text straight
  // to it would fail this test.
  for (const char* text : {"", "Mb", "abcMb", "-5Mb", "+5Mb", "1e3Mb", "1.2.3Mb", ".Mb", " 5Mb", "5 Mb",
                           "5Mb ", "5mb", "5MB", "5Mbit", "5", "infMb", "nanMb", "0x10Mb", "5MbMb"}) {
    EXPECT_FALSE(ParseDecimalWithUnit(text, "Mb").has_value()) << '"' << text << '"';
  }
}

TEST(ParseTesterArgs, TakesTheCommandLineThatNicprobePasses) {
  ParsedArgs parsed = ParseTesterArgs(CommandLine({"100Mb", "60s"}), kDefaultSink);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.args.nic, "eth0");
  // Mb counts decimal megabits, so 100Mb is 100,000,000 bits per second.
  EXPECT_DOUBLE_EQ(parsed.args.rate_bitps, 100e6);
  EXPECT_DOUBLE_EQ(parsed.args.duration_seconds, 60);
  EXPECT_EQ(parsed.args.sink, kDefaultSink);
}

TEST(ParseTesterArgs, TakesSinkOverrideAndOptionsInAnyOrder) {
  // Options may stand between the two plain arguments, which are told apart by order: the first is
  // the rate, the second the duration.
  ParsedArgs parsed = ParseTesterArgs(
      {"t", "tx", "2.5Mb", "--to", "[2001:db8::1]:7", "--bind_nic=ppp0", "0.5s"}, kDefaultSink);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.args.nic, "ppp0");
  EXPECT_DOUBLE_EQ(parsed.args.rate_bitps, 2.5e6);
  EXPECT_DOUBLE_EQ(parsed.args.duration_seconds, 0.5);
  // The sink stays as the text given on the command line.
  EXPECT_EQ(parsed.args.sink, "[2001:db8::1]:7");
}

TEST(ParseTesterArgs, RejectsMalformedCommandLines) {
  // error_mentions needs to appear somewhere in the error, so these cases survive rewording. Zero
  // is judged by value, since "0.0s" fails like "0s", and rates and durations over their limits
  // must name the limit, not just the bad input.
  struct Case {
    std::vector<std::string> argv;
    const char* error_mentions;
  } cases[] = {
      {{"t"}, "tx"},
      {{"t", "rx", "--bind_nic", "eth0", "1Mb", "1s"}, "tx"},
      {{"t", "tx", "1Mb", "1s"}, "--bind_nic"},
      {{"t", "tx", "--bind_nic", "", "1Mb", "1s"}, "--bind_nic"},
      {{"t", "tx", "--bind_nic"}, "--bind_nic"},
      {CommandLine({"60Mb", "60ss"}), "60ss"},
      {CommandLine({"abcMb", "60s"}), "abcMb"},
      {CommandLine({"-5Mb", "60s"}), "-5Mb"},
      {CommandLine({"0Mb", "60s"}), "greater than zero"},
      {CommandLine({"10Mb", "0s"}), "greater than zero"},
      {CommandLine({"10Mb", "0.0s"}), "greater than zero"},
      {CommandLine({"2000000Mb", "1s"}), "1000000Mb"},
      {CommandLine({"10Mb", "9999999s"}), "1000000s"},
      {CommandLine({"10Mb"}), "RATE and DURATION"},
      {CommandLine({"10Mb", "1s", "1s"}), "RATE and DURATION"},
      {CommandLine({"10Mb", "1s", "--bogus"}), "--bogus"},
      {CommandLine({"10Mb", "1s", "--quiet=yes"}), "--quiet"},
      {{"t", "tx", "--stat", "x", "--bind_nic", "eth0", "1Mb", "1s"}, "--stat"},
  };
  for (const Case& c : cases) {
    ParsedArgs parsed = ParseTesterArgs(c.argv, kDefaultSink);
    std::string shown;
    // Brackets keep empty arguments and argument boundaries visible in a failure message.
    for (const std::string& arg : c.argv) shown += "[" + arg + "]";
    EXPECT_NE(parsed.error.find(c.error_mentions), std::string::npos)
        << shown << " gave error: " << parsed.error;
  }
}

TEST(ParseTesterArgs, SaysWhatIsWrongInTheseExactWords) {
  // Added to errors about the shape of the command line: a missing command, interface, rate or
  // duration, or an unknown option. Errors about an option's value, or a bad RATE or DURATION,
  // come without it.
  const std::string usage =
      "; usage: tx --quiet --json --stat -1 --bind_nic NIC [--to ADDR[:PORT]] RATE DURATION";
  // Some cases fix which error wins: with nothing after tx, the missing interface is reported
  // before the missing RATE and DURATION. A bare "--" is an unknown option, not an end-of-options
  // marker. "--json=" counts as giving a value even though nothing follows the sign, and an empty
  // --bind_nic= fails although CommandLine already supplied eth0.
  struct Case {
    std::vector<std::string> argv;
    std::string error;
  } cases[] = {
      {{"t"}, "expected the command \"tx\"" + usage},
      {{"t", "tx", "1Mb", "1s"}, "missing --bind_nic NIC" + usage},
      {{"t", "tx"}, "missing --bind_nic NIC" + usage},
      {CommandLine({"1Mb"}), "expected RATE and DURATION, got 1 arguments" + usage},
      {CommandLine({"1Mb", "1s", "--bogus=3"}), "unknown option \"--bogus=3\"" + usage},
      {CommandLine({"1Mb", "1s", "--"}), "unknown option \"--\"" + usage},
      {CommandLine({"1Mb", "1s", "--json="}), "option --json takes no value"},
      {CommandLine({"1Mb", "1s", "--to"}), "option --to needs a value"},
      {CommandLine({"1Mb", "1s", "--stat="}), "option --stat needs an integer, got \"\""},
      {CommandLine({"1Mb", "1s", "--bind_nic="}), "option --bind_nic needs a non-empty interface name"},
      // The first mistake on the line is the one reported.
      {{"t", "tx", "--stat", "x", "--bogus", "--bind_nic", "eth0", "1Mb", "1s"},
       "option --stat needs an integer, got \"x\""},
      {{"t", "tx", "--bogus", "--stat", "x", "--bind_nic", "eth0", "1Mb", "1s"},
       "unknown option \"--bogus\"" + usage},
      {CommandLine({"abcMb", "1s"}),
       "malformed RATE \"abcMb\": expected a decimal number of megabits per second followed by "
       "Mb, such as 100Mb"},
      {CommandLine({"0Mb", "1s"}), "RATE \"0Mb\" must be greater than zero"},
      {CommandLine({"2000000Mb", "1s"}), "RATE \"2000000Mb\" is above 1000000Mb"},
      {CommandLine({"1Mb", "1ss"}),
       "malformed DURATION \"1ss\": expected a decimal number of seconds followed by s, such as "
       "30s"},
      {CommandLine({"1Mb", "0s"}), "DURATION \"0s\" must be greater than zero"},
      {CommandLine({"1Mb", "1000001s"}), "DURATION \"1000001s\" is above 1000000s"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.argv) shown += "[" + arg + "]";
    EXPECT_EQ(ParseTesterArgs(c.argv, kDefaultSink).error, c.error) << shown;
  }
}

TEST(ParseTesterArgs, LetsTheLastOfARepeatedOptionWin) {
  // The repeats mix the "--name=value" and "--name value" forms, so the later one must win
  // whichever way either was written. The second --to has no port, and the sink is expected back
  // without one added.
  ParsedArgs parsed = ParseTesterArgs({"t", "tx", "--bind_nic=eth0", "--to", "[2001:db8::1]:7", "--stat=-1",
                                       "1Mb", "1s", "--bind_nic", "eth1", "--to=198.19.0.1"},
                                      kDefaultSink);
  ASSERT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.args.nic, "eth1");
  EXPECT_EQ(parsed.args.sink, "198.19.0.1");
}

}  // namespace

/*
 * Covers both ends of the speed tester: the command and deadline it is run with, and the JSON it
 * prints. Three tables, for syntax, fields and wrong kinds of value, feed one test body around
 * DecodeSpeedInfo. SpeedReport is then checked from raw output to finished line, where a decoding
 * error comes back as the reason of the failure. TesterSeconds and TesterDeadline are checked on
 * the same inputs, because the deadline is built on the duration read.
 */
#include "measure/speed_info.h"

#include <gtest/gtest.h>

#include <optional>

#include "measure/bandwidth.h"

namespace {

struct DecodeCase {
  std::string input;
  bool ok;
  std::string error{};  // checked when not empty
  // Compared only when ok is set. Left out, it stands for a fresh SpeedInfo, which is what the
  // input null must give.
  SpeedInfo expected{};
};

// One empty fixture serves three instantiations; their prefixes Syntax, Fields and WrongKinds must
// differ to keep the test names apart.
class DecodeRules : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRules, DecodesAsTheRulesSay) {
  const DecodeCase& c = GetParam();
  Result<SpeedInfo> d = DecodeSpeedInfo(c.input);
  // Taken before the checks so that an unexpected failure prints its reason.
  std::string error = d ? "" : d.error();
  EXPECT_EQ(d.ok(), c.ok) << error;
  if (!c.error.empty()) {
    EXPECT_EQ(error, c.error);
  }
  // Tests d as well, because a failed EXPECT lets the test go on and a failed decoding has no
  // value to read.
  if (c.ok && d) {
    EXPECT_EQ(d->Code, c.expected.Code);
    EXPECT_EQ(d->Message, c.expected.Message);
    // Compared without a tolerance: 1500 and 95500000 are exact in a double, and
    // 18446744073709551615 rounds to 2^64 on both sides.
    EXPECT_EQ(d->SendNicBitps, c.expected.SendNicBitps);
  }
}

// Expected wherever the input stops before its value is complete, which includes input that is
// empty or all whitespace.
const std::string kEnd = "unexpected end of JSON input";

// The offending character is shown as one code point: 0xEF, the first byte of a byte order mark,
// appears as U+00EF, in UTF-8 the bytes C3 AF. A single quote is escaped and NUL is written as
// \x00. Text behind a complete value is judged by its first character, so "{}tru" complains about
// 't' and not about the end of input. Byte positions count from 1: in {"Code" 1} the number is
// byte 9.
INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeRules,
    ::testing::Values(
        DecodeCase{.input = "", .ok = false, .error = kEnd},
        DecodeCase{.input = " \n\t\r ", .ok = false, .error = kEnd},
        DecodeCase{.input = "{\"Message\":\"run", .ok = false, .error = kEnd},
        DecodeCase{.input = "{\"Code\":1", .ok = false, .error = kEnd},
        DecodeCase{.input = "[1,", .ok = false, .error = kEnd},
        DecodeCase{.input = "-", .ok = false, .error = kEnd},
        DecodeCase{.input = "tru", .ok = false, .error = kEnd},
        DecodeCase{.input = "bash: /tmp/speedtest: No such file",
                   .ok = false,
                   .error = "invalid character 'b' looking for beginning of value"},
        DecodeCase{
            .input = "'x'", .ok = false, .error = "invalid character '\\'' looking for beginning of value"},
        DecodeCase{.input = "\xef\xbb\xbf{}",
                   .ok = false,
                   .error = "invalid character '\xc3\xaf' looking for beginning of value"},
        DecodeCase{.input = std::string("\0{}", 3),
                   .ok = false,
                   .error = "invalid character '\\x00' looking for beginning of value"},
        DecodeCase{.input = "{\"Message\":\"run normally\"}\nWarning",
                   .ok = false,
                   .error = "invalid character 'W' after top-level value"},
        DecodeCase{.input = "{} {}", .ok = false, .error = "invalid character '{' after top-level value"},
        DecodeCase{.input = "12x", .ok = false, .error = "invalid character 'x' after top-level value"},
        DecodeCase{.input = "{}tru", .ok = false, .error = "invalid character 't' after top-level value"},
        // A later syntax error outweighs an earlier kind mismatch.
        DecodeCase{.input = "{\"Code\":\"x\",", .ok = false, .error = kEnd},
        DecodeCase{.input = "{\"Code\" 1}",
                   .ok = false,
                   .error = "syntax error at byte 9: unexpected number literal; expected ':'"},
        DecodeCase{.input = "{\"a\":[1,}",
                   .ok = false,
                   .error = "syntax error at byte 9: unexpected '}'; expected '[', '{', or a literal"}));

// Keys match without regard to case, and the long s, U+017F (bytes C5 BF), counts as an s. Escapes
// in keys are decoded before matching. Of two keys for one field the later wins, and null leaves a
// field at its default. Unknown keys are skipped with all they contain, so the nested Code 5 does
// not disturb the outer 2. Code accepts both ends of the int32 range.
INSTANTIATE_TEST_SUITE_P(
    Fields, DecodeRules,
    ::testing::Values(
        DecodeCase{.input = "  {\"Code\":7,\"Message\":\"run normally\",\"SendNicBitps\":95500000}\n",
                   .ok = true,
                   .expected = {.Code = 7, .Message = "run normally", .SendNicBitps = 95500000}},
        DecodeCase{.input = "null", .ok = true},
        DecodeCase{.input = "{\"Code\":null,\"Message\":null,\"SendNicBitps\":null}", .ok = true},
        DecodeCase{.input = "{\"message\":\"a\",\"CODE\":-3,\"sendnicbitps\":1.5e3}",
                   .ok = true,
                   .expected = {.Code = -3, .Message = "a", .SendNicBitps = 1500}},
        DecodeCase{.input = "{\"Message\":\"a\",\"message\":\"b\"}",
                   .ok = true,
                   .expected = {.Code = 0, .Message = "b", .SendNicBitps = 0}},
        DecodeCase{.input = "{\"me\xc5\xbf\xc5\xbf"
                            "age\":\"long s\"}",
                   .ok = true,
                   .expected = {.Code = 0, .Message = "long s", .SendNicBitps = 0}},
        DecodeCase{.input = "{\"Other\":{\"Code\":5,\"x\":[1,{}]},\"Code\":2}",
                   .ok = true,
                   .expected = {.Code = 2, .Message = "", .SendNicBitps = 0}},
        DecodeCase{.input = "{\"Code\":2147483647}",
                   .ok = true,
                   .expected = {.Code = 2147483647, .Message = "", .SendNicBitps = 0}},
        DecodeCase{.input = "{\"Code\":-2147483648}",
                   .ok = true,
                   .expected = {.Code = -2147483648, .Message = "", .SendNicBitps = 0}},
        DecodeCase{
            .input = "{\"Code\":-0}", .ok = true, .expected = {.Code = 0, .Message = "", .SendNicBitps = 0}},
        DecodeCase{.input = "{\"SendNicBitps\":18446744073709551615}",
                   .ok = true,
                   .expected = {.Code = 0, .Message = "", .SendNicBitps = 18446744073709551615.0}},
        DecodeCase{.input = "{\"M\\u0065ssage\":\"\\u00e9\"}",
                   .ok = true,
                   .expected = {.Code = 0, .Message = "\xc3\xa9", .SendNicBitps = 0}}));

// Code takes a number only if it is written as an integer within int32: 2147483648 is one too
// many, and 1.0 and 1e2 fail although their values are whole. Such errors repeat the number as it
// was written. 1e400 is too large for a double, so the JSON parser itself stops, at the last byte
// of the number: the brace, key and colon fill bytes 1 to 16, the number 17 to 21. That row
// includes the library's own wording, so it depends on the library keeping it.
INSTANTIATE_TEST_SUITE_P(
    WrongKinds, DecodeRules,
    ::testing::Values(
        DecodeCase{.input = "[]", .ok = false, .error = "cannot decode array into SpeedInfo"},
        DecodeCase{.input = "\"run normally\"", .ok = false, .error = "cannot decode string into SpeedInfo"},
        DecodeCase{.input = "42", .ok = false, .error = "cannot decode number into SpeedInfo"},
        DecodeCase{.input = "true", .ok = false, .error = "cannot decode bool into SpeedInfo"},
        DecodeCase{.input = "{\"Code\":2147483648}",
                   .ok = false,
                   .error = "cannot decode number 2147483648 into field Code of type int32"},
        DecodeCase{.input = "{\"Code\":-2147483649}",
                   .ok = false,
                   .error = "cannot decode number -2147483649 into field Code of type int32"},
        DecodeCase{.input = "{\"Code\":1.0}",
                   .ok = false,
                   .error = "cannot decode number 1.0 into field Code of type int32"},
        DecodeCase{.input = "{\"Code\":1e2}",
                   .ok = false,
                   .error = "cannot decode number 1e2 into field Code of type int32"},
        DecodeCase{.input = "{\"Code\":\"1\"}",
                   .ok = false,
                   .error = "cannot decode string into field Code of type int32"},
        DecodeCase{.input = "{\"Message\":1}",
                   .ok = false,
                   .error = "cannot decode number into field Message of type string"},
        DecodeCase{.input = "{\"Message\":[\"run normally\"]}",
                   .ok = false,
                   .error = "cannot decode array into field Message of type string"},
        DecodeCase{.input = "{\"SendNicBitps\":\"95\"}",
                   .ok = false,
                   .error = "cannot decode string into field SendNicBitps of type float64"},
        DecodeCase{.input = "{\"SendNicBitps\":true}",
                   .ok = false,
                   .error = "cannot decode bool into field SendNicBitps of type float64"},
        DecodeCase{
            .input = "{\"SendNicBitps\":1e400}",
            .ok = false,
            .error =
                "syntax error at byte 21: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
        // A mismatch fails the whole decoding even though Message was filled.
        DecodeCase{.input = "{\"Message\":\"run normally\",\"Code\":{}}",
                   .ok = false,
                   .error = "cannot decode object into field Code of type int32"}));

struct ReportCase {
  std::string output;
  std::string line;
};

class SpeedReportLines : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SpeedReportLines, FormatsTheLine) {
  EXPECT_EQ(SpeedReport("eth0", GetParam().output), GetParam().line);
}

// A speed is reported only if Message is exactly "run normally"; a capital R or a trailing space
// makes the line a failure with that Message as its reason. Without a Message the reason is empty,
// and output that cannot be decoded gives the decoding error instead. The speed is SendNicBitps
// divided by a million, with two decimals: 95500000 becomes 95.50.
INSTANTIATE_TEST_SUITE_P(
    Table, SpeedReportLines,
    ::testing::Values(
        ReportCase{.output = "{\"Message\":\"run normally\",\"SendNicBitps\":95500000}",
                   .line = "网卡eth0测速结果:95.50Mbps\n"},
        ReportCase{.output = "{\"Message\":\"run normally\",\"SendNicBitps\":0}",
                   .line = "网卡eth0测速结果:0.00Mbps\n"},
        // Exact ties in binary go to the even digit: 0.125 and 0.375 Mbps.
        ReportCase{.output = "{\"Message\":\"run normally\",\"SendNicBitps\":125000}",
                   .line = "网卡eth0测速结果:0.12Mbps\n"},
        ReportCase{.output = "{\"Message\":\"run normally\",\"SendNicBitps\":375000}",
                   .line = "网卡eth0测速结果:0.38Mbps\n"},
        ReportCase{.output = "{\"Message\":\"Run normally\",\"SendNicBitps\":1}",
                   .line = "网卡eth0测速异常,错误原因:Run normally\n"},
        ReportCase{.output = "{\"Message\":\"run normally \"}",
                   .line = "网卡eth0测速异常,错误原因:run normally \n"},
        ReportCase{.output = "{\"Code\":3}", .line = "网卡eth0测速异常,错误原因:\n"},
        ReportCase{.output = "null", .line = "网卡eth0测速异常,错误原因:\n"},
        ReportCase{.output = "", .line = "网卡eth0测速异常,错误原因:unexpected end of JSON input\n"},
        ReportCase{.output = "{\"Message\":\"run normally\",\"SendNicBitps\":1}\n{}",
                   .line = "网卡eth0测速异常,错误原因:invalid character '{' after top-level value\n"}));

TEST(TesterCommand, PassesEachValueAsOneArgument) {
  // Speed and time get their units here: "100" becomes "100Mb" and "60" becomes "60s".
  EXPECT_EQ(TesterCommand("eth0", "100", "60"),
            (std::vector<std::string>{"/tmp/speedtest", "tx", "--quiet", "--json", "--stat", "-1",
                                      "--bind_nic", "eth0", "100Mb", "60s"}));
  // An empty time is replaced by the default of 30 seconds.
  EXPECT_EQ(TesterCommand("a b;$(x)", "1", "").back(), "30s");
  // Element 7 follows --bind_nic; shell syntax in the name is passed on as it is.
  EXPECT_EQ(TesterCommand("a b;$(x)", "1", "60s")[7], "a b;$(x)");
  // The s is appended without a look at the value, which is why TesterSeconds finds no duration in
  // "60s".
  EXPECT_EQ(TesterCommand("e", "1", "60s").back(), "60ss");
}

// The one reading of -time, the tester's own (it gets time followed by "s"):
// the tester's deadline and the progress estimate both rest on it. What the
// tester refuses it refuses at once: no estimate then, and the deadline of
// the default duration.
TEST(TesterSeconds, ReadsTheDurationAsTheTesterDoes) {
  struct Case {
    std::string time;
    // Empty for a time that the tester refuses.
    std::optional<double> seconds;
    // The duration plus 10 seconds: 2.5 gives 2500 + 10000 = 12500. Without a usable duration the
    // default counts, 30000 + 10000 = 40000.
    long long deadline_ms;
  };
  // A usable time consists of digits with at most one point, which may come first or last, and its
  // value lies above 0 and at most at 1000000. Signs, exponents, spaces and a lone point are
  // refused. The empty time is not a refusal: it shares the deadline of 40000 with the refused
  // ones but does have a duration, 30.
  const Case cases[] = {
      {.time = "", .seconds = 30, .deadline_ms = 40000},
      {.time = "60", .seconds = 60, .deadline_ms = 70000},
      {.time = "2.5", .seconds = 2.5, .deadline_ms = 12500},
      {.time = ".5", .seconds = 0.5, .deadline_ms = 10500},
      {.time = "5.", .seconds = 5, .deadline_ms = 15000},
      {.time = "007", .seconds = 7, .deadline_ms = 17000},
      {.time = "1000000", .seconds = 1e6, .deadline_ms = 1000010000},
      {.time = "60s", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "0", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "0.0", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "1000000.5", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "-5", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "+5", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "1e3", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = " 60", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "inf", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = ".", .seconds = std::nullopt, .deadline_ms = 40000},
      {.time = "1.2.3", .seconds = std::nullopt, .deadline_ms = 40000},
  };
  for (const Case& c : cases) {
    // The quotes in the message make an empty time or a leading space visible.
    EXPECT_EQ(TesterSeconds(c.time), c.seconds) << "'" << c.time << "'";
    // count() is in the duration's own unit, so this also pins TesterDeadline to milliseconds.
    EXPECT_EQ(TesterDeadline(c.time).count(), c.deadline_ms) << "'" << c.time << "'";
  }
}

}  // namespace

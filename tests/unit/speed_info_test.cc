#include "measure/speed_info.h"

#include <gtest/gtest.h>

#include "measure/bandwidth.h"

namespace {

struct DecodeCase {
  std::string input;
  bool ok;
  std::string error;  // checked when not empty
  SpeedInfo expected;
};

class DecodeRules : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRules, DecodesAsTheRulesSay) {
  const DecodeCase& c = GetParam();
  SpeedInfo info;
  SpeedInfoDecoding d = DecodeSpeedInfo(c.input, info);
  EXPECT_EQ(d.ok, c.ok) << d.error;
  if (!c.error.empty()) {
    EXPECT_EQ(d.error, c.error);
  }
  if (c.ok) {
    EXPECT_EQ(info.Code, c.expected.Code);
    EXPECT_EQ(info.Message, c.expected.Message);
    EXPECT_EQ(info.SendNicBitps, c.expected.SendNicBitps);
  }
}

const std::string kEnd = "unexpected end of JSON input";

INSTANTIATE_TEST_SUITE_P(
    Syntax, DecodeRules,
    ::testing::Values(
        DecodeCase{"", false, kEnd, {}}, DecodeCase{" \n\t\r ", false, kEnd, {}},
        DecodeCase{"{\"Message\":\"run", false, kEnd, {}}, DecodeCase{"{\"Code\":1", false, kEnd, {}},
        DecodeCase{"[1,", false, kEnd, {}}, DecodeCase{"-", false, kEnd, {}},
        DecodeCase{"tru", false, kEnd, {}},
        DecodeCase{"bash: /tmp/speedtest: No such file",
                   false,
                   "invalid character 'b' looking for beginning of value",
                   {}},
        DecodeCase{"'x'", false, "invalid character '\\'' looking for beginning of value", {}},
        DecodeCase{
            "\xef\xbb\xbf{}", false, "invalid character '\xc3\xaf' looking for beginning of value", {}},
        DecodeCase{
            std::string("\0{}", 3), false, "invalid character '\\x00' looking for beginning of value", {}},
        DecodeCase{"{\"Message\":\"run normally\"}\nWarning",
                   false,
                   "invalid character 'W' after top-level value",
                   {}},
        DecodeCase{"{} {}", false, "invalid character '{' after top-level value", {}},
        DecodeCase{"12x", false, "invalid character 'x' after top-level value", {}},
        DecodeCase{"{}tru", false, "invalid character 't' after top-level value", {}},
        // A later syntax error outweighs an earlier kind mismatch.
        DecodeCase{"{\"Code\":\"x\",", false, kEnd, {}},
        DecodeCase{
            "{\"Code\" 1}", false, "syntax error at byte 9: unexpected number literal; expected ':'", {}},
        DecodeCase{"{\"a\":[1,}",
                   false,
                   "syntax error at byte 9: unexpected '}'; expected '[', '{', or a literal",
                   {}}));

INSTANTIATE_TEST_SUITE_P(
    Fields, DecodeRules,
    ::testing::Values(
        DecodeCase{"  {\"Code\":7,\"Message\":\"run normally\",\"SendNicBitps\":95500000}\n",
                   true,
                   "",
                   {7, "run normally", 95500000}},
        DecodeCase{"null", true, "", {}},
        DecodeCase{"{\"Code\":null,\"Message\":null,\"SendNicBitps\":null}", true, "", {}},
        DecodeCase{"{\"message\":\"a\",\"CODE\":-3,\"sendnicbitps\":1.5e3}", true, "", {-3, "a", 1500}},
        DecodeCase{"{\"Message\":\"a\",\"message\":\"b\"}", true, "", {0, "b", 0}},
        DecodeCase{"{\"me\xc5\xbf\xc5\xbf"
                   "age\":\"long s\"}",
                   true,
                   "",
                   {0, "long s", 0}},
        DecodeCase{"{\"Other\":{\"Code\":5,\"x\":[1,{}]},\"Code\":2}", true, "", {2, "", 0}},
        DecodeCase{"{\"Code\":2147483647}", true, "", {2147483647, "", 0}},
        DecodeCase{"{\"Code\":-2147483648}", true, "", {-2147483648, "", 0}},
        DecodeCase{"{\"Code\":-0}", true, "", {0, "", 0}},
        DecodeCase{"{\"SendNicBitps\":18446744073709551615}", true, "", {0, "", 18446744073709551615.0}},
        DecodeCase{"{\"M\\u0065ssage\":\"\\u00e9\"}", true, "", {0, "\xc3\xa9", 0}}));

INSTANTIATE_TEST_SUITE_P(
    WrongKinds, DecodeRules,
    ::testing::Values(
        DecodeCase{"[]", false, "cannot decode array into SpeedInfo", {}},
        DecodeCase{"\"run normally\"", false, "cannot decode string into SpeedInfo", {}},
        DecodeCase{"42", false, "cannot decode number into SpeedInfo", {}},
        DecodeCase{"true", false, "cannot decode bool into SpeedInfo", {}},
        DecodeCase{"{\"Code\":2147483648}",
                   false,
                   "cannot decode number 2147483648 into field Code of type int32",
                   {}},
        DecodeCase{"{\"Code\":-2147483649}",
                   false,
                   "cannot decode number -2147483649 into field Code of type int32",
                   {}},
        DecodeCase{"{\"Code\":1.0}", false, "cannot decode number 1.0 into field Code of type int32", {}},
        DecodeCase{"{\"Code\":1e2}", false, "cannot decode number 1e2 into field Code of type int32", {}},
        DecodeCase{"{\"Code\":\"1\"}", false, "cannot decode string into field Code of type int32", {}},
        DecodeCase{"{\"Message\":1}", false, "cannot decode number into field Message of type string", {}},
        DecodeCase{"{\"Message\":[\"run normally\"]}",
                   false,
                   "cannot decode array into field Message of type string",
                   {}},
        DecodeCase{"{\"SendNicBitps\":\"95\"}",
                   false,
                   "cannot decode string into field SendNicBitps of type float64",
                   {}},
        DecodeCase{"{\"SendNicBitps\":true}",
                   false,
                   "cannot decode bool into field SendNicBitps of type float64",
                   {}},
        DecodeCase{
            "{\"SendNicBitps\":1e400}",
            false,
            "syntax error at byte 21: [json.exception.out_of_range.406] number overflow parsing '1e400'",
            {}},
        // A mismatch fails the whole decoding even though Message was filled.
        DecodeCase{"{\"Message\":\"run normally\",\"Code\":{}}",
                   false,
                   "cannot decode object into field Code of type int32",
                   {}}));

struct ReportCase {
  std::string output;
  std::string line;
};

class SpeedReportLines : public ::testing::TestWithParam<ReportCase> {};

TEST_P(SpeedReportLines, FormatsTheLine) {
  EXPECT_EQ(SpeedReport("eth0", GetParam().output), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SpeedReportLines,
    ::testing::Values(
        ReportCase{"{\"Message\":\"run normally\",\"SendNicBitps\":95500000}",
                   "网卡eth0测速结果:95.50Mbps\n"},
        ReportCase{"{\"Message\":\"run normally\",\"SendNicBitps\":0}", "网卡eth0测速结果:0.00Mbps\n"},
        // Exact ties in binary go to the even digit: 0.125 and 0.375 Mbps.
        ReportCase{"{\"Message\":\"run normally\",\"SendNicBitps\":125000}", "网卡eth0测速结果:0.12Mbps\n"},
        ReportCase{"{\"Message\":\"run normally\",\"SendNicBitps\":375000}", "网卡eth0测速结果:0.38Mbps\n"},
        ReportCase{"{\"Message\":\"Run normally\",\"SendNicBitps\":1}",
                   "网卡eth0测速异常,错误原因:Run normally\n"},
        ReportCase{"{\"Message\":\"run normally \"}", "网卡eth0测速异常,错误原因:run normally \n"},
        ReportCase{"{\"Code\":3}", "网卡eth0测速异常,错误原因:\n"},
        ReportCase{"null", "网卡eth0测速异常,错误原因:\n"},
        ReportCase{"", "网卡eth0测速异常,错误原因:unexpected end of JSON input\n"},
        ReportCase{"{\"Message\":\"run normally\",\"SendNicBitps\":1}\n{}",
                   "网卡eth0测速异常,错误原因:invalid character '{' after top-level value\n"}));

TEST(TesterCommand, PassesEachValueAsOneArgument) {
  EXPECT_EQ(TesterCommand("eth0", "100", "60"),
            (std::vector<std::string>{"/tmp/speedtest", "tx", "--quiet", "--json", "--stat", "-1",
                                      "--bind_nic", "eth0", "100Mb", "60s"}));
  EXPECT_EQ(TesterCommand("a b;$(x)", "1", "").back(), "30s");
  EXPECT_EQ(TesterCommand("a b;$(x)", "1", "60s")[7], "a b;$(x)");
  EXPECT_EQ(TesterCommand("e", "1", "60s").back(), "60ss");
}

}  // namespace

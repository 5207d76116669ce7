#include "result_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

namespace {

// nicprobe accepts only a capture that is exactly one JSON value.
nlohmann::json ParseWhole(const std::string& text) { return nlohmann::json::parse(text); }

TEST(FormatResult, PrintsOneObjectWithTheThreeKeys) {
  nlohmann::json object = ParseWhole(FormatResult(TesterResult{0, "run normally", 95.5e6}));
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(object.size(), 3u);
  EXPECT_TRUE(object["Code"].is_number_integer());
  EXPECT_EQ(object["Message"], "run normally");
  EXPECT_DOUBLE_EQ(object["SendNicBitps"].get<double>(), 95.5e6);
}

TEST(FormatResult, StaysValidJsonForHostileInterfaceNames) {
  std::string message = "interface \"a\\b\x01\xff\xfe\" does not exist";
  std::string text = FormatResult(TesterResult{2, message, 0});
  nlohmann::json object = ParseWhole(text);
  EXPECT_EQ(object["Code"], 2);
  EXPECT_NE(object["Message"].get<std::string>().find("a\\b\x01"), std::string::npos);
}

TEST(FormatResult, NeverPrintsNullForTheRate) {
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    nlohmann::json object = ParseWhole(FormatResult(TesterResult{0, "run normally", rate}));
    EXPECT_TRUE(object["SendNicBitps"].is_number());
  }
}

}  // namespace

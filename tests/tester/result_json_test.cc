#include "result_json.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// nicprobe accepts only a capture that is exactly one JSON value.
nlohmann::json ParseWhole(const std::string& text) { return nlohmann::json::parse(text); }

TEST(FormatResult, PrintsOneObjectWithTheThreeKeys) {
  nlohmann::json object =
      ParseWhole(FormatResult(TesterResult{.Code = 0, .Message = "run normally", .SendNicBitps = 95.5e6}));
  ASSERT_TRUE(object.is_object());
  EXPECT_EQ(object.size(), 3u);
  EXPECT_TRUE(object["Code"].is_number_integer());
  EXPECT_EQ(object["Message"], "run normally");
  EXPECT_DOUBLE_EQ(object["SendNicBitps"].get<double>(), 95.5e6);
}

TEST(FormatResult, StaysValidJsonForHostileInterfaceNames) {
  // JSON forbids a raw 0x01 inside a string, and 0xff and 0xfe cannot occur in UTF-8, so copying
  // the message unchanged would make the parse throw. The last check covers just the part before
  // the two invalid bytes, leaving open what replaces them.
  std::string message = "interface \"a\\b\x01\xff\xfe\" does not exist";
  std::string text = FormatResult(TesterResult{.Code = 2, .Message = message});
  nlohmann::json object = ParseWhole(text);
  EXPECT_EQ(object["Code"], 2);
  EXPECT_NE(object["Message"].get<std::string>().find("a\\b\x01"), std::string::npos);
}

TEST(FormatResult, NeverPrintsNullForTheRate) {
  // JSON has no notation for NaN or infinity, so some number has to stand in; which one is left
  // open.
  for (double rate : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    nlohmann::json object =
        ParseWhole(FormatResult(TesterResult{.Code = 0, .Message = "run normally", .SendNicBitps = rate}));
    EXPECT_TRUE(object["SendNicBitps"].is_number());
  }
}

// Runs WriteResult with standard output sent to a file, and returns what
// landed there.
std::string CaptureWriteResult(const TesterResult& result) {
  // Text still buffered from earlier output would otherwise be flushed into the temporary file
  // after the switch.
  std::fflush(stdout);
  FILE* file = std::tmpfile();
  if (file == nullptr) return "(no temporary file)";
  // Keeps the real standard output reachable so that it can be put back below.
  int saved = dup(STDOUT_FILENO);
  dup2(fileno(file), STDOUT_FILENO);
  WriteResult(result);
  // Nothing here flushes stdout after WriteResult, so output it left in the buffer would miss the
  // file and fail the comparison.
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string written;
  // The duplicated descriptor shares its file offset with this stream, so reading has to go back
  // to the start first.
  std::rewind(file);
  // c is an int so that EOF stays distinct from a 0xFF byte.
  for (int c; (c = std::fgetc(file)) != EOF;) written += static_cast<char>(c);
  std::fclose(file);
  return written;
}

TEST(WriteResult, WritesTheWholeObjectAndNothingElse) {
  // Large, so that a writer that stops after one chunk would show.
  TesterResult result{kSendFailed, std::string(200000, 'x'), 0, std::nullopt};
  EXPECT_EQ(CaptureWriteResult(result), FormatResult(result));
}

}  // namespace

namespace {

// Which figure SendNicBitps is, and the others beside it.
TEST(FormatResult, SaysWhichFigureItPrints) {
  Provenance sustained{.method = "sink", .sink = "answered", .interface_bitps = 99e6, .sink_bitps = 40.3e6};
  sustained.figure = "sustained";
  sustained.mean_bitps = 56.7e6;
  sustained.peak_bitps = 95.6e6;
  sustained.boost_bytes = 10485760;
  sustained.boost_ms = 1400;
  nlohmann::json object = ParseWhole(FormatResult(
      TesterResult{.Code = 0, .Message = "run normally", .SendNicBitps = 40.3e6, .provenance = sustained}));
  EXPECT_EQ(object["Figure"], "sustained");
  EXPECT_DOUBLE_EQ(object["MeanBitps"].get<double>(), 56.7e6);
  EXPECT_DOUBLE_EQ(object["PeakBitps"].get<double>(), 95.6e6);
  EXPECT_DOUBLE_EQ(object["BoostBytes"].get<double>(), 10485760);
  EXPECT_DOUBLE_EQ(object["BoostMs"].get<double>(), 1400);

  Provenance mean{.method = "sink", .sink = "answered", .interface_bitps = 99e6, .sink_bitps = 81.4e6};
  mean.figure = "mean";
  mean.mean_bitps = 81.4e6;
  object = ParseWhole(FormatResult(
      TesterResult{.Code = 0, .Message = "run normally", .SendNicBitps = 81.4e6, .provenance = mean}));
  EXPECT_EQ(object["Figure"], "mean");
  EXPECT_FALSE(object.contains("PeakBitps")) << "a run too short to tell has no peak or boost";
  EXPECT_FALSE(object.contains("BoostBytes"));

  Provenance interface { .method = "interface", .sink = "not asked", .interface_bitps = 99e6 };
  object = ParseWhole(FormatResult(
      TesterResult{.Code = 0, .Message = "run normally", .SendNicBitps = 99e6, .provenance = interface}));
  EXPECT_FALSE(object.contains("Figure")) << "only a sink's figure is one or the other";
}

}  // namespace

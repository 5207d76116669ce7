#include <gtest/gtest.h>

#include "base/label_text.h"
#include "record/utc_time.h"
#include "record_test_support.h"

namespace {

TEST(HistoryTime, IsoTimesAndSpans) {
  const std::int64_t now = kDecember + 12 * kHourMs;
  struct Case {
    const char* text;
    std::int64_t want;
  };
  const Case cases[] = {
      {"2026-12-01", kDecember},
      {"2026-12-01T10:00", kDecember + 10 * kHourMs},
      {"2026-12-01t10:00", kDecember + 10 * kHourMs},
      {"2026-12-01 10:00:05", kDecember + 10 * kHourMs + 5000},
      {"2026-12-01T10:00:05.250Z", kDecember + 10 * kHourMs + 5250},
      {"2026-12-01T10:00+02:00", kDecember + 8 * kHourMs},
      {"2026-12-01T10:00:00-0500", kDecember + 15 * kHourMs},
      {"2026-12-01T10:00+05", kDecember + 5 * kHourMs},
      {"2024-02-29", 1709164800000},
      {"1970-01-01T00:00Z", 0},
      {"90m", now - 90 * 60000},
      {"24h", now - kDayMs},
      {"7d", now - 7 * kDayMs},
      {"30s", now - 30000},
      {"2w", now - 14 * kDayMs},
      {"0h", now},
  };
  for (const Case& c : cases) {
    Result<std::int64_t> parsed = ParseTimeOrSpan(c.text, now);
    ASSERT_TRUE(parsed.ok()) << c.text << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.want) << c.text;
  }
  const char* refused[] = {"",
                           "yesterday",
                           "2026-13-01",
                           "2026-02-29",
                           "2026-12-32",
                           "2026-1-01",
                           "2026-12-01T24:00",
                           "2026-12-01T10:60",
                           "2026-12-01T10",
                           "2026-12-01T10:00+2",
                           "-5h",
                           "5x",
                           "h",
                           "2026-12-01T10:00Zjunk",
                           "99999999999999999999d"};
  for (const char* text : refused) {
    Result<std::int64_t> parsed = ParseTimeOrSpan(text, now);
    EXPECT_FALSE(parsed.ok()) << text;
    if (!parsed.ok()) {
      EXPECT_NE(parsed.error().find("neither a time"), std::string::npos);
    }
  }
}

TEST(HistoryTime, PrintableTextReplacesControlsAndBrokenUtf8) {
  const std::string kBad = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"eth0 盒子 🙂", "eth0 盒子 🙂"},
      {"a\x1b[31mb", "a" + kBad + "[31mb"},
      {"\x7f\t\r\n", kBad + kBad + kBad + kBad},
      {"\xc2\x9b"
       "1m",
       kBad + "1m"},  // C1 CSI, as UTF-8
      {"\x9b"
       "1m",
       kBad + "1m"},                         // C1 CSI, as a raw byte
      {"\xc0\xaf", kBad + kBad},             // overlong '/'
      {"\xed\xa0\x80", kBad + kBad + kBad},  // a surrogate
      {"\xe2\x82", kBad + kBad},             // cut short
      {std::string("a\0b", 3), "a" + kBad + "b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanLabel(c.text, CleanMode::kTerminal), c.want) << c.text;
}

}  // namespace

#include "base/label_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// It takes three bytes, so replacing a one-byte control lengthens the text: "ab\x01" would become
// 5 bytes, and under a limit of 4 only "ab" is left.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

struct Case {
  const char* what;
  std::string raw;
  std::size_t max_bytes;
  std::string clean;
};

TEST(CleanLabel, KeepsPrintableTextAndReplacesTheRest) {
  const Case cases[] = {
      {"plain", "edge-router 7", 64, "edge-router 7"},
      {"printable non-ASCII", "路由器-Zürich-😀", 64, "路由器-Zürich-😀"},
      {"SQL and markup stay text", "'; DROP TABLE results; -- <script>", 64,
       "'; DROP TABLE results; -- <script>"},
      {"C0 controls", std::string("a\0b\tc\nd\x1b[31m", 12), 64,
       "a" + kBad + "b" + kBad + "c" + kBad + "d" + kBad + "[31m"},
      {"DEL",
       "a\x7f"
       "b",
       64, "a" + kBad + "b"},
      {"C1 controls",
       "a\xC2\x80"
       "b\xC2\x9F"
       "c\xC2\xA0",
       64, "a" + kBad + "b" + kBad + "c\xC2\xA0"},
      {"stray continuation bytes",
       "a\x80\xBF"
       "b",
       64, "a" + kBad + kBad + "b"},
      {"bytes that begin nothing", "\xC0\xC1\xF5\xFF", 64, kBad + kBad + kBad + kBad},
      {"overlong slash, 2 bytes", "\xC0\xAF", 64, kBad + kBad},
      {"overlong slash, 3 bytes", "\xE0\x80\xAF", 64, kBad + kBad + kBad},
      {"overlong slash, 4 bytes", "\xF0\x80\x80\xAF", 64, kBad + kBad + kBad + kBad},
      {"surrogate U+D800", "\xED\xA0\x80", 64, kBad + kBad + kBad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", 64, kBad + kBad + kBad + kBad},
      {"truncated sequence: one replacement",
       "a\xE2\x82"
       "b",
       64, "a" + kBad + "b"},
      {"truncated at the end", "a\xF0\x9F\x98", 64, "a" + kBad},
      {"cut before a 4-byte character", "abc😀", 6, "abc"},
      {"cut before a 3-byte character", "ab路", 4, "ab"},
      {"a replacement that would not fit", "ab\x01", 4, "ab"},
      {"exactly full", "ab路", 5, "ab路"},
      {"nothing allowed", "abc", 0, ""},
      {"right-to-left override removed", "invoice\u202Efdp.exe", 64, "invoicefdp.exe"},
      {"every embedding, override and isolate removed",
       "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef\u2066g\u2067h\u2068i\u2069j", 64, "abcdefghij"},
      {"their neighbours kept", "\u2029\u202F\u2065\u206A", 64, "\u2029\u202F\u2065\u206A"},
      {"a removed mark takes no room", "ab\u202E路", 5, "ab路"},
      {"the Arabic letter mark stays", "x\u061Cy", 64, "x\u061Cy"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanLabel(c.raw, c.max_bytes), c.clean) << c.what;
}

// The modes differ only in how many marks a broken sequence gets and in
// whether control characters stay.
TEST(CleanLabel, ModesForTerminalsAndEscapingFormats) {
  struct ModeCase {
    const char* what;
    std::string raw;
    std::string label;
    std::string terminal;
    std::string utf8;
  };
  const ModeCase cases[] = {
      {"plain", "eth0 盒子", "eth0 盒子", "eth0 盒子", "eth0 盒子"},
      {"truncated sequence",
       "a\xE2\x82"
       "b",
       "a" + kBad + "b", "a" + kBad + kBad + "b", "a" + kBad + kBad + "b"},
      {"truncated 4-byte sequence at the end", "a\xF0\x9F\x98", "a" + kBad, "a" + kBad + kBad + kBad,
       "a" + kBad + kBad + kBad},
      {"overlong slash", "\xC0\xAF", kBad + kBad, kBad + kBad, kBad + kBad},
      {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad, kBad + kBad + kBad, kBad + kBad + kBad},
      {"controls", std::string("a\0b\tc\x7f\xC2\x9B", 8), "a" + kBad + "b" + kBad + "c" + kBad + kBad,
       "a" + kBad + "b" + kBad + "c" + kBad + kBad, std::string("a\0b\tc\x7f\xC2\x9B", 8)},
      {"a raw C1 byte",
       "\x9B"
       "1m",
       kBad + "1m", kBad + "1m", kBad + "1m"},
      {"an override and an isolate: removed from labels only", "a\u202Eb\u2066c", "abc", "a\u202Eb\u2066c",
       "a\u202Eb\u2066c"},
  };
  for (const ModeCase& c : cases) {
    EXPECT_EQ(CleanLabel(c.raw, 64), c.label) << c.what;
    EXPECT_EQ(CleanLabel(c.raw, CleanMode::kTerminal), c.terminal) << c.what;
    EXPECT_EQ(CleanLabel(c.raw, CleanMode::kUtf8), c.utf8) << c.what;
  }
  EXPECT_EQ(CleanLabel("ab\xE2\x82", 5, CleanMode::kTerminal), "ab" + kBad) << "bounded, as the default mode";
}

TEST(CleanLabel, BoundsLongInputWithoutCuttingACharacter) {
  std::string long_text;
  while (long_text.size() < 10 * 1024) long_text += "é\x01";
  std::string clean = CleanLabel(long_text, 64);
  // Each "é" and control clean to 2 + 3 bytes. Twelve pairs take 60 and one more "é" makes 62;
  // another replacement would need 65.
  EXPECT_LE(clean.size(), 64u);
  EXPECT_EQ(CleanLabel(clean, 64), clean) << "the result is itself clean and whole";
  EXPECT_EQ(clean.substr(0, 5), "é" + kBad);
}

}  // namespace

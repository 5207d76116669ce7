#include "base/csv_cell.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CsvTextCell, QuotesAndDisarmsFormulas) {
  struct Case {
    const char* what;
    std::string text;
    std::string cell;
  };
  const Case cases[] = {
      {"plain", "edge-7", "edge-7"},
      {"empty", "", ""},
      {"a formula", "=1+1", "'=1+1"},
      {"a DDE payload", "+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"a leading minus", "-2+3", "'-2+3"},
      {"a leading at", "@SUM(A1)", "'@SUM(A1)"},
      {"a leading tab", "\t=1", "'\t=1"},
      {"a leading carriage return", "\r=1", "\"'\r=1\""},
      {"a formula with a comma, quoted after the mark", "=A1,B1", "\"'=A1,B1\""},
      {"quotes doubled", "edge, \"north\"", "\"edge, \"\"north\"\"\""},
      {"a sign inside is text", "a=b+c", "a=b+c"},
      {"a leading quote stays as it is", "'quoted", "'quoted"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvTextCell(c.text), c.cell) << c.what;
}

}  // namespace

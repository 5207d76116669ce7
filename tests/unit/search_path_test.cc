/*
 * Checks that AbsoluteSearchPath keeps the absolute entries of a colon-separated path in their
 * order and drops the empty and relative ones.
 */
#include "common/search_path.h"

#include <gtest/gtest.h>

namespace {

TEST(AbsoluteSearchPath, DropsEveryEntryThatMeansTheCurrentDirectory) {
  // A leading, trailing or doubled colon makes an empty entry, which POSIX reads as the current
  // directory.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin:/bin", "/usr/bin:/bin"},
      {"", ""},
      {":", ""},
      {":/usr/bin", "/usr/bin"},
      {"/usr/bin:", "/usr/bin"},
      {"/usr/bin::/bin", "/usr/bin:/bin"},
      {".:bin:./x:/opt/x/bin", "/opt/x/bin"},
      {"/a b:/c", "/a b:/c"},
  };
  for (const auto& [path, kept] : cases) EXPECT_EQ(AbsoluteSearchPath(path), kept) << path;
}

}  // namespace

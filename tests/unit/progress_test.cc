#include "run/progress.h"

#include <gtest/gtest.h>

namespace {

TEST(Progress, ExpectsTheLongerOfTesterAndPing) {
  EXPECT_EQ(ExpectedSeconds(""), 33);  // the tester's default 30 s is shorter than the pings
  EXPECT_EQ(ExpectedSeconds("60"), 60);
  EXPECT_EQ(ExpectedSeconds("2.5"), 33);
  EXPECT_EQ(ExpectedSeconds("60s"), 0);  // not a plain number: no estimate
  EXPECT_EQ(ExpectedSeconds("-5"), 0);
  EXPECT_EQ(ExpectedSeconds("inf"), 0);
}

TEST(Progress, TextShowsElapsedRemainingAndEnded) {
  EXPECT_EQ(ProgressText(12.7, 45, 3, 8), "已用12秒,预计剩余33秒,已完成3/8项测量");
  EXPECT_EQ(ProgressText(50, 45, 7, 8), "已用50秒,即将完成,已完成7/8项测量");
  EXPECT_EQ(ProgressText(5, 0, 0, 2), "已用5秒,已完成0/2项测量");
}

}  // namespace

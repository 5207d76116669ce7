#include "common/capture_output.h"

#include <gtest/gtest.h>

namespace {

std::string Sh(const std::string& script) { return CaptureOutput({"sh", "-c", script}); }

TEST(CaptureOutput, JoinsBothStreamsInWriteOrder) {
  EXPECT_EQ(Sh("echo one; echo two >&2; printf three"), "one\ntwo\nthree");
}

TEST(CaptureOutput, GivesTheChildNullInputAndOnlyStandardDescriptors) {
  PrepareDescriptors();
  EXPECT_EQ(Sh("cat; echo end"), "end\n");
  // Every descriptor of ours is close-on-exec: the child sees 0, 1 and 2
  // (ls itself opens one more to read the directory).
  std::string fds = Sh("ls /proc/$$/fd | tr '\\n' ' '");
  EXPECT_EQ(fds, "0 1 2 ");
}

TEST(CaptureOutput, WaitsForWhatTheChildsChildrenWrite) {
  EXPECT_EQ(Sh("(sleep 0.2; echo late) & echo early"), "early\nlate\n");
}

TEST(CaptureOutput, IsEmptyForAProgramThatCannotStart) {
  EXPECT_EQ(CaptureOutput({"/nonexistent/program"}), "");
  EXPECT_EQ(CaptureOutput({"no-such-program-anywhere"}), "");
  EXPECT_EQ(CaptureOutput({}), "");
}

TEST(CaptureOutput, PassesArgumentsUnchangedWithoutAShell) {
  std::string odd = "a b;$(echo x)\n'\"";
  EXPECT_EQ(CaptureOutput({"printf", "%s", odd}), odd);
}

TEST(CaptureOutput, KeepsLargeOutputWhole) {
  std::string out = Sh("head -c 3000000 /dev/zero");
  EXPECT_EQ(out.size(), 3000000u);
}

TEST(RunWithSplitOutput, KeepsTheStreamsApart) {
  std::string out, err;
  bool started = RunWithSplitOutput(
      {"sh", "-c", "echo o1; echo e1 >&2; echo o2"}, [&](std::string_view c) { out.append(c); },
      [&](std::string_view c) { err.append(c); });
  EXPECT_TRUE(started);
  EXPECT_EQ(out, "o1\no2\n");
  EXPECT_EQ(err, "e1\n");
  EXPECT_FALSE(RunWithSplitOutput({"/nonexistent"}, [](std::string_view) {}, [](std::string_view) {}));
}

}  // namespace

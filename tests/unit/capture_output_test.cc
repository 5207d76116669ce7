#include "common/capture_output.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

namespace {

std::string Sh(const std::string& script) { return CaptureOutput({"sh", "-c", script}); }

TEST(CaptureOutput, JoinsBothStreamsInWriteOrder) {
  EXPECT_EQ(Sh("echo one; echo two >&2; printf three"), "one\ntwo\nthree");
}

TEST(CaptureOutput, WaitsForWhatTheChildsChildrenWrite) {
  EXPECT_EQ(Sh("(sleep 0.2; echo late) & echo early"), "early\nlate\n");
}

TEST(CaptureOutput, IsEmptyForAProgramThatCannotStart) {
  EXPECT_EQ(CaptureOutput({"/nonexistent/program"}), "");
  EXPECT_EQ(CaptureOutput({"no-such-program-anywhere"}), "");
  EXPECT_EQ(CaptureOutput({}), "");
}

// A failed start leaves the capture as it was.
TEST(CaptureBounded, NamesWhyAProgramCannotStart) {
  const Capture untouched{.output = "untouched", .end = CaptureEnd::kTimedOut};
  Capture capture = untouched;
  EXPECT_EQ(CaptureBounded({"/nonexistent/program"}, {}, capture), ENOENT);
  EXPECT_EQ(capture.output, untouched.output);
  EXPECT_EQ(capture.end, untouched.end);
  EXPECT_EQ(CaptureBounded({"/dev/null"}, {}, capture), EACCES);
  EXPECT_EQ(CaptureBounded({"true"}, {}, capture), 0);
  EXPECT_EQ(capture.output, "");
  EXPECT_EQ(capture.end, CaptureEnd::kFinished);
}

int LowestFreeDescriptor() {
  int fd = dup(0);
  close(fd);
  return fd;
}

// Only `spare` descriptors left: too few for the first pipe, or for the
// second one of a split run, is a shortage, named, that leaves no descriptor
// behind; one pipe more is enough (the child opens /dev/null in the place
// of its standard input).
TEST(CaptureBounded, TellsAShortageOfDescriptors) {
  struct Case {
    int spare;
    bool split;
    int start_error;  // 0: the program ran to its end
  };
  const Case cases[] = {
      {.spare = 0, .split = false, .start_error = EMFILE},
      {.spare = 1, .split = false, .start_error = EMFILE},
      {.spare = 2, .split = false, .start_error = 0},
      {.spare = 1, .split = true, .start_error = EMFILE},
      {.spare = 3, .split = true, .start_error = EMFILE},
      {.spare = 4, .split = true, .start_error = 0},
  };
  rlimit original;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "spare " << c.spare << (c.split ? " split" : ""));
    int lowest = LowestFreeDescriptor();
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(lowest + c.spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    CaptureEnd end = CaptureEnd::kTimedOut;
    int start_error = 0;
    if (c.split) {
      start_error = RunWithSplitOutput(
          {"true"}, [](std::string_view) {}, [](std::string_view) {}, {}, end);
    } else {
      Capture capture{.end = CaptureEnd::kTimedOut};
      start_error = CaptureBounded({"true"}, {}, capture);
      end = capture.end;
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(start_error, c.start_error);
    EXPECT_EQ(IsShortOfResources(start_error), c.start_error != 0);
    // Set only by a program that ran.
    EXPECT_EQ(end, c.start_error == 0 ? CaptureEnd::kFinished : CaptureEnd::kTimedOut);
    EXPECT_EQ(LowestFreeDescriptor(), lowest);
  }
}

TEST(CaptureOutput, IsShortOfResourcesOnlyForWhatOthersCanFree) {
  for (int error : {EMFILE, ENFILE, EAGAIN, ENOMEM}) EXPECT_TRUE(IsShortOfResources(error)) << error;
  for (int error : {0, ENOENT, EACCES, ENOEXEC, ECANCELED, EINVAL})
    EXPECT_FALSE(IsShortOfResources(error)) << error;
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
  CaptureEnd end = CaptureEnd::kTimedOut;
  EXPECT_EQ(RunWithSplitOutput(
                {"sh", "-c", "echo o1; echo e1 >&2; echo o2"}, [&](std::string_view c) { out.append(c); },
                [&](std::string_view c) { err.append(c); }, {}, end),
            0);
  EXPECT_EQ(end, CaptureEnd::kFinished);
  EXPECT_EQ(out, "o1\no2\n");
  EXPECT_EQ(err, "e1\n");
  EXPECT_EQ(RunWithSplitOutput(
                {"/nonexistent"}, [](std::string_view) {}, [](std::string_view) {}, {}, end),
            ENOENT);
}

bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  return line.substr(line.rfind(')') + 2, 1) != "Z";
}

// Each program misbehaves in its own way; each capture ends soon after its
// deadline or limit, and nothing it left in its process group runs on.
TEST(CaptureBounded, StopsWhatPrintsOrRunsTooLong) {
  struct Case {
    const char* script;
    CaptureEnd end;
    const char* output;
  };
  const Case cases[] = {
      {.script = "printf 'done'", .end = CaptureEnd::kFinished, .output = "done"},
      {.script = "exec yes", .end = CaptureEnd::kTooMuchOutput, .output = ""},
      {.script = "head -c 1000 /dev/zero | tr '\\0' x; printf y",
       .end = CaptureEnd::kTooMuchOutput,
       .output = ""},
      {.script = "printf 'early'; exec sleep 600", .end = CaptureEnd::kTimedOut, .output = "early"},
      {.script = "printf 'early'; kill -STOP $$", .end = CaptureEnd::kTimedOut, .output = "early"},
      // Gone itself, but a helper in its group still holds the output open.
      {.script = "sleep 600 & echo $! > \"$PIDFILE\"; printf 'gone'",
       .end = CaptureEnd::kTimedOut,
       .output = "gone"},
      // A helper in a session of its own is out of reach; the capture still ends.
      {.script = "setsid sleep 2 & printf 'gone'", .end = CaptureEnd::kTimedOut, .output = "gone"},
  };
  std::string pidfile = testing::TempDir() + "capture-bounded-pid";
  setenv("PIDFILE", pidfile.c_str(), 1);
  const CaptureLimits limits{.max_bytes = 1000, .deadline = std::chrono::milliseconds(500)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    unlink(pidfile.c_str());
    auto start = std::chrono::steady_clock::now();
    Capture capture;
    ASSERT_EQ(CaptureBounded({"sh", "-c", c.script}, limits, capture), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(capture.end, c.end);
    EXPECT_EQ(capture.output, c.output);
    std::ifstream left_behind(pidfile);
    pid_t helper = 0;
    if (left_behind >> helper) {
      // Killed with its group; init reaps it.
      for (int i = 0; i < 100 && Running(helper); ++i) usleep(10000);
      EXPECT_FALSE(Running(helper)) << helper;
    }
  }
  unsetenv("PIDFILE");
}

}  // namespace

#include "common/capture_output.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "run/process_setup.h"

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
  // Looked up one by one with builtins: a pipeline, or a listing of the
  // directory, would show descriptors of the shell's own.
  std::string fds = Sh("for f in $(seq 0 63); do [ -e /proc/$$/fd/$f ] && printf '%s ' $f; done; true");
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

TEST(CaptureBounded, NamesWhyAProgramCannotStart) {
  EXPECT_EQ(CaptureBounded({"/nonexistent/program"}, {}).start_error, ENOENT);
  EXPECT_EQ(CaptureBounded({"/nonexistent/program"}, {}).end, CaptureEnd::kNotStarted);
  EXPECT_EQ(CaptureBounded({"/dev/null"}, {}).start_error, EACCES);
  EXPECT_EQ(CaptureBounded({"true"}, {}).start_error, 0);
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
    CaptureEnd end;
    int error;
  };
  const Case cases[] = {
      {0, false, CaptureEnd::kShortOfResources, EMFILE},
      {1, false, CaptureEnd::kShortOfResources, EMFILE},
      {2, false, CaptureEnd::kFinished, 0},
      {1, true, CaptureEnd::kShortOfResources, EMFILE},
      {3, true, CaptureEnd::kShortOfResources, EMFILE},
      {4, true, CaptureEnd::kFinished, 0},
  };
  rlimit original;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "spare " << c.spare << (c.split ? " split" : ""));
    int lowest = LowestFreeDescriptor();
    rlimit tight = original;
    tight.rlim_cur = static_cast<rlim_t>(lowest + c.spare);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    RunEnd end;
    if (c.split) {
      end = RunWithSplitOutput(
          {"true"}, [](std::string_view) {}, [](std::string_view) {});
    } else {
      Capture capture = CaptureBounded({"true"}, {});
      end = {capture.end, capture.start_error};
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &original), 0);
    EXPECT_EQ(end.end, c.end);
    EXPECT_EQ(end.start_error, c.error);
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
  RunEnd end = RunWithSplitOutput(
      {"sh", "-c", "echo o1; echo e1 >&2; echo o2"}, [&](std::string_view c) { out.append(c); },
      [&](std::string_view c) { err.append(c); });
  EXPECT_EQ(end.end, CaptureEnd::kFinished);
  EXPECT_EQ(out, "o1\no2\n");
  EXPECT_EQ(err, "e1\n");
  EXPECT_EQ(RunWithSplitOutput(
                {"/nonexistent"}, [](std::string_view) {}, [](std::string_view) {})
                .end,
            CaptureEnd::kNotStarted);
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
      {"printf 'done'", CaptureEnd::kFinished, "done"},
      {"exec yes", CaptureEnd::kTooMuchOutput, ""},
      {"head -c 1000 /dev/zero | tr '\\0' x; printf y", CaptureEnd::kTooMuchOutput, ""},
      {"printf 'early'; exec sleep 600", CaptureEnd::kTimedOut, "early"},
      {"printf 'early'; kill -STOP $$", CaptureEnd::kTimedOut, "early"},
      // Gone itself, but a helper in its group still holds the output open.
      {"sleep 600 & echo $! > \"$PIDFILE\"; printf 'gone'", CaptureEnd::kTimedOut, "gone"},
      // A helper in a session of its own is out of reach; the capture still ends.
      {"setsid sleep 2 & printf 'gone'", CaptureEnd::kTimedOut, "gone"},
  };
  std::string pidfile = testing::TempDir() + "capture-bounded-pid";
  setenv("PIDFILE", pidfile.c_str(), 1);
  const CaptureLimits limits{1000, std::chrono::milliseconds(500)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    unlink(pidfile.c_str());
    auto start = std::chrono::steady_clock::now();
    Capture capture = CaptureBounded({"sh", "-c", c.script}, limits);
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

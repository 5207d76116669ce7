// The run id: one for the testers of one run, another for the next run.
#include "run_id.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

TEST(RunId, TheStartTimeIsReadAfterTheCommandName) {
  struct Case {
    const char* stat;
    std::optional<std::string> started;
  };
  const Case cases[] = {
      {"4242 (nicprobe) S 1 4242 4242 0 -1 4194560 2 0 0 0 0 0 0 0 20 0 1 0 987654 1000 200", "987654"},
      // A command may name itself with blanks and parentheses.
      {"7 (a) b) (c d) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 31337 1 2", "31337"},
      {"7 (cut short) S 1 7 7", std::nullopt},
      {"7 no parenthesis S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 31337", std::nullopt},
      {"7 (x) S 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -5 1 2", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stat);
    EXPECT_EQ(ProcessStartTime(c.stat), c.started);
  }
}

struct FakeProc {
  FakeProc() {
    char folder[] = "/tmp/run-id-test-XXXXXX";
    root = mkdtemp(folder);
    places.boot_id = root + "/boot_id";
    places.proc = root;
  }
  ~FakeProc() { std::filesystem::remove_all(root); }
  void Boot(const std::string& id) { std::ofstream(places.boot_id) << id << "\n"; }
  void Process(pid_t pid, const std::string& started) {
    std::filesystem::create_directories(root + "/" + std::to_string(pid));
    std::ofstream(root + "/" + std::to_string(pid) + "/stat")
        << pid << " (nicprobe) S 1 2 3 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " << started << " 1 2\n";
  }
  std::string root;
  RunIdPlaces places;
};

TEST(RunId, TestersOfOneParentShareItAndTheNextRunDiffers) {
  FakeProc proc;
  proc.Boot("0b6c5d7e-1111-2222-3333-444455556666");
  proc.Process(100, "5000");
  proc.Process(101, "5000");
  std::optional<std::uint64_t> first = TesterRunId(std::nullopt, 100, proc.places);
  ASSERT_TRUE(first);
  EXPECT_NE(*first, 0u);
  EXPECT_EQ(TesterRunId(std::nullopt, 100, proc.places), first) << "the same parent, the same run";
  EXPECT_NE(TesterRunId(std::nullopt, 101, proc.places), first) << "another parent";
  proc.Process(100, "5001");  // the pid used again by a later run
  EXPECT_NE(TesterRunId(std::nullopt, 100, proc.places), first);
  proc.Process(100, "5000");
  proc.Boot("another-boot");
  EXPECT_NE(TesterRunId(std::nullopt, 100, proc.places), first);
  EXPECT_EQ(TesterRunId(std::nullopt, 999, proc.places), std::nullopt) << "no such parent";
}

TEST(RunId, ANamedRunIsTheSameWhereverItRuns) {
  FakeProc proc;  // nothing there: the name alone decides
  std::optional<std::uint64_t> named = TesterRunId(std::string("nightly-2027-01-04"), 1, proc.places);
  ASSERT_TRUE(named);
  EXPECT_EQ(TesterRunId(std::string("nightly-2027-01-04"), 2, RunIdPlaces{}), named);
  EXPECT_NE(TesterRunId(std::string("nightly-2027-01-05"), 1, proc.places), named);
  EXPECT_NE(RunIdOf(""), 0u);
}

// This process's own parent can be read, as a tester's can.
TEST(RunId, TheRealParentGivesOne) { EXPECT_TRUE(TesterRunId(std::nullopt, getppid())); }

}  // namespace

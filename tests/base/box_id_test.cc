/*
 * Tests where a box's id comes from: derived from a usable machine id, or else random and kept in
 * a file. Each test works in a fresh temporary folder, and the fixture's BoxIdPlaces point into
 * it, so the host's own machine id plays no part. The tests cover the derivation, the reuse and
 * replacement of the kept id, and the error when its folder refuses writes. That last case runs in
 * a child process, which reports back through a pipe.
 */
#include "base/box_id.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace {

constexpr char kMachineId[] = "3d1219c7c4c5404aaa1f6d2a48adfda4";
constexpr AppId kAppA = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
constexpr AppId kAppB = {15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};

bool IsId(const std::string& text) {
  return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class BoxIdTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X's, so this has to be a writable array.
    char templ[] = "/tmp/nicprobe-box-id-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // Removing entries needs write and search permission on their folder, so the owner gets both
    // first. The error_code overload keeps a failed cleanup from throwing.
    chmod(dir_.c_str(), 0700);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  void Write(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before the caller goes on.
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string Read(const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  }
  // Without a machine id, the id kept in state/box-id (state not made yet).
  BoxIdPlaces Places(const AppId& app = kAppA) { return {dir_ + "/machine-id", app, dir_ + "/state/box-id"}; }
  std::string dir_;
};

// HMAC-SHA256 keyed with the machine id's bytes over the application id, as
// Python's hmac.new(bytes.fromhex(id), bytes(range(16)), sha256) computes it.
TEST_F(BoxIdTest, DerivedFromTheMachineIdPerApplication) {
  EXPECT_EQ(AppSpecificId(std::string(kMachineId) + "\n", kAppA), "ce7cc173117a17f958a781442c82883a");
  Write(dir_ + "/machine-id", std::string(kMachineId) + "\n");
  Result<std::string> first = MachineBoxId(Places());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first.value(), "ce7cc173117a17f958a781442c82883a");
  EXPECT_NE(first.value(), kMachineId) << "never the machine's own id";
  EXPECT_EQ(MachineBoxId(Places()).value(), first.value()) << "the same every time";
  EXPECT_NE(MachineBoxId(Places(kAppB)).value(), first.value()) << "another application, another id";
  EXPECT_NE(access((dir_ + "/state").c_str(), F_OK), 0) << "nothing written while there is a machine id";
}

TEST_F(BoxIdTest, WithoutAMachineIdARandomIdIsKept) {
  // No machine id, or none worth the name: each falls back to the kept id.
  const char* machine_ids[] = {nullptr, "uninitialized\n", "00000000000000000000000000000000\n", "3d12\n"};
  std::string kept;
  // The first round has no machine-id file and creates the kept id; each later round overwrites
  // machine-id with another unusable text and must get that same id back.
  for (const char* machine_id : machine_ids) {
    if (machine_id != nullptr) Write(dir_ + "/machine-id", machine_id);
    Result<std::string> id = MachineBoxId(Places());
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(IsId(id.value())) << id.value();
    if (kept.empty()) kept = id.value();
    EXPECT_EQ(id.value(), kept) << "created once, then reused (" << (machine_id ? machine_id : "none") << ")";
  }
  EXPECT_EQ(Read(dir_ + "/state/box-id"), kept + "\n");
  struct stat info {};
  ASSERT_EQ(stat((dir_ + "/state").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u);

  // A file that is not an id is replaced by a new one; nothing is left beside it.
  for (const char* corrupt : {"", "not an id\n", "3d1219c7c4c5404aaa1f6d2a48adfda\n"}) {
    // The last text is kMachineId without its final digit: 31 hex digits, one short of an id.
    Write(dir_ + "/state/box-id", corrupt);
    Result<std::string> id = MachineBoxId(Places());
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(IsId(id.value()));
    EXPECT_EQ(Read(dir_ + "/state/box-id"), id.value() + "\n") << "replacing '" << corrupt << "'";
  }
  // ls -A also lists names that begin with a dot, so a hidden temporary file left behind would
  // make the count 2.
  EXPECT_EQ(std::system(("test $(ls -A '" + dir_ + "/state' | wc -l) -eq 1").c_str()), 0);
}

// Root ignores mode bits, so as root the folder is a read-only bind mount in
// a mount namespace of a child's own.
TEST_F(BoxIdTest, AFolderThatCannotBeWrittenIsAClearError) {
  // The folder exists beforehand, so what fails is creating the file in it, not making the folder.
  ASSERT_EQ(mkdir((dir_ + "/state").c_str(), 0755), 0);
  BoxIdPlaces places = Places();
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  // A failed expectation in the child would not reach the parent's test result, so the child only
  // sends text. It leaves with _exit, which skips TearDown and keeps the folder for the parent.
  if (child == 0) {
    std::string state = dir_ + "/state";
    if (geteuid() == 0) {
      // The order matters: first a namespace of its own, then private propagation so that the new
      // mounts stay inside it, then the bind mount. Read-only takes a separate remount, because
      // the first bind call ignores that flag.
      if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount(state.c_str(), state.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, state.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        _exit(77);
      }
    } else {
      chmod(state.c_str(), 0555);
    }
    Result<std::string> id = MachineBoxId(places);
    std::string said = id ? "ok " + id.value() : id.error();
    (void)!write(pipe_ends[1], said.data(), said.size());
    _exit(0);
  }
  // With the parent's copy of the write end closed, read returns 0 when the child exits without
  // writing, as it does with status 77; otherwise it would block forever.
  close(pipe_ends[1]);
  char buffer[512];
  ssize_t n = read(pipe_ends[0], buffer, sizeof buffer);
  close(pipe_ends[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no mount namespace here";
  std::string said(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
  EXPECT_NE(said.find("cannot create " + dir_ + "/state/box-id"), std::string::npos) << said;
  // The read-only mount used for root gives the first text, the 0555 folder used for other users
  // the second.
  EXPECT_TRUE(said.find("Read-only file system") != std::string::npos ||
              said.find("Permission denied") != std::string::npos)
      << said;
}

}  // namespace

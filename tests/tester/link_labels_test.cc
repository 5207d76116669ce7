/*
 * Checks how GatherLinkIdentity builds a box's labels, signing key and warnings from the tester's
 * arguments, files on disk and environment variables. The fixture makes a fresh temporary
 * directory per test, and the paths in places_ and the key variable point into it. Variables
 * belong to the whole process, so teardown clears what the tests set before the next one starts.
 */
#include "link_labels.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

class LinkLabelsTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so this must be a writable array, and dir_ can
    // be filled only after the call succeeds.
    char templ[] = "/tmp/nicprobe-link-labels-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    places_ = {dir_ + "/machine-id", {1, 2, 3}, dir_ + "/state/box-id"};
    std::ofstream(dir_ + "/machine-id") << "3d1219c7c4c5404aaa1f6d2a48adfda4\n";
    args_.nic = "wan7";
    args_.rate_bitps = 2.5e6;
    // This is 0.4 ms, which would become 0 if rounded to whole milliseconds; the first test
    // expects 1.
    args_.duration_seconds = 0.0004;
    // No key unless a case names one; never the machine's own.
    setenv("NICPROBE_FLEET_KEY_FILE", (dir_ + "/no-key").c_str(), 1);
  }
  void TearDown() override {
    for (const char* name : {"NICPROBE_BOX", "NICPROBE_BOX_ID", "NICPROBE_FLEET_KEY_FILE"}) unsetenv(name);
    // The overload taking an error code reports a failed removal there instead of throwing, so
    // cleanup cannot fail a test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string dir_;
  BoxIdPlaces places_;
  TesterArgs args_;
};

TEST_F(LinkLabelsTest, TheEnvironmentNamesTheBoxAsOutsideInput) {
  std::ofstream(dir_ + "/fleet.key") << "a-fleet-key-of-enough-bytes\n";
  // Replaces the absent key file named in SetUp, which would add a warning and break the check for
  // empty warnings in the loop below.
  setenv("NICPROBE_FLEET_KEY_FILE", (dir_ + "/fleet.key").c_str(), 1);
  LinkIdentity plain = GatherLinkIdentity(args_, places_);
  // gethostname may leave a truncated name unterminated; the zeroed last byte, kept out of the
  // size passed, ends the string regardless.
  char host[256] = {};
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(plain.labels.box_name.text(), std::string(host).substr(0, 64));
  EXPECT_EQ(plain.labels.box_id.text(), AppSpecificId("3d1219c7c4c5404aaa1f6d2a48adfda4", places_.app_id));
  EXPECT_EQ(plain.labels.interface.text(), "wan7");
  EXPECT_EQ(plain.labels.committed_bitps, 2'500'000u);
  EXPECT_EQ(plain.labels.send_duration_ms, 1u) << "a duration above zero is never sent as absent";

  struct Case {
    const char* box;
    const char* box_id;
    std::string name;
    std::string id;
  };
  const std::string long_name(300, 'b');
  // The control bytes, ESC and newline, each become the three bytes EF BF BD, while the printable
  // rest stays. The expected id is split into two literals because a 2 right after \xBD would be
  // read as part of the hex escape. The 300-byte value is cut to 64 bytes for the name and 32 for
  // the id.
  const Case cases[] = {
      {"edge-7", "fleet-0042", "edge-7", "fleet-0042"},
      {"bad\x1b[2Jname", "id\n2", "bad\xEF\xBF\xBD[2Jname",
       "id\xEF\xBF\xBD"
       "2"},
      {long_name.c_str(), long_name.c_str(), long_name.substr(0, 64), long_name.substr(0, 32)},
  };
  for (const Case& c : cases) {
    setenv("NICPROBE_BOX", c.box, 1);
    setenv("NICPROBE_BOX_ID", c.box_id, 1);
    LinkIdentity identity = GatherLinkIdentity(args_, places_);
    EXPECT_EQ(identity.labels.box_name.text(), c.name);
    EXPECT_EQ(identity.labels.box_id.text(), c.id) << "the variable wins over the derived id";
    EXPECT_TRUE(identity.warnings.empty());
  }
}

TEST_F(LinkLabelsTest, AKeyThatCannotBeUsedLeavesTheRunUnsignedAndSaysWhy) {
  LinkIdentity none = GatherLinkIdentity(args_, places_);
  EXPECT_FALSE(none.key);
  ASSERT_EQ(none.warnings.size(), 1u) << "a key file was named";
  EXPECT_NE(none.warnings[0].find(dir_ + "/no-key"), std::string::npos) << none.warnings[0];

  // Without its newline this key has 12 bytes, below the minimum of 16.
  std::ofstream(dir_ + "/short.key") << "secret-short\n";
  setenv("NICPROBE_FLEET_KEY_FILE", (dir_ + "/short.key").c_str(), 1);
  LinkIdentity short_key = GatherLinkIdentity(args_, places_);
  EXPECT_FALSE(short_key.key);
  ASSERT_EQ(short_key.warnings.size(), 1u);
  EXPECT_NE(short_key.warnings[0].find("shorter than 16 bytes"), std::string::npos) << short_key.warnings[0];
  EXPECT_EQ(short_key.warnings[0].find("secret"), std::string::npos) << "never the key";

  std::ofstream(dir_ + "/fleet.key") << "a-fleet-key-of-enough-bytes\n";
  setenv("NICPROBE_FLEET_KEY_FILE", (dir_ + "/fleet.key").c_str(), 1);
  LinkIdentity keyed = GatherLinkIdentity(args_, places_);
  ASSERT_TRUE(keyed.key);
  // The file holds 28 bytes; the trailing newline is not part of the key.
  EXPECT_EQ(keyed.key->bytes.size(), 27u);
  EXPECT_TRUE(keyed.warnings.empty());
}

}  // namespace

/*
 * Tests reading the fleet key from a file and signing with it. The fixture gives each test a
 * temporary folder, where Write creates files and returns their paths. The first test reads one
 * good file, then walks a table of paths that must be refused. The second builds its key in
 * memory, compares a signature with a fixed digest, and then alters signature, data and key one at
 * a time.
 */
#include "base/fleet_key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

class FleetKeyTest : public testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/nicprobe-fleet-key-XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::string dir_;
};

TEST_F(FleetKeyTest, ReadsARegularFileOfEnoughBytes) {
  Result<FleetKey> key = ReadFleetKey(Write("key", "0123456789abcdef \n\t\n"));
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(std::string(key->bytes.begin(), key->bytes.end()), "0123456789abcdef")
      << "trailing blanks left out";

  struct Case {
    const char* what;
    std::string path;
    const char* words;
  };
  // Nothing opens this FIFO for writing, so a plain blocking open for reading would hang the test
  // instead of failing it.
  mkfifo((dir_ + "/fifo").c_str(), 0600);
  // The "15 bytes" file holds 17 with its line feeds, so it is refused only if the length is taken
  // after trailing blanks are dropped.
  const Case refused[] = {
      {"missing", dir_ + "/absent", "cannot open the fleet key"},
      {"15 bytes", Write("short", "0123456789abcde\n\n"), "shorter than 16 bytes"},
      {"too long", Write("long", std::string(kFleetKeyMaxBytes + 1, 'k')), "longer than"},
      {"a folder", dir_, "not a regular file"},
      {"a FIFO", dir_ + "/fifo", "not a regular file"},
  };
  for (const Case& c : refused) {
    Result<FleetKey> bad = ReadFleetKey(c.path);
    ASSERT_FALSE(bad) << c.what;
    EXPECT_NE(bad.error().find(c.words), std::string::npos) << c.what << ": " << bad.error();
    EXPECT_NE(bad.error().find(c.path), std::string::npos) << c.what << ": names the file";
    EXPECT_EQ(bad.error().find("0123456789abcde"), std::string::npos) << c.what << ": never the key";
  }
}

TEST_F(FleetKeyTest, SignsAndVerifiesHmacSha256) {
  FleetKey key{{'k', 'e', 'y', '-', 'o', 'f', '-', 's', 'i', 'x', 't', 'e', 'e', 'n', '!', '!'}};
  std::string text = "what the tester sent";
  std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  FleetSignature mac = Sign(key, data);
  // As `openssl dgst -sha256 -mac HMAC -macopt key:key-of-sixteen!!` computes it.
  std::string hex;
  for (std::uint8_t byte : mac) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", byte);
    hex += two;
  }
  EXPECT_EQ(hex, "ad2be5f75a6ae16308ff64f7dfe872598fbeef91d08abdeca82672c21698aebe");
  EXPECT_TRUE(Verify(key, data, mac));

  FleetSignature flipped = mac;
  // This is the last of the 32 bytes, so a comparison that stops early would be caught.
  flipped[31] ^= 1;
  EXPECT_FALSE(Verify(key, data, flipped)) << "a flipped bit of the signature";
  std::string changed = text;
  changed[0] ^= 1;
  EXPECT_FALSE(
      Verify(key, std::span(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()), mac))
      << "a flipped bit of the data";
  FleetKey other = key;
  other.bytes.back() ^= 1;
  EXPECT_FALSE(Verify(other, data, mac)) << "another key";
  // All 31 bytes match, so only a check of the length can refuse this one.
  EXPECT_FALSE(Verify(key, data, std::span(mac).first(31))) << "a short signature";
}

}  // namespace

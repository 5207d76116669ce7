#include "unsigned_budget.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;
constexpr std::uint64_t kStart = 1000 * kSecond;

UdpAddress Peer(const std::string& text) { return *ParseUdpAddress(text, kListenRules); }

int TakeMany(UnsignedBudget& budget, const std::string& peer, int tries, std::uint64_t now) {
  int taken = 0;
  for (int i = 0; i < tries; ++i) taken += TakeUnsignedRow(budget, Peer(peer), now) ? 1 : 0;
  return taken;
}

// A source's budget is its prefix's: every address of its /24 (IPv4, also
// written as IPv4-mapped IPv6) or its /48 (IPv6) draws on it, and the next
// prefix has its own.
TEST(UnsignedBudget, EachSourcePrefixHasAnHoursWorth) {
  struct Case {
    const char* spends;
    const char* then;
    bool then_spent;
  };
  for (Case c :
       {Case{"192.0.2.1:4000", "192.0.2.200:5000", true}, Case{"192.0.2.1:4000", "192.0.3.1:4000", false},
        Case{"192.0.2.1:4000", "[::ffff:192.0.2.9]:4000", true},
        Case{"[2001:db8:1::1]:4000", "[2001:db8:1:ffff::2]:4000", true},
        Case{"[2001:db8:1::1]:4000", "[2001:db8:2::1]:4000", false}}) {
    SCOPED_TRACE(std::string(c.spends) + " then " + c.then);
    UnsignedBudget budget;
    EXPECT_EQ(TakeMany(budget, c.spends, 300, kStart), kUnsignedRowsPerSourceHour);
    EXPECT_EQ(TakeUnsignedRow(budget, Peer(c.then), kStart), !c.then_spent);
  }
}

// The budget in all holds whatever the sources: a flood from every /24
// there is gets an hour's worth at once, then what the hour refills.
TEST(UnsignedBudget, TheBudgetInAllHoldsAgainstManySources) {
  UnsignedBudget budget;
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string peer = "10." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ".1:4000";
    taken += TakeUnsignedRow(budget, Peer(peer), kStart) ? 1 : 0;
  }
  EXPECT_EQ(taken, kUnsignedRowsHour);
  EXPECT_FALSE(TakeUnsignedRow(budget, Peer("198.51.100.1:4000"), kStart));
  // An hour's share of a row later, one more.
  const auto one_row = static_cast<std::uint64_t>(3600 * kSecond / kUnsignedRowsHour) + 1;
  EXPECT_TRUE(TakeUnsignedRow(budget, Peer("198.51.100.1:4000"), kStart + one_row));
  EXPECT_FALSE(TakeUnsignedRow(budget, Peer("198.51.100.2:4000"), kStart + one_row));
  EXPECT_EQ(TakeMany(budget, "198.51.100.3:4000", 300, kStart + 3600 * kSecond), kUnsignedRowsPerSourceHour);
}

// The table of sources stays bounded: one whose budget is whole again makes
// way, and a source that finds it full of spent ones still answers to the
// budget in all.
TEST(UnsignedBudget, SourcesKeptAreBounded) {
  UnsignedBudget budget;
  std::uint64_t now = kStart;
  int taken = 0;
  for (int i = 0; i < 2 * static_cast<int>(kUnsignedSourcesKept); ++i) {
    now += kSecond;  // the budget in all refills faster than one a second
    const std::string peer = "10." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255) + ".1:4000";
    taken += TakeUnsignedRow(budget, Peer(peer), now) ? 1 : 0;
    ASSERT_LE(budget.sources.size(), kUnsignedSourcesKept);
  }
  EXPECT_EQ(taken, 2 * static_cast<int>(kUnsignedSourcesKept));
}

}  // namespace

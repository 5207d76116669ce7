#include "pace_burst.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

constexpr double kFrame = 1514;  // a 1500-byte datagram as a veth counts it

double BytesPerSecond(double mbit) { return mbit * 1e6 / 8; }

double Seconds(Nanos value) { return static_cast<double>(value) / kSecond; }

struct TickCase {
  double mbit;
  double wire_bytes;
  long burst_datagrams;
};

TEST(ChoosePaceTick, BoundsEveryBurstAndFitsATickInOne) {
  const TickCase cases[] = {
      {0.001, kFrame, 21},  // the smallest rates: the floor, in whole datagrams
      {1, kFrame, 21},      //
      {20, kFrame, 21},     // 32 KiB: 13 ms
      {40, kFrame, 21},     // 32 KiB: 6.4 ms
      {100, kFrame, 21},    // 32 KiB: 2.5 ms
      {131, kFrame, 21},    // 32 KiB: 2 ms
      {200, kFrame, 33},    // 2 ms
      {500, kFrame, 82},    // 2 ms
      {1000, kFrame, 165},  // 2 ms
      {5, 65536, 1},        // a datagram bigger than a burst is still one
      {5, 9014, 3},         // jumbo frames at a low rate, whole
  };
  for (const TickCase& c : cases) {
    SCOPED_TRACE(c.mbit);
    PaceTick pace = ChoosePaceTick(BytesPerSecond(c.mbit), c.wire_bytes);
    EXPECT_EQ(pace.burst_datagrams, c.burst_datagrams);
    EXPECT_DOUBLE_EQ(pace.burst_bytes, static_cast<double>(c.burst_datagrams) * c.wire_bytes);
    double bound = std::max({kBurstFloorBytes, BytesPerSecond(c.mbit) * Seconds(kBurstTime), c.wire_bytes});
    EXPECT_LE(pace.burst_bytes, bound);
    // Steady ticks carry no more than a burst, so only a late wake is cut.
    EXPECT_LE(pace.tick_bytes, std::max(pace.burst_bytes, BytesPerSecond(c.mbit) * 0.03) + 1e-9);
    EXPECT_GE(pace.tick, kMillisecond / 2);
    EXPECT_LE(pace.tick, 30 * kMillisecond);
  }
}

TEST(DatagramsFor, RoundsToTheNearestWithinABurst) {
  struct {
    double owed;
    long want;
  } cases[] = {{-3000, 0}, {0, 0}, {700, 0}, {757, 1}, {1500, 1}, {4600, 3}, {15 * 1500.0, 10}, {1e9, 10}};
  for (auto c : cases) EXPECT_EQ(DatagramsFor(c.owed, 1500, 10), c.want) << c.owed;
  // Half of a datagram bigger than a burst is owed: it goes whole.
  EXPECT_EQ(DatagramsFor(32000, 65536, 1), 0);
  EXPECT_EQ(DatagramsFor(32768, 65536, 1), 1);
}

// The pacer's loop as it spends its wakes: at each it sends what the
// commitment asks for by the deadline after, at most a burst, into an exact
// token bucket as a policer keeps one, and sleeps as NextWake says. One wake
// comes `late` after its deadline.
struct BucketRun {
  double most_in_one_wake = 0;
  double dropped = 0;
  double sent = 0;
  Nanos caught_up_after = -1;  // from the late wake
};

BucketRun PaceThroughBucket(double mbit, double bucket_bytes, Nanos late, Nanos duration) {
  double rate = BytesPerSecond(mbit);
  PaceTick pace = ChoosePaceTick(rate, kFrame);
  BucketRun run;
  double tokens = bucket_bytes;
  Nanos last = 0, next = 0, late_wake = -1;
  bool was_late = false;
  while (next < duration) {
    Nanos now = next;
    if (!was_late && now >= duration / 2) {
      now += late;
      was_late = true;
      late_wake = now;
    }
    tokens = std::min(bucket_bytes, tokens + rate * Seconds(now - last));
    last = now;
    double owed = rate * Seconds(next + pace.tick) - run.sent;
    long datagrams = DatagramsFor(owed, kFrame, pace.burst_datagrams);
    double bytes = static_cast<double>(datagrams) * kFrame;
    run.sent += bytes;
    run.most_in_one_wake = std::max(run.most_in_one_wake, bytes);
    double passed = std::min(bytes, std::floor(tokens / kFrame) * kFrame);
    tokens -= passed;
    run.dropped += bytes - passed;
    bool owed_more = std::floor(owed / kFrame + 0.5) > static_cast<double>(datagrams);
    if (late_wake >= 0 && run.caught_up_after < 0 && !owed_more) run.caught_up_after = now - late_wake;
    next = NextWake(next + pace.tick, now, pace.tick, owed_more, false);
  }
  return run;
}

// A late wake lets the bucket overflow while nothing is sent; making that
// time up costs the bucket what it could not keep, so a bucket loses only
// what a burst and the worst late wake's worth exceed it by, once.
TEST(NextWake, MakesUpForALateWakeInBoundedBurstsThatASmallBucketPasses) {
  struct {
    double mbit;
    double bucket;
    Nanos late;
  } cases[] = {{20, 65536, 20 * kMillisecond},
               {40, 65536, 5 * kMillisecond},
               {100, 65536, 2 * kMillisecond},
               {500, 262144, 2 * kMillisecond},
               {100, 65536, 0},
               {100, 65536, 20 * kMillisecond},
               {40, 65536, 20 * kMillisecond}};
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << c.mbit << " Mbit/s, late by " << Seconds(c.late) * 1e3 << " ms");
    PaceTick pace = ChoosePaceTick(BytesPerSecond(c.mbit), kFrame);
    BucketRun run = PaceThroughBucket(c.mbit, c.bucket, c.late, 2 * kSecond);
    EXPECT_LE(run.most_in_one_wake, pace.burst_bytes);
    double overflow = pace.burst_bytes + BytesPerSecond(c.mbit) * Seconds(c.late) - c.bucket;
    // Whole datagrams: a wake may be half of one ahead.
    EXPECT_LE(run.dropped, std::max(0.0, overflow) + 2 * kFrame);
    // Caught up at twice the commitment: in about as long as the wake was late.
    EXPECT_GE(run.caught_up_after, 0);
    EXPECT_LE(run.caught_up_after, c.late + 2 * pace.tick);
    EXPECT_NEAR(run.sent, BytesPerSecond(c.mbit) * 2, pace.burst_bytes + kFrame);
  }
}

TEST(NextWake, LeavesAFullQueueToSetThePace) {
  Nanos tick = 2 * kMillisecond;
  EXPECT_EQ(NextWake(10 * tick, 9 * tick, tick, false, false), 10 * tick);
  EXPECT_EQ(NextWake(10 * tick, 9 * tick, tick, true, false), 9 * tick + tick / 2);
  EXPECT_EQ(NextWake(10 * tick, 9 * tick, tick, true, true), 10 * tick);
  // A deadline already missed is not replayed: half a tick from now.
  EXPECT_EQ(NextWake(10 * tick, 12 * tick, tick, false, true), 12 * tick + tick / 2);
}

TEST(SlowerLinkTick, OffersABurstALittleFasterThanTheLinkTook) {
  PaceTick pace = ChoosePaceTick(BytesPerSecond(100), kFrame);
  Nanos tick = SlowerLinkTick(pace, BytesPerSecond(50));
  EXPECT_NEAR(pace.burst_bytes / Seconds(tick), 1.25 * BytesPerSecond(50), 0.01 * BytesPerSecond(50));
  // Never shorter than the usual tick, never longer than 30 ms.
  EXPECT_EQ(SlowerLinkTick(pace, BytesPerSecond(1000)), pace.tick);
  EXPECT_EQ(SlowerLinkTick(pace, BytesPerSecond(0.1)), 30 * kMillisecond);
  EXPECT_EQ(SlowerLinkTick(pace, 0), pace.tick);
}

}  // namespace

// The rates read from a session's arrivals per sub-interval, on series made
// as links would make them: a datagram of 1500 IP bytes each time what the
// link passes reaches another one.
#include "receive/arrival_series.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

constexpr std::uint64_t kDatagram = 1500;
constexpr std::uint64_t kMs = 1'000'000;
constexpr std::uint64_t kSecond = 1000 * kMs;

struct Fed {
  ArrivalSeries series;
  SeriesClock clock;
  RunWindow run;
  std::uint64_t bytes = 0;
};

// The link passes rate(t) bit/s, t in ns since the first arrival, for
// `arriving` ns of a run that sends for `sending` ns, starting at `start`
// on the sink's clock.
Fed Feed(const std::function<double(std::uint64_t)>& rate, std::uint64_t arriving, std::uint64_t sending,
         std::uint64_t start = 12'345 * kMs) {
  Fed fed;
  fed.clock.origin_ns = start;
  constexpr std::uint64_t kStep = 20'000;
  double credit = kDatagram;  // the first datagram arrives at once
  std::uint64_t last = start;
  for (std::uint64_t t = 0; t < arriving; t += kStep) {
    credit += rate(t) / 8 * static_cast<double>(kStep) / 1e9;
    while (credit >= kDatagram) {
      credit -= kDatagram;
      AddArrival(fed.series, fed.clock, start + t, kDatagram);
      fed.bytes += kDatagram;
      last = start + t;
    }
  }
  fed.run = RunWindow{start, start + std::max(last - start, sending)};
  return fed;
}

// A policer of `rate` whose bucket of `bucket` bytes starts full, fed at `offered`.
std::function<double(std::uint64_t)> Boost(double rate, double bucket, double offered) {
  double boost_ns = bucket * 8 / (offered - rate) * 1e9;
  return [=](std::uint64_t t) { return static_cast<double>(t) < boost_ns ? offered : rate; };
}

std::uint64_t SeriesSum(const ArrivalSeries& series) {
  std::uint64_t sum = 0;
  for (const ArrivalSeries::Bucket& bucket : series.buckets) sum += bucket.ip_bytes;
  return sum;
}

TEST(ArrivalSeries, RatesOfLinks) {
  struct Case {
    const char* name;
    std::function<double(std::uint64_t)> rate;
    std::uint64_t arriving, sending;
    bool told;
    double sustained, peak_at_least, peak_at_most;
    double boost_bytes, boost_ms;  // boost_bytes 0: none
  };
  const double k10MiB = 10.0 * 1024 * 1024;
  const Case cases[] = {
      {"clean 40 Mbit/s, 5 s", [](std::uint64_t) { return 40e6; }, 5 * kSecond, 5 * kSecond, true, 40e6,
       39.6e6, 40.4e6, 0, 0},
      {"clean 1 Gbit/s, 3 s", [](std::uint64_t) { return 1e9; }, 3 * kSecond, 3 * kSecond, true, 1e9, 0.99e9,
       1.01e9, 0, 0},
      // 10 MiB above 40 Mbit/s at 100: spent after 1.40 s.
      {"boost, 5 s", Boost(40e6, k10MiB, 100e6), 5 * kSecond, 5 * kSecond, true, 40e6, 99e6, 100.5e6, k10MiB,
       1398},
      {"boost, 10 s (buckets merged once)", Boost(40e6, k10MiB, 100e6), 10 * kSecond, 10 * kSecond, true,
       40e6, 90e6, 100.5e6, k10MiB, 1398},
      {"boost, 30 s (buckets of 800 ms)", Boost(40e6, k10MiB, 100e6), 30 * kSecond, 30 * kSecond, true, 40e6,
       60e6, 100.5e6, k10MiB, 1398},
      {"too short: 0.5 s", [](std::uint64_t) { return 40e6; }, kSecond / 2, kSecond / 2, false, 0, 0, 0, 0,
       0},
      // 0.1 Mbit/s: a datagram every 120 ms, too sparse for sub-intervals of 100 ms.
      {"too sparse: 0.1 Mbit/s", [](std::uint64_t) { return 0.1e6; }, 5 * kSecond, 5 * kSecond, false, 0, 0,
       0, 0, 0},
      {"sparse enough: 0.3 Mbit/s", [](std::uint64_t) { return 0.3e6; }, 5 * kSecond, 5 * kSecond, true,
       0.3e6, 0.29e6, 0.31e6, 0, 0},
      // Its boost outlasts the first half (1.40 s of 2): what it keeps cannot be told.
      {"boost, 2 s: not spent in the first half", Boost(40e6, k10MiB, 100e6), 2 * kSecond, 2 * kSecond, false,
       0, 0, 0, 0, 0},
      // The link dies after 2 s of a 5 s run: it keeps nothing.
      {"drops out midway", [](std::uint64_t) { return 40e6; }, 2 * kSecond, 5 * kSecond, true, 0, 39.6e6,
       40.4e6, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fed fed = Feed(c.rate, c.arriving, c.sending);
    RateFigures figures = FiguresOf(fed.series, fed.clock, fed.run);
    ASSERT_EQ(figures.told, c.told);
    if (!c.told) {
      EXPECT_EQ(figures.sustained_bitps, 0);
      EXPECT_EQ(figures.boost_bytes, 0u);
      continue;
    }
    EXPECT_NEAR(figures.sustained_bitps, c.sustained, c.sustained * 0.01 + 1);
    EXPECT_GE(figures.peak_bitps, c.peak_at_least);
    EXPECT_LE(figures.peak_bitps, c.peak_at_most);
    if (c.boost_bytes == 0 && c.sustained > 0) {
      EXPECT_LT(static_cast<double>(figures.boost_bytes), 0.01 * c.sustained / 8);
    } else if (c.boost_bytes > 0) {
      // Within a sub-interval's worth of the boost's length.
      EXPECT_NEAR(static_cast<double>(figures.boost_bytes), c.boost_bytes, 0.05 * c.boost_bytes);
      EXPECT_NEAR(static_cast<double>(figures.boost_ms), c.boost_ms,
                  static_cast<double>(BucketWidthNs(fed.clock.shift) / kMs));
    }
  }
}

TEST(ArrivalSeries, MergesPairsAndKeepsEveryByte) {
  struct Case {
    std::uint64_t seconds;
    std::uint8_t shift;
  };
  for (Case c : {Case{6, 0}, Case{7, 1}, Case{12, 1}, Case{13, 2}, Case{100, 4}}) {
    SCOPED_TRACE(c.seconds);
    // Started 50 ms into a bucket: the first is cut, and merging keeps
    // every edge on a multiple of the width.
    Fed fed =
        Feed([](std::uint64_t) { return 10e6; }, c.seconds * kSecond - kMs, c.seconds * kSecond, 7'050 * kMs);
    EXPECT_EQ(fed.clock.shift, c.shift);
    EXPECT_EQ(SeriesSum(fed.series), fed.bytes);
    EXPECT_EQ(SeriesStartNs(fed.clock) % BucketWidthNs(fed.clock.shift), 0u);
    EXPECT_LE(SeriesStartNs(fed.clock), fed.clock.origin_ns);
  }
}

TEST(ArrivalSeries, SessionsOfOneClockShareTheirEdges) {
  // Two sessions started apart have their buckets on one grid once both
  // have merged alike, so that they sum bucket by bucket.
  Fed a = Feed([](std::uint64_t) { return 20e6; }, 8 * kSecond, 8 * kSecond, 1'000 * kMs);
  Fed b = Feed([](std::uint64_t) { return 20e6; }, 8 * kSecond, 8 * kSecond, 1'230 * kMs);
  ASSERT_EQ(a.clock.shift, b.clock.shift);
  EXPECT_EQ(a.clock.shift, 1);
  EXPECT_EQ((SeriesStartNs(b.clock) - SeriesStartNs(a.clock)) % BucketWidthNs(a.clock.shift), 0u);
}

TEST(ArrivalSeries, CountsStopAtTheirLargest) {
  ArrivalSeries series;
  SeriesClock clock{kSecond, 0};
  for (int i = 0; i < 3; ++i) AddArrival(series, clock, kSecond, std::uint64_t{3} << 31, 1);
  EXPECT_EQ(series.buckets[0].ip_bytes, 0xFFFFFFFFu);
  EXPECT_EQ(series.buckets[0].datagrams, 3u);
}

TEST(ArrivalSeries, RecordBytesEndAtTheLastBucketUsed) {
  ArrivalSeries series;
  SeriesClock clock{0, 0};
  AddArrival(series, clock, 0, 0x01020304, 1);
  AddArrival(series, clock, 250 * kMs, 1500, 1);
  std::string bytes = SeriesBytes(series);
  ASSERT_EQ(bytes.size(), 3 * 8u);
  EXPECT_EQ(bytes.substr(0, 8), std::string("\x01\x02\x03\x04\0\0\0\x01", 8));
  EXPECT_EQ(bytes.substr(16, 8), std::string("\0\0\x05\xdc\0\0\0\x01", 8));
  EXPECT_EQ(SeriesBytes(ArrivalSeries{}), "");
  ArrivalSeries full;
  for (std::size_t k = 0; k < kArrivalBuckets; ++k) full.buckets[k].datagrams = 1;
  EXPECT_EQ(SeriesBytes(full).size(), kSeriesMaxBytes);
}

}  // namespace

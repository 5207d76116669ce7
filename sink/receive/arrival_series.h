// What arrived of one session per sub-interval of the sink's clock, and the
// rates read from it: what the link keeps once any initial boost is spent,
// its highest second, and the boost itself. Fixed size, so that a table of
// them can be set aside once; the definitions are in sink/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kArrivalBuckets = 64;
inline constexpr std::uint64_t kArrivalBucketNs = 100'000'000;  // before any merging

// Bucket k covers [start + k*width, start + (k+1)*width), where width is
// kArrivalBucketNs << shift and start is the origin rounded down to a
// multiple of the width: every session's buckets share their edges, so
// that series can be summed. A run longer than the buckets hold merges
// them in pairs (shift + 1). Counts stop at their largest value rather
// than wrap.
struct ArrivalSeries {
  // A bucket's two counts side by side: a datagram touches one cache line.
  struct Bucket {
    std::uint32_t ip_bytes = 0;
    std::uint32_t datagrams = 0;
  };
  Bucket buckets[kArrivalBuckets] = {};
};
static_assert(sizeof(ArrivalSeries) == 512, "the memory bound in sink/README.md");

struct SeriesClock {
  std::uint64_t origin_ns = 0;  // the session's start on the sink's clock
  std::uint8_t shift = 0;
};

inline std::uint64_t BucketWidthNs(std::uint8_t shift) { return kArrivalBucketNs << shift; }
std::uint64_t SeriesStartNs(const SeriesClock& clock);

// Counts one datagram at now_ns (before the origin: in the first bucket),
// merging buckets first when now_ns lies past the last.
void AddArrival(ArrivalSeries& series, SeriesClock& clock, std::uint64_t now_ns, std::uint64_t ip_bytes,
                std::uint64_t datagrams = 1);

// Merges buckets until the series covers at_ns.
void Cover(ArrivalSeries& series, SeriesClock& clock, std::uint64_t at_ns);

// The run the figures are read over: from its first arrival to the later of
// its last arrival and the end of its send duration, on the sink's clock.
struct RunWindow {
  std::uint64_t first_ns = 0;
  std::uint64_t end_ns = 0;
};

// Sub-intervals whose rate is above the sustained rate by more than this
// share belong to the boost.
inline constexpr double kBoostMargin = 0.1;
// Sub-intervals within this share of the median rate of the later half are
// averaged for the sustained rate. A paced sender's bursts fall to one side
// of an edge or the other, so a steady link's sub-intervals swing by a
// tenth at 20 Mbit/s; averaging only a tenth around the median would keep
// one side of that swing and read several percent off.
inline constexpr double kSteadyMargin = 0.25;
// A run tells its rates when it has at least this many whole sub-intervals,
// on average this many datagrams in each (fewer cannot give each its rate),
// and its boost, if any, was spent within their first half.
inline constexpr std::size_t kLeastWholeBuckets = 8;
inline constexpr std::uint64_t kLeastDatagramsPerBucket = 2;

struct RateFigures {
  bool told = false;  // false: too short to tell; the other members are 0
  double sustained_bitps = 0;
  double peak_bitps = 0;
  std::uint64_t boost_bytes = 0;
  std::uint64_t boost_ms = 0;
};

// The sustained rate of the later half's sub-interval rates (their median,
// refined as sink/README.md says); datagram_bitps is one datagram's worth
// of rate, the least a sub-interval can resolve. The fleet's views read a
// group of links' summed series with it too.
double SustainedRateOf(const std::vector<double>& rates, double datagram_bitps);

RateFigures FiguresOf(const ArrivalSeries& series, const SeriesClock& clock, const RunWindow& run);

// The series as the record keeps it: each bucket up to the last that is
// not empty, its IP bytes then its datagrams, 4 bytes each, big-endian.
std::string SeriesBytes(const ArrivalSeries& series);
inline constexpr std::size_t kSeriesMaxBytes = kArrivalBuckets * 8;

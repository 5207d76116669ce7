#include "arrival_series.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr std::uint64_t kCountMax = std::numeric_limits<std::uint32_t>::max();

void AddCapped(std::uint32_t& count, std::uint64_t more) {
  count = static_cast<std::uint32_t>(std::min<std::uint64_t>(kCountMax, count + more));
}

// In units of kArrivalBucketNs since the clock's zero.
std::uint64_t Tick(std::uint64_t ns) { return ns / kArrivalBucketNs; }

std::uint64_t BucketOf(const SeriesClock& clock, std::uint64_t at_ns) {
  std::uint64_t at = Tick(std::max(at_ns, clock.origin_ns));
  return (at >> clock.shift) - (Tick(clock.origin_ns) >> clock.shift);
}

void MergePairs(ArrivalSeries& series, SeriesClock& clock) {
  ArrivalSeries merged;
  std::uint64_t first = Tick(clock.origin_ns) >> clock.shift;
  for (std::size_t k = 0; k < kArrivalBuckets; ++k) {
    std::uint64_t to = ((first + k) >> 1) - (first >> 1);
    AddCapped(merged.buckets[to].ip_bytes, series.buckets[k].ip_bytes);
    AddCapped(merged.buckets[to].datagrams, series.buckets[k].datagrams);
  }
  series = merged;
  ++clock.shift;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double BucketBitps(const ArrivalSeries& series, std::size_t k, double width_s) {
  return static_cast<double>(series.buckets[k].ip_bytes) * 8 / width_s;
}

}  // namespace

// The median of the rates picks what the link keeps, whatever a few
// sub-intervals did; the mean of those near it (within the margin, or one
// datagram, which whole datagrams per sub-interval cannot resolve) gives
// it to better than a datagram.
double SustainedRateOf(const std::vector<double>& rates, double datagram_bitps) {
  double median = Median(rates);
  double margin = std::max(kSteadyMargin * median, datagram_bitps);
  double sum = 0;
  std::size_t near = 0;
  for (double rate : rates) {
    if (std::abs(rate - median) > margin) continue;
    sum += rate;
    ++near;
  }
  // Of an even count, the median may lie between two rates far apart.
  return near == 0 ? median : sum / static_cast<double>(near);
}

std::uint64_t SeriesStartNs(const SeriesClock& clock) {
  return (Tick(clock.origin_ns) >> clock.shift << clock.shift) * kArrivalBucketNs;
}

void Cover(ArrivalSeries& series, SeriesClock& clock, std::uint64_t at_ns) {
  while (BucketOf(clock, at_ns) >= kArrivalBuckets) MergePairs(series, clock);
}

void AddArrival(ArrivalSeries& series, SeriesClock& clock, std::uint64_t now_ns, std::uint64_t ip_bytes,
                std::uint64_t datagrams) {
  std::uint64_t k = BucketOf(clock, now_ns);
  if (k >= kArrivalBuckets) {
    Cover(series, clock, now_ns);
    k = BucketOf(clock, now_ns);
  }
  AddCapped(series.buckets[k].ip_bytes, ip_bytes);
  AddCapped(series.buckets[k].datagrams, datagrams);
}

RateFigures FiguresOf(const ArrivalSeries& recorded, const SeriesClock& recorded_clock,
                      const RunWindow& run) {
  if (run.end_ns <= run.first_ns) return {};
  // The run may end after its last arrival (a link that died): the buckets
  // up to its end are there, empty.
  ArrivalSeries series = recorded;
  SeriesClock clock = recorded_clock;
  Cover(series, clock, run.end_ns - 1);
  std::uint64_t width_ns = BucketWidthNs(clock.shift);
  double width_s = static_cast<double>(width_ns) / 1e9;
  std::uint64_t start_ns = SeriesStartNs(clock);
  // Whole buckets only: the first and the last are cut by the run's edges.
  std::size_t from = 0;
  while (from < kArrivalBuckets && start_ns + from * width_ns < run.first_ns) ++from;
  std::size_t to = from;
  while (to < kArrivalBuckets && start_ns + (to + 1) * width_ns <= run.end_ns) ++to;
  std::size_t whole = to - from;
  if (whole < kLeastWholeBuckets) return {};
  std::uint64_t datagrams = 0;
  for (std::size_t k = from; k < to; ++k) datagrams += series.buckets[k].datagrams;
  if (datagrams < kLeastDatagramsPerBucket * whole) return {};

  std::vector<double> later;
  std::uint64_t later_bytes = 0;
  std::uint64_t later_datagrams = 0;
  for (std::size_t k = from + whole / 2; k < to; ++k) {
    later.push_back(BucketBitps(series, k, width_s));
    later_bytes += series.buckets[k].ip_bytes;
    later_datagrams += series.buckets[k].datagrams;
  }
  RateFigures figures;
  figures.sustained_bitps = SustainedRateOf(
      later, later_datagrams == 0
                 ? 0
                 : static_cast<double>(later_bytes) * 8 / static_cast<double>(later_datagrams) / width_s);

  // The boost: the leading whole buckets above the sustained rate, and the
  // cut bucket before them, counted from the first arrival.
  std::size_t boost_end = from;
  while (boost_end < to &&
         BucketBitps(series, boost_end, width_s) > (1 + kBoostMargin) * figures.sustained_bitps)
    ++boost_end;
  if (boost_end >= from + whole / 2) return {};  // not spent within the first half
  double sustained_bytes_per_ns = figures.sustained_bitps / 8 / 1e9;
  double excess = 0;
  if (from > 0) {
    double cut_ns = static_cast<double>(start_ns + from * width_ns - run.first_ns);
    excess += std::max(
        0.0, static_cast<double>(series.buckets[from - 1].ip_bytes) - sustained_bytes_per_ns * cut_ns);
  }
  for (std::size_t k = from; k < boost_end; ++k)
    excess += static_cast<double>(series.buckets[k].ip_bytes) -
              sustained_bytes_per_ns * static_cast<double>(width_ns);
  if (boost_end > from) {
    figures.boost_bytes = static_cast<std::uint64_t>(excess);
    figures.boost_ms = (start_ns + boost_end * width_ns - run.first_ns) / 1'000'000;
  }

  // The highest second: the most bytes in a second's worth of whole
  // buckets in a row (one bucket once they are a second or longer).
  std::size_t span = std::clamp<std::size_t>((1'000'000'000 + width_ns / 2) / width_ns, 1, whole);
  std::uint64_t in_span = 0;
  std::uint64_t most = 0;
  for (std::size_t k = from; k < to; ++k) {
    in_span += series.buckets[k].ip_bytes;
    if (k >= from + span) in_span -= series.buckets[k - span].ip_bytes;
    if (k + 1 >= from + span) most = std::max(most, in_span);
  }
  figures.peak_bitps = static_cast<double>(most) * 8 / (width_s * static_cast<double>(span));
  figures.told = true;
  return figures;
}

std::string SeriesBytes(const ArrivalSeries& series) {
  std::size_t used = kArrivalBuckets;
  while (used > 0 && series.buckets[used - 1].ip_bytes == 0 && series.buckets[used - 1].datagrams == 0)
    --used;
  std::string bytes;
  bytes.reserve(used * 8);
  auto put = [&bytes](std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
  };
  for (std::size_t k = 0; k < used; ++k) {
    put(series.buckets[k].ip_bytes);
    put(series.buckets[k].datagrams);
  }
  return bytes;
}

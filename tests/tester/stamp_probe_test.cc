// What the probes come to: which round trips count as idle and loaded, their
// statistics, and the loss each way from the reflector's own numbers.
#include "stamp_probe.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr Nanos kMs = kMillisecond;

// A 10 s run from 0: idle until 1 s, fill from 8 s, loaded from 9 s.
const ProbeTimeline kTimeline = PlanTimeline(0, 10 * kSecond);

std::vector<ProbeSample> Probes(int count, Nanos round_trip) {
  std::vector<ProbeSample> samples;
  for (int i = 0; i < count; ++i) {
    samples.push_back(ProbeSample{.sent_at = i * kProbeInterval,
                                  .answered = true,
                                  .round_trip = round_trip,
                                  .reflector_sequence = static_cast<std::uint32_t>(i)});
  }
  return samples;
}

TEST(StampProbe, TimelineOfShortAndLongRuns) {
  EXPECT_EQ(kTimeline.load_from, 1 * kSecond);
  EXPECT_EQ(kTimeline.fill_from, 8 * kSecond);
  EXPECT_EQ(kTimeline.loaded_from, 9 * kSecond);
  ProbeTimeline short_run = PlanTimeline(0, 2 * kSecond);
  EXPECT_EQ(short_run.load_from, 500 * kMs);
  EXPECT_EQ(short_run.fill_from, 1500 * kMs);
  EXPECT_EQ(short_run.loaded_from, 1750 * kMs);
}

TEST(StampProbe, IdleAndLoadedRoundTrips) {
  std::vector<ProbeSample> samples = Probes(200, 0);
  for (ProbeSample& sample : samples) {
    Nanos at = sample.sent_at;
    if (at < kTimeline.load_from)
      sample.round_trip = kMs / 20 + (at / kProbeInterval) * 1000;  // 50..69 us
    else if (at >= kTimeline.loaded_from)
      sample.round_trip = 50 * kMs + (at / kProbeInterval % 10) * kMs;
    else
      sample.round_trip = 5 * kMs;  // filling up: neither
  }
  ProbeFigures figures = SummariseProbes(samples, kTimeline);
  ASSERT_TRUE(figures.told);
  EXPECT_EQ(figures.idle_min_us, 50u);
  EXPECT_EQ(figures.idle_median_us, 60u);       // of 50..69: (59.5 + 60.5) / 2, rounded
  EXPECT_EQ(figures.loaded_median_us, 54500u);  // 50..59 ms twice over
  EXPECT_EQ(figures.loaded_p95_us, 59000u);
  EXPECT_GT(figures.jitter_us, 0u);
  EXPECT_TRUE(figures.counted);
  EXPECT_EQ(figures.sent, 200u);
  EXPECT_EQ(figures.lost_forward + figures.lost_back, 0u);
}

// RFC 3550: J += (|D| - J) / 16 over successive round trips.
TEST(StampProbe, JitterIsRfc3550s) {
  std::vector<ProbeSample> samples = Probes(200, 10 * kMs);
  double expected = 0;
  bool up = false;
  Nanos previous = 0;
  bool first = true;
  for (ProbeSample& sample : samples) {
    if (sample.sent_at < kTimeline.loaded_from) continue;
    sample.round_trip = (up = !up) ? 12 * kMs : 10 * kMs;
    if (!first)
      expected += (static_cast<double>(std::abs(sample.round_trip - previous)) / 1000 - expected) / 16;
    previous = sample.round_trip;
    first = false;
  }
  EXPECT_NEAR(SummariseProbes(samples, kTimeline).jitter_us, expected, 1);
}

TEST(StampProbe, LossEachWayFromTheReflectorsNumbers) {
  struct Case {
    const char* name;
    std::vector<int> lost_out;   // never reached the reflector
    std::vector<int> lost_back;  // reflected, never came back
    bool stateless;
    bool counted;
  } cases[] = {
      {"both ways", {10, 11, 50}, {20, 30, 31, 32}, false, true},
      {"before the first answer", {0, 1}, {2}, false, true},
      {"a stateless reflector tells nothing", {10}, {20}, true, false},
      {"a stateless reflector, nothing lost", {}, {}, true, true},
      {"lost on the way back only: the reflector's count runs on", {}, {5, 6, 40}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ProbeSample> samples = Probes(100, kMs);
    std::uint32_t reflected = 0;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      bool out = std::find(c.lost_out.begin(), c.lost_out.end(), static_cast<int>(i)) != c.lost_out.end();
      bool back = std::find(c.lost_back.begin(), c.lost_back.end(), static_cast<int>(i)) != c.lost_back.end();
      samples[i].reflector_sequence = c.stateless ? static_cast<std::uint32_t>(70000 + i) : reflected;
      samples[i].copied = c.stateless;
      if (!out) ++reflected;
      samples[i].answered = !out && !back;
    }
    ProbeFigures figures = SummariseProbes(samples, kTimeline);
    EXPECT_EQ(figures.counted, c.counted);
    if (!c.counted) continue;
    EXPECT_EQ(figures.lost_forward, c.lost_out.size());
    EXPECT_EQ(figures.lost_back, c.lost_back.size());
    EXPECT_EQ(figures.sent, 100u);
  }
}

TEST(StampProbe, NoAnswerIsNoLatency) {
  std::vector<ProbeSample> samples = Probes(100, kMs);
  for (ProbeSample& sample : samples) sample.answered = false;
  ProbeFigures figures = SummariseProbes(samples, kTimeline);
  EXPECT_FALSE(figures.told);
  EXPECT_FALSE(figures.counted);
  EXPECT_EQ(figures.idle_median_us, kNoRoundTrip);
}

TEST(StampProbe, APartWithoutAnswersHasNoFigure) {
  std::vector<ProbeSample> samples = Probes(200, kMs);
  for (ProbeSample& sample : samples) sample.answered = sample.sent_at < kTimeline.fill_from;
  ProbeFigures figures = SummariseProbes(samples, kTimeline);
  EXPECT_TRUE(figures.told);
  EXPECT_EQ(figures.idle_median_us, 1000u);
  EXPECT_EQ(figures.loaded_median_us, kNoRoundTrip);
  EXPECT_EQ(figures.jitter_us, kNoRoundTrip);
}

}  // namespace

// Links measured together: the rule that names short links of one box,
// one run and one window as a shared upstream, on synthetic series whose
// truth the case sets.
#include "http/measured_together.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "http/fleet.h"

namespace {

constexpr std::int64_t kNow = 1797336000000LL;  // 2026-12-15 12:00 UTC
constexpr std::int64_t kRunStart = kNow - 60000;
constexpr double kDatagramBytes = 1428;

// A small generator of our own, so that every case draws the same numbers.
struct Draws {
  std::uint64_t state;
  double Next() {  // uniform in [-1, 1)
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / static_cast<double>(1ULL << 52) - 1;
  }
};

void Put32(std::string& bytes, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((value >> shift) & 0xFF);
}

struct LinkSpec {
  std::string box_id = "box-0001";
  std::string sink_id = "sink-a";
  std::string link;
  std::uint64_t run_id = 7;
  std::int64_t start_ms = kRunStart;  // the first sub-interval, a multiple of the width
  std::int64_t width_ms = 100;
  std::vector<double> bitps;  // per sub-interval; the first and last are cut by the edges
  double committed = 100e6;
};

LinkLatest Latest(const LinkSpec& spec) {
  LinkLatest latest;
  RecordRow& row = latest.row;
  row.sink_id = spec.sink_id;
  row.box_id = spec.box_id;
  row.box_name = "edge-" + spec.box_id;
  row.interface = spec.link;
  row.peer = "198.51.100.7:4000";
  row.run_id = spec.run_id;
  row.committed_bitps = static_cast<std::uint64_t>(spec.committed);
  row.arrivals_start_ms = spec.start_ms;
  row.arrivals_bucket_ms = spec.width_ms;
  const double width_s = static_cast<double>(spec.width_ms) / 1000;
  std::string bytes;
  double total = 0;
  for (std::size_t k = 0; k < spec.bitps.size(); ++k) {
    // The edges: half a sub-interval each.
    const double share = k == 0 || k + 1 == spec.bitps.size() ? 0.5 : 1.0;
    const double ip_bytes = std::round(spec.bitps[k] * width_s / 8 * share);
    Put32(bytes, static_cast<std::uint32_t>(ip_bytes));
    Put32(bytes, static_cast<std::uint32_t>(std::ceil(ip_bytes / kDatagramBytes)));
    total += ip_bytes;
  }
  row.arrivals = bytes;
  row.start_unix_ms = spec.start_ms + spec.width_ms / 2;
  row.end_unix_ms =
      spec.start_ms + static_cast<std::int64_t>(spec.bitps.size()) * spec.width_ms - spec.width_ms / 2;
  row.send_duration_ms = static_cast<std::uint64_t>(row.end_unix_ms - row.start_unix_ms);
  row.delivered_bitps = total * 8 / (static_cast<double>(row.send_duration_ms) / 1000);
  row.sustained_bitps = row.delivered_bitps;
  row.rates_told = true;
  if (IsShort(row)) latest.short_since_unix_ms = row.end_unix_ms;
  return latest;
}

constexpr std::size_t kBuckets = 40;  // a 4 s run

// Links behind one upstream of `total` bit/s: each sub-interval the upstream
// carries the total (give or take `sum_noise`), split in shares that drift
// and jitter.
std::vector<std::vector<double>> SharedUpstream(std::size_t links, double total, double sum_noise,
                                                std::uint64_t seed, std::size_t buckets = kBuckets,
                                                double drift = 0.08) {
  Draws draws{seed};
  std::vector<double> weight(links, 1.0);
  std::vector<std::vector<double>> series(links);
  for (std::size_t k = 0; k < buckets; ++k) {
    double weights = 0;
    for (double& w : weight) {
      w = std::clamp(w * (1 + drift * draws.Next()), 0.2, 5.0);
      weights += w;
    }
    const double carried = total * (1 + sum_noise * draws.Next());
    for (std::size_t i = 0; i < links; ++i) series[i].push_back(carried * weight[i] / weights);
  }
  return series;
}

// A link short on its own: steady at its rate, give or take `noise`.
std::vector<double> OwnLimit(double bitps, double noise, std::uint64_t seed) {
  Draws draws{seed};
  std::vector<double> series;
  for (std::size_t k = 0; k < kBuckets; ++k) series.push_back(bitps * (1 + noise * draws.Next()));
  return series;
}

std::vector<LinkSpec> Named(const std::vector<std::vector<double>>& series, const std::string& stem = "wan") {
  std::vector<LinkSpec> specs;
  for (std::size_t i = 0; i < series.size(); ++i) {
    LinkSpec spec;
    spec.link = stem + std::to_string(i);
    spec.bitps = series[i];
    specs.push_back(spec);
  }
  return specs;
}

Fleet FleetOf(const std::vector<LinkSpec>& specs) {
  std::vector<LinkLatest> latest;
  for (const LinkSpec& spec : specs) latest.push_back(Latest(spec));
  return BuildFleet(latest, kNow, FleetSettings{});
}

// The groups as "box: interfaces", each with its total.
std::vector<std::string> Groups(const Fleet& fleet) {
  std::vector<std::string> groups;
  for (const MeasuredTogether& group : fleet.together)
    groups.push_back(group.box_id + ": " + group.interfaces);
  return groups;
}

TEST(MeasuredTogether, WhichLinksAreOneCause) {
  auto shared = [](std::uint64_t seed) { return Named(SharedUpstream(4, 99.1e6, 0.005, seed)); };
  struct Case {
    const char* what;
    std::vector<LinkSpec> links;
    std::vector<std::string> want;
  };
  std::vector<Case> cases;
  cases.push_back({"four links through one 99.1 Mbit/s upstream", shared(1), {"box-0001: wan0–wan3"}});
  cases.push_back({"the same with other swings", shared(99), {"box-0001: wan0–wan3"}});
  cases.push_back({"four links short each on its own, steady",
                   Named({OwnLimit(30e6, 0.01, 1), OwnLimit(40e6, 0.01, 2), OwnLimit(25e6, 0.01, 3),
                          OwnLimit(60e6, 0.01, 4)}),
                   {}});
  cases.push_back({"four links short each on its own, each swinging",
                   Named({OwnLimit(30e6, 0.3, 5), OwnLimit(40e6, 0.3, 6), OwnLimit(25e6, 0.3, 7),
                          OwnLimit(60e6, 0.3, 8)}),
                   {}});
  {
    std::vector<LinkSpec> links = shared(14);
    for (std::size_t i = 0; i < links.size(); i += 2) links[i].sink_id = "sink-b";
    cases.push_back(
        {"one run's sessions split over two sinks sharing a record", links, {"box-0001: wan0–wan3"}});
  }
  {
    std::vector<LinkSpec> links = shared(2);
    for (std::size_t i = 0; i < links.size(); ++i) links[i].run_id = 100 + i;
    cases.push_back({"a shared upstream's series, but four runs", links, {}});
  }
  {
    std::vector<LinkSpec> links = shared(3);
    for (std::size_t i = 0; i < links.size(); ++i)
      links[i].start_ms += static_cast<std::int64_t>(i * (kBuckets + 5)) * 100;
    cases.push_back({"one run measuring its links in turns", links, {}});
  }
  {
    std::vector<LinkSpec> links = shared(4);
    for (std::size_t i = 2; i < links.size(); ++i) links[i].box_id = "box-0002";
    cases.push_back({"one run id over two boxes", links, {}});
  }
  {
    std::vector<LinkSpec> links = shared(5);
    links[3].start_ms += 25 * 100;  // overlaps the others for 1.5 s of its 4
    cases.push_back({"a window overlapping too little", links, {}});
  }
  {
    // The parts trade their swings away, but the sum swings by a tenth
    // (coefficient of variation 0.10, the sum's variance 0.09 of the
    // parts'): no figure to name.
    cases.push_back(
        {"an upstream that itself swings", Named(SharedUpstream(4, 99.1e6, 0.2, 15, kBuckets, 0.8)), {}});
  }
  {
    std::vector<LinkSpec> links = Named(SharedUpstream(4, 99.1e6, 0.005, 16, 64));
    for (std::size_t i = 0; i < 3; ++i) links[i].bitps.resize(30);
    cases.push_back({"one link measured for twice as long as the others", links, {}});
  }
  {
    std::vector<LinkSpec> links = shared(6);
    for (LinkSpec& link : links) link.bitps.resize(18);  // a later half of 8 whole sub-intervals
    cases.push_back({"too short a run to tell", links, {}});
  }
  {
    std::vector<LinkSpec> links = shared(7);
    for (LinkSpec& link : links) link.committed = 20e6;  // none short
    cases.push_back({"a shared upstream that carries the commitments", links, {}});
  }
  {
    std::vector<LinkSpec> links = shared(8);
    LinkSpec own;
    own.link = "wan4";
    own.bitps = OwnLimit(99.1e6, 0.01, 9);
    own.committed = 80e6;  // fine
    links.push_back(own);
    cases.push_back({"beside a link of the run that is fine", links, {"box-0001: wan0–wan3"}});
  }
  {
    std::vector<LinkSpec> links = shared(10);
    std::vector<LinkSpec> other = Named(SharedUpstream(3, 50e6, 0.005, 11), "ppp");
    for (LinkSpec& link : other) link.box_id = "box-0002";
    links.insert(links.end(), other.begin(), other.end());
    cases.push_back({"two boxes, each behind its own shared upstream",
                     links,
                     {"box-0001: wan0–wan3", "box-0002: ppp0–ppp2"}});
  }
  {
    // A 6.4 s run, one link's a little longer: its sub-intervals merged in
    // pairs.
    std::vector<LinkSpec> links = Named(SharedUpstream(4, 99.1e6, 0.005, 12, 64));
    std::vector<double> merged;
    for (std::size_t k = 0; k + 1 < links[0].bitps.size(); k += 2)
      merged.push_back((links[0].bitps[k] + links[0].bitps[k + 1]) / 2);
    links[0].bitps = merged;
    links[0].width_ms = 200;
    cases.push_back({"one link's series in 200 ms sub-intervals", links, {"box-0001: wan0–wan3"}});
  }
  {
    std::vector<LinkSpec> links = shared(13);
    links.erase(links.begin() + 2);
    // Steady together, but nothing traded between them: each is steady too.
    for (std::size_t i = 0; i < links.size(); ++i) links[i].bitps = OwnLimit(33e6, 0.002, 20 + i);
    cases.push_back({"steady links that trade nothing", links, {}});
  }
  for (const Case& c : cases) {
    const Fleet fleet = FleetOf(c.links);
    EXPECT_EQ(Groups(fleet), c.want) << c.what;
  }
}

TEST(MeasuredTogether, OneCauseInTheViews) {
  std::vector<LinkSpec> links = Named(SharedUpstream(4, 99.1e6, 0.003, 1));
  // One more short link of the box, on its own: with the four it would
  // have made a box incident of five.
  LinkSpec own;
  own.link = "ppp9";
  own.run_id = 8;
  own.bitps = OwnLimit(20e6, 0.01, 2);
  links.push_back(own);
  const Fleet fleet = FleetOf(links);
  ASSERT_EQ(fleet.together.size(), 1u);
  const MeasuredTogether& group = fleet.together.front();
  EXPECT_NEAR(group.total_bitps, 99.1e6, 0.01 * 99.1e6);
  EXPECT_EQ(group.text, "measured together: wan0–wan3 delivered 99.1 Mbit/s in total");
  EXPECT_EQ(group.run_id, 7u);
  ASSERT_EQ(fleet.incidents.size(), 1u);
  EXPECT_EQ(fleet.incidents[0].kind, IncidentKind::kTogether);
  EXPECT_EQ(fleet.incidents[0].group, group.text);
  EXPECT_EQ(fleet.incidents[0].links.size(), 4u);
  for (const FleetLink& link : fleet.links) {
    EXPECT_EQ(link.together.has_value(), link.latest.interface != "ppp9") << link.latest.interface;
    EXPECT_EQ(link.state, LinkState::kShort) << "the record's rule stays as it is";
  }
}

TEST(MeasuredTogether, TheSumIsReadAsALinkIs) {
  // The sustained rate of the sum over the later half: a boost at the start
  // of each link leaves it alone.
  std::vector<std::vector<double>> series = SharedUpstream(3, 60e6, 0.004, 3);
  for (auto& link : series) {
    for (std::size_t k = 0; k < 8; ++k) link[k] *= 2;
  }
  std::vector<LinkLatest> latest;
  for (const LinkSpec& spec : Named(series)) latest.push_back(Latest(spec));
  std::vector<const RecordRow*> rows;
  for (const LinkLatest& link : latest) rows.push_back(&link.row);
  const TogetherReading reading = ReadTogether(rows);
  EXPECT_TRUE(reading.together);
  EXPECT_NEAR(reading.total_bitps, 60e6, 0.005 * 60e6);
  EXPECT_EQ(reading.later_half, 19u);  // 38 whole sub-intervals
  EXPECT_LE(reading.sum_variation, kTogetherSteadySum);
  EXPECT_LE(reading.trade_off, kTogetherTradeOff);
}

TEST(MeasuredTogether, InterfaceRanges) {
  struct Case {
    std::vector<std::string> interfaces;
    std::string want;
  };
  const Case cases[] = {
      {{"wan0", "wan1", "wan2", "wan3"}, "wan0–wan3"},
      {{"eth0", "eth1"}, "eth0, eth1"},
      {{"eth0", "eth2", "ppp5"}, "eth0, eth2, ppp5"},
      {{"ppp1", "ppp2", "ppp3", "ppp7", "wan0"}, "ppp1–ppp3, ppp7, wan0"},
      {{"eth0.100", "eth0.101", "eth0.102"}, "eth0.100–eth0.102"},
      {{"wan01", "wan02", "wan03"}, "wan01, wan02, wan03"},
      {{"ppp9", "ppp10", "ppp11"}, "ppp9–ppp11"},
      {{"lan", "wan"}, "lan, wan"},
  };
  for (const Case& c : cases) EXPECT_EQ(InterfaceRange(c.interfaces), c.want);
}

}  // namespace

// The fleet's states, groups and incidents: the rules the overview, the API
// and /metrics share.
#include "http/fleet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMinute = 60LL * 1000;
constexpr std::int64_t kHour = 60 * kMinute;
constexpr std::int64_t kDay = 24 * kHour;
constexpr std::int64_t kNow = 1797336000000LL;  // 2026-12-15 12:00 UTC

// Times are ages before kNow, so a larger number is further back. An empty box_id makes a
// version-1 box, known by its peer address.
struct LinkSpec {
  std::string box_id;
  std::string box_name;
  std::string link;
  std::string peer;
  std::int64_t end_ago_ms;
  double delivered = 95e6;               // of 100 Mbit/s committed
  std::int64_t short_since_ago_ms = -1;  // -1: as the latest row's end
};

// IsShort reads the row, so the row must be filled before it is asked. An age given for a link
// that is not short is ignored.
LinkLatest Latest(const LinkSpec& spec) {
  LinkLatest latest;
  RecordRow& row = latest.row;
  row.box_id = spec.box_id;
  row.box_name = spec.box_name;
  row.interface = spec.link;
  row.peer = spec.peer;
  row.end_unix_ms = kNow - spec.end_ago_ms;
  row.start_unix_ms = row.end_unix_ms - 10000;
  row.committed_bitps = 100000000;
  row.delivered_bitps = spec.delivered;
  if (IsShort(row)) {
    // With no age given the short run starts at this row's end, as for a run of one row. With 70
    // minutes given and an end one minute ago, it started at kNow - 70 minutes.
    latest.short_since_unix_ms =
        spec.short_since_ago_ms < 0 ? row.end_unix_ms : kNow - spec.short_since_ago_ms;
  }
  return latest;
}

std::vector<LinkLatest> Latests(const std::vector<LinkSpec>& specs) {
  std::vector<LinkLatest> latest;
  for (const LinkSpec& spec : specs) latest.push_back(Latest(spec));
  return latest;
}

// Both age limits are exclusive: a row exactly 26 h old is still judged by its rates, one
// millisecond more makes the link silent however well it delivered, and the same step past 14 days
// makes it retired.
TEST(FleetState, TheLatestRowDecides) {
  const FleetSettings settings;  // silent after 26 h, retired after 14 days
  struct Case {
    std::int64_t end_ago_ms;
    double delivered;
    double loss;
    std::uint64_t committed;
    LinkState want;
  };
  // Loss counts on its own: 95 of 100 Mbit/s is good, but 1.1% loss still makes the link short.
  // With no commitment there is no 90% to fall below, so 1 Mbit/s passes.
  const Case cases[] = {
      {kMinute, 95e6, 0, 100000000, LinkState::kOk},
      {kMinute, 90e6, 0, 100000000, LinkState::kOk},  // exactly 90%: not short
      {kMinute, 89.9e6, 0, 100000000, LinkState::kShort},
      {kMinute, 95e6, 0.011, 100000000, LinkState::kShort},  // loss above 1%
      {kMinute, 1e6, 0, 0, LinkState::kOk},                  // no commitment: only loss counts
      {26 * kHour, 1e6, 0, 100000000, LinkState::kShort},    // exactly silent-after: not yet silent
      {26 * kHour + 1, 95e6, 0, 100000000, LinkState::kSilent},
      {14 * kDay, 95e6, 0, 100000000, LinkState::kSilent},
      {14 * kDay + 1, 95e6, 0, 100000000, LinkState::kRetired},
  };
  for (const Case& c : cases) {
    RecordRow row;
    row.end_unix_ms = kNow - c.end_ago_ms;
    row.delivered_bitps = c.delivered;
    row.far_end_loss = c.loss;
    row.committed_bitps = c.committed;
    EXPECT_EQ(StateOf(row, kNow, settings), c.want) << "ended " << c.end_ago_ms << " ms ago, " << c.delivered
                                                    << " of " << c.committed << ", loss " << c.loss;
  }
}

// A peer's upstream is its address without the port, cut to /24 for IPv4 and /48 for IPv6; text
// that is no address gives an empty string. The /48 keeps three groups, so 2001:db8:1:2::7 and
// 2001:db8:1:ffff:1:2:3:4 both give 2001:db8:1::/48. An IPv4-mapped address is grouped by the IPv4
// address inside it, so that one host does not fall into two networks.
TEST(FleetGroups, UpstreamNetworks) {
  const std::pair<std::string, std::string> cases[] = {
      {"198.51.100.7:4000", "198.51.100.0/24"},
      {"198.51.100.255:1", "198.51.100.0/24"},
      {"198.51.101.7:4000", "198.51.101.0/24"},
      {"[2001:db8:1:2::7]:4000", "2001:db8:1::/48"},
      {"[2001:db8:1:ffff:1:2:3:4]:9", "2001:db8:1::/48"},
      {"[2001:db8:2::1]:9", "2001:db8:2::/48"},
      {"[2001:db8::1]:9", "2001:db8::/48"},
      {"[fe80::1%eth0]:9", ""},  // a zone is no upstream
      {"[::ffff:203.0.113.9]:9", "203.0.113.0/24"},
      {"[::1]:9", "::/48"},
      {"not an address", ""},
      {"", ""},
      {"1.2.3:9", ""},
  };
  for (const auto& [peer, want] : cases) EXPECT_EQ(UpstreamNetwork(peer), want) << peer;
}

// The group is the name up to its last '-', so shop-berlin-3 loses only the 3. A name without one
// is its own group, and "-x" has nothing before the dash.
TEST(FleetGroups, BoxNamePrefixes) {
  const std::pair<std::string, std::string> cases[] = {
      {"shop-berlin-3", "shop-berlin"},
      {"shop-berlin", "shop"},
      {"router", "router"},
      {"edge-", "edge"},
      {"-x", ""},
      {"", ""},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(NameGroup(name), want) << name;
}

TEST(FleetView, CountsSharedNamesVersionOneBoxesAndRetiredLinks) {
  Fleet fleet = BuildFleet(Latests({
                               {"b1", "edge", "eth0", "192.0.2.1:1", kMinute},
                               {"b1", "edge", "eth1", "192.0.2.1:1", kMinute, 50e6},
                               {"b2", "edge", "eth0", "192.0.2.2:1", 30 * kHour},
                               {"b3", "core", "eth0", "192.0.2.3:1", 20 * kDay},
                               {"", "", "", "203.0.113.4:5555", kMinute},
                           }),
                           kNow, FleetSettings{});
  // b1/eth0 and the version-1 box are ok, b1/eth1 is short at 50 of 100 Mbit/s, and b2 ended 30 h
  // ago, past the 26 h limit. b3, at 20 days, is past 14 days and is held in retired instead.
  EXPECT_EQ(fleet.counts.ok, 2u);
  EXPECT_EQ(fleet.counts.short_links, 1u);
  EXPECT_EQ(fleet.counts.silent, 1u);
  ASSERT_EQ(fleet.links.size(), 4u);
  ASSERT_EQ(fleet.retired.size(), 1u);
  EXPECT_EQ(fleet.retired[0].box_id, "b3");
  EXPECT_EQ(fleet.retired[0].state, LinkState::kRetired);
  // b1 and b2 are different boxes both named edge, so their three links carry the mark; the name
  // alone does not identify the box.
  for (const FleetLink& link : fleet.links)
    EXPECT_EQ(link.box_shared_name, link.box == "edge") << link.box_id;
  // The version-1 box comes last, and its id leaves out port 5555: the address alone identifies
  // it.
  const FleetLink& v1 = fleet.links.back();
  EXPECT_EQ(v1.box_id, "v1:203.0.113.4");
  EXPECT_EQ(v1.box, "(version 1) 203.0.113.4");
  // A silent link turns bad when the limit runs out, not when it last reported: 30 h - 26 h = 4 h
  // ago.
  EXPECT_EQ(fleet.links[2].bad_since_ms, kNow - 30 * kHour + 26 * kHour);  // silent: end + silent-after
}

struct IncidentWant {
  IncidentKind kind;
  std::string group;
  std::vector<std::string> links;  // "box_id/link", sorted
};

// An incident holds indices into fleet.links, which have meaning only with the same fleet. Links
// are sorted before comparison; the incidents stay in the order BuildFleet gave them.
std::vector<IncidentWant> Incidents(const Fleet& fleet) {
  std::vector<IncidentWant> got;
  for (const Incident& incident : fleet.incidents) {
    IncidentWant want{incident.kind, incident.group, {}};
    for (std::size_t link : incident.links) {
      want.links.push_back(fleet.links[link].box_id + "/" + fleet.links[link].latest.interface);
    }
    std::sort(want.links.begin(), want.links.end());
    got.push_back(want);
  }
  return got;
}

// Comparing text needs no equality operator and makes a failure print both lists. An empty list
// shows as "none".
std::string Describe(const std::vector<IncidentWant>& incidents) {
  std::string text;
  for (const IncidentWant& incident : incidents) {
    text += std::string(IncidentKindName(incident.kind)) + " " + incident.group + ":";
    for (const std::string& link : incident.links) text += " " + link;
    text += "\n";
  }
  return text.empty() ? "none\n" : text;
}

// By default an incident needs three bad links that turned bad within one hour and share a box, an
// upstream network or a name prefix. On a network they must also belong to three boxes: three
// links of two boxes give nothing. Where network and name would gather the same links, only the
// network incident is reported.
TEST(FleetIncidents, CommonCausesAreGatheredOnce) {
  const double bad = 50e6;
  struct Case {
    const char* name;
    std::vector<LinkSpec> links;
    std::vector<IncidentWant> want;
  };
  // The hour is inclusive: runs that began 70, 40 and 10 minutes ago span 60 minutes and count,
  // while 200, 130 and 60 span 140 and do not. With 300, 100, 60 and 40 the oldest is left out and
  // the rest span 100 - 40 = 60. A link that ended 26 h 20 min ago has been silent for 20 minutes,
  // so it fits between short runs of 30 and 5 minutes.
  const std::vector<Case> cases = {
      {"three links of one box short within the hour",
       {{"b1", "edge-1", "wan0", "192.0.2.1:1", kMinute, bad, 70 * kMinute},
        {"b1", "edge-1", "wan1", "198.51.100.1:1", kMinute, bad, 40 * kMinute},
        {"b1", "edge-1", "wan2", "203.0.113.1:1", kMinute, bad, 10 * kMinute},
        {"b1", "edge-1", "wan3", "203.0.114.1:1", kMinute}},
       {{IncidentKind::kBox, "edge-1", {"b1/wan0", "b1/wan1", "b1/wan2"}}}},
      {"two of one box: below K",
       {{"b1", "edge-1", "wan0", "192.0.2.1:1", kMinute, bad},
        {"b1", "edge-1", "wan1", "198.51.100.1:1", kMinute, bad}},
       {}},
      {"three links of one box, but spread over more than an hour",
       {{"b1", "edge-1", "wan0", "192.0.2.1:1", kMinute, bad, 200 * kMinute},
        {"b1", "edge-1", "wan1", "198.51.100.1:1", kMinute, bad, 130 * kMinute},
        {"b1", "edge-1", "wan2", "203.0.113.1:1", kMinute, bad, 60 * kMinute}},
       {}},
      {"the window slides: the last three of four fall within an hour",
       {{"b1", "edge-1", "wan0", "192.0.2.1:1", kMinute, bad, 300 * kMinute},
        {"b1", "edge-1", "wan1", "198.51.100.1:1", kMinute, bad, 100 * kMinute},
        {"b1", "edge-1", "wan2", "203.0.113.1:1", kMinute, bad, 60 * kMinute},
        {"b1", "edge-1", "wan3", "203.0.114.1:1", kMinute, bad, 40 * kMinute}},
       {{IncidentKind::kBox, "edge-1", {"b1/wan1", "b1/wan2", "b1/wan3"}}}},
      {"boxes on one /24, some silent and some short",
       {{"b1", "a", "wan0", "198.51.100.1:1", kMinute, bad, 30 * kMinute},
        {"b2", "b", "wan0", "198.51.100.2:1", 26 * kHour + 20 * kMinute},  // silent 20 minutes ago
        {"b3", "c", "wan0", "198.51.100.3:1", kMinute, bad, 5 * kMinute},
        {"b4", "d", "wan0", "198.51.101.3:1", kMinute, bad, 5 * kMinute}},
       {{IncidentKind::kNetwork, "198.51.100.0/24", {"b1/wan0", "b2/wan0", "b3/wan0"}}}},
      {"three links on one /24 but of two boxes",
       {{"b1", "a", "wan0", "198.51.100.1:1", kMinute, bad},
        {"b1", "a", "wan1", "198.51.100.9:1", kMinute, bad},
        {"b2", "b", "wan0", "198.51.100.2:1", kMinute, bad}},
       {}},
      {"boxes sharing an IPv6 /48",
       {{"b1", "a", "wan0", "[2001:db8:5:1::1]:1", kMinute, bad},
        {"b2", "b", "wan0", "[2001:db8:5:2::1]:1", kMinute, bad},
        {"b3", "c", "wan0", "[2001:db8:5:ffff::1]:1", kMinute, bad},
        {"b4", "d", "wan0", "[2001:db8:6::1]:1", kMinute, bad}},
       {{IncidentKind::kNetwork, "2001:db8:5::/48", {"b1/wan0", "b2/wan0", "b3/wan0"}}}},
      {"boxes named alike on different networks",
       {{"b1", "shop-berlin-1", "wan0", "192.0.2.1:1", kMinute, bad},
        {"b2", "shop-berlin-2", "wan0", "198.51.100.1:1", kMinute, bad},
        {"b3", "shop-berlin-3", "wan0", "203.0.113.1:1", kMinute, bad},
        {"b4", "shop-paris-1", "wan0", "203.0.114.1:1", kMinute, bad}},
       {{IncidentKind::kName, "shop-berlin", {"b1/wan0", "b2/wan0", "b3/wan0"}}}},
      {"names without '-' are each their own group",
       {{"b1", "alpha", "wan0", "192.0.2.1:1", kMinute, bad},
        {"b2", "beta", "wan0", "198.51.100.1:1", kMinute, bad},
        {"b3", "gamma", "wan0", "203.0.113.1:1", kMinute, bad}},
       {}},
      {"named alike on one network: one incident, not two",
       {{"b1", "shop-1", "wan0", "198.51.100.1:1", kMinute, bad},
        {"b2", "shop-2", "wan0", "198.51.100.2:1", kMinute, bad},
        {"b3", "shop-3", "wan0", "198.51.100.3:1", kMinute, bad}},
       {{IncidentKind::kNetwork, "198.51.100.0/24", {"b1/wan0", "b2/wan0", "b3/wan0"}}}},
      {"links that recovered are not in it; retired links neither",
       {{"b1", "a", "wan0", "198.51.100.1:1", kMinute, bad},
        {"b2", "b", "wan0", "198.51.100.2:1", kMinute},
        {"b3", "c", "wan0", "198.51.100.3:1", kMinute, bad},
        {"b4", "d", "wan0", "198.51.100.4:1", 15 * kDay}},
       {}},
      {"version-1 boxes by their address",
       {{"", "", "", "198.51.100.1:1", kMinute, bad},
        {"", "", "", "198.51.100.2:1", kMinute, bad},
        {"", "", "", "198.51.100.3:7", kMinute, bad}},
       {{IncidentKind::kNetwork,
         "198.51.100.0/24",
         {"v1:198.51.100.1/", "v1:198.51.100.2/", "v1:198.51.100.3/"}}}},
  };
  for (const Case& c : cases) {
    Fleet fleet = BuildFleet(Latests(c.links), kNow, FleetSettings{});
    std::vector<IncidentWant> got = Incidents(fleet);
    EXPECT_EQ(Describe(got), Describe(c.want)) << c.name;
  }
}

// Two short links of one box make an incident for K of 1 or 2 and none for 3. The default is 3, as
// two links of a box give nothing in the test above.
TEST(FleetIncidents, KIsASetting) {
  std::vector<LinkSpec> links = {{"b1", "e", "wan0", "192.0.2.1:1", kMinute, 50e6},
                                 {"b1", "e", "wan1", "192.0.2.1:1", kMinute, 50e6}};
  for (std::size_t k : {1u, 2u, 3u}) {
    FleetSettings settings;
    settings.incident_links = k;
    Fleet fleet = BuildFleet(Latests(links), kNow, settings);
    // K = 1 also makes a network and a name incident of each box, but
    // those hold no link the box's incident has not shown.
    EXPECT_EQ(fleet.incidents.size(), k <= 2 ? 1u : 0u) << "K " << k;
    if (!fleet.incidents.empty()) {
      // Neither link is given an age for its short run, so both turned bad at their row's end, one
      // minute ago.
      EXPECT_EQ(fleet.incidents[0].since_ms, kNow - kMinute);
    }
  }
}

}  // namespace

TEST(FleetView, LinksSortAsPeopleCountThem) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"ppp2", "ppp10", true},
      {"ppp10", "ppp2", false},
      {"ppp1", "ppp1", false},
      {"eth0", "ppp0", true},
      {"wan", "wan0", true},
      {"wan0", "wan", false},
      {"a9b", "a10a", true},
      {"ppp02", "ppp2", false},
      {"ppp2", "ppp02", true},
      {"ppp007", "ppp7", false},
      {"x99999999999999999999", "x100000000000000000000", true},
      {"Ppp1", "ppp1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
  std::vector<LinkLatest> latest;
  for (const char* link : {"ppp10", "ppp2", "ppp1"}) {
    LinkLatest one;
    one.row.box_id = "b1";
    one.row.interface = link;
    one.row.end_unix_ms = one.row.start_unix_ms = 1000;
    latest.push_back(one);
  }
  Fleet fleet = BuildFleet(latest, 2000, FleetSettings{});
  ASSERT_EQ(fleet.links.size(), 3u);
  EXPECT_EQ(fleet.links[0].latest.interface, "ppp1");
  EXPECT_EQ(fleet.links[1].latest.interface, "ppp2");
  EXPECT_EQ(fleet.links[2].latest.interface, "ppp10");
}

#include "fleet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <utility>

#include "measured_together.h"

const char* LinkStateName(LinkState state) {
  switch (state) {
    case LinkState::kOk:
      return "ok";
    case LinkState::kShort:
      return "short";
    case LinkState::kSilent:
      return "silent";
    case LinkState::kRetired:
      return "retired";
  }
  return "ok";
}

const char* IncidentKindName(IncidentKind kind) {
  switch (kind) {
    case IncidentKind::kBox:
      return "box";
    case IncidentKind::kNetwork:
      return "network";
    case IncidentKind::kName:
      return "name";
    case IncidentKind::kTogether:
      return "measured_together";
  }
  return "box";
}

LinkState StateOf(const RecordRow& latest, std::int64_t now_ms, const FleetSettings& settings) {
  // Both limits are exclusive: with the defaults a link quiet for exactly 26 hours is not silent
  // yet. Retirement is tested first, since a link past 14 days is past 26 hours too. An end later
  // than now gives a negative quiet time and leaves the choice to IsShort.
  const std::int64_t quiet = now_ms - latest.end_unix_ms;
  if (quiet > settings.retire_after_ms) return LinkState::kRetired;
  if (quiet > settings.silent_after_ms) return LinkState::kSilent;
  return IsShort(latest) ? LinkState::kShort : LinkState::kOk;
}

bool IsBloated(const RecordRow& latest, const FleetSettings& settings) {
  return latest.added_latency_ms && *latest.added_latency_ms > settings.bloat_after_ms;
}

std::string UpstreamNetwork(const std::string& peer) {
  const std::string address = PeerAddress(peer);
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) {
    auto* bytes = reinterpret_cast<unsigned char*>(&v4);
    return std::to_string(bytes[0]) + "." + std::to_string(bytes[1]) + "." + std::to_string(bytes[2]) +
           ".0/24";
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) != 1) return "";
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    const unsigned char* b = v6.s6_addr + 12;
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + ".0/24";
  }
  // The first six bytes are the 48 bits kept: 2001:db8:1:2::5 becomes 2001:db8:1::/48.
  std::fill(v6.s6_addr + 6, v6.s6_addr + 16, 0);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6, text, sizeof text);
  return std::string(text) + "/48";
}

std::string NameGroup(const std::string& box_name) {
  const std::size_t dash = box_name.rfind('-');
  return dash == std::string::npos ? box_name : box_name.substr(0, dash);
}

namespace {

bool IsBad(LinkState state) { return state == LinkState::kShort || state == LinkState::kSilent; }

std::int64_t BadSince(const LinkLatest& link, LinkState state, const FleetSettings& settings) {
  if (state == LinkState::kSilent) return link.row.end_unix_ms + settings.silent_after_ms;
  if (state == LinkState::kShort) return link.short_since_unix_ms.value_or(link.row.end_unix_ms);
  return 0;
}

FleetLink ToFleetLink(const LinkLatest& link, std::int64_t now_ms, const FleetSettings& settings) {
  FleetLink out;
  out.box_id = LinkBoxId(link.row);
  out.box = link.row.box_id.empty() ? "(version 1) " + PeerAddress(link.row.peer) : link.row.box_name;
  out.latest = link.row;
  out.state = StateOf(link.row, now_ms, settings);
  out.bad_since_ms = BadSince(link, out.state, settings);
  out.bloated = IsBloated(link.row, settings);
  return out;
}

// A box's name is the one on its newest row.
void MarkSharedNames(std::vector<FleetLink>& links, std::vector<FleetLink>& retired) {
  std::map<std::string, std::pair<std::int64_t, std::string>> box_names;  // box id -> newest name
  for (const auto* list : {&links, &retired}) {
    for (const FleetLink& link : *list) {
      auto& [at, name] = box_names[link.box_id];
      // The time starts at 0 and an equal start replaces the name, so of two rows with the same
      // start the later in list order wins.
      if (link.latest.start_unix_ms >= at) at = link.latest.start_unix_ms, name = link.box;
    }
  }
  std::map<std::string, std::size_t> boxes_per_name;
  for (const auto& [box_id, named] : box_names) ++boxes_per_name[named.second];
  for (auto* list : {&links, &retired}) {
    // A link may carry an older name that is no box's newest; its count is then 0 and it is not
    // marked.
    for (FleetLink& link : *list) link.box_shared_name = boxes_per_name[link.box] > 1;
  }
}

struct Member {
  std::int64_t bad_since_ms;
  std::size_t link;
};

// The links of one group that turned bad within a sliding window together
// with enough others: at least K links (counting boxes when by_box). Linear
// after the sort: a window's right edge only moves forward.
std::vector<std::size_t> Gathered(std::vector<Member> members, const std::vector<FleetLink>& links,
                                  std::size_t needed, bool by_box) {
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    return std::tie(a.bad_since_ms, a.link) < std::tie(b.bad_since_ms, b.link);
  });
  std::vector<std::size_t> gathered;
  std::map<std::string, std::size_t> in_window;  // box id -> links of it in the window
  std::size_t right = 0, marked_until = 0;
  for (std::size_t left = 0; left < members.size(); ++left) {
    // The window includes its limit and takes in left itself, so right is past left after this
    // loop and the lookup below finds the box of left.
    while (right < members.size() &&
           members[right].bad_since_ms - members[left].bad_since_ms <= kIncidentWindowMs) {
      ++in_window[links[members[right].link].box_id];
      ++right;
    }
    const std::size_t size = by_box ? in_window.size() : right - left;
    if (size >= needed) {
      // Overlapping windows would list a link twice, so marking resumes at marked_until. With K =
      // 3 and links turning bad at minutes 0, 30, 50 and 80, the first window marks three and the
      // second adds the last, though 0 and 80 are more than an hour apart.
      for (std::size_t m = std::max(left, marked_until); m < right; ++m) gathered.push_back(members[m].link);
      marked_until = right;
    }
    auto leaving = in_window.find(links[members[left].link].box_id);
    // A box at zero must go, as the map's size is the count of distinct boxes.
    if (--leaving->second == 0) in_window.erase(leaving);
  }
  std::sort(gathered.begin(), gathered.end());
  return gathered;
}

std::string NewestName(const std::vector<FleetLink>& links, const std::vector<std::size_t>& members) {
  const FleetLink* newest = &links[members.front()];
  for (std::size_t m : members) {
    if (links[m].latest.start_unix_ms > newest->latest.start_unix_ms) newest = &links[m];
  }
  return newest->box;
}

void FindIncidents(Fleet& fleet, std::size_t needed) {
  struct GroupKey {
    IncidentKind kind;
    std::string group;
    std::string box_id;
    auto operator<=>(const GroupKey&) const = default;
  };
  std::map<GroupKey, std::vector<Member>> groups;
  for (std::size_t i = 0; i < fleet.links.size(); ++i) {
    const FleetLink& link = fleet.links[i];
    // Links measured together are their own incident, one cause.
    if (!IsBad(link.state) || link.together) continue;
    const Member member{link.bad_since_ms, i};
    groups[{IncidentKind::kBox, link.box_id, link.box_id}].push_back(member);
    if (std::string network = UpstreamNetwork(link.latest.peer); !network.empty())
      groups[{IncidentKind::kNetwork, network, ""}].push_back(member);
    if (!link.latest.box_name.empty())
      groups[{IncidentKind::kName, NameGroup(link.latest.box_name), ""}].push_back(member);
  }
  std::vector<Incident> found;
  for (auto& [key, members] : groups) {
    if (members.size() < needed) continue;
    std::vector<std::size_t> gathered =
        Gathered(std::move(members), fleet.links, needed, key.kind != IncidentKind::kBox);
    if (gathered.empty()) continue;
    // A box goes by the name on its newest row.
    const std::string group = key.kind == IncidentKind::kBox ? NewestName(fleet.links, gathered) : key.group;
    Incident incident{key.kind, group, key.box_id, fleet.links[gathered.front()].bad_since_ms, gathered};
    for (std::size_t link : gathered)
      incident.since_ms = std::min(incident.since_ms, fleet.links[link].bad_since_ms);
    found.push_back(std::move(incident));
  }
  for (const MeasuredTogether& group : fleet.together) {
    Incident incident{IncidentKind::kTogether, group.text, group.box_id,
                      fleet.links[group.links.front()].bad_since_ms, group.links};
    for (std::size_t link : group.links)
      incident.since_ms = std::min(incident.since_ms, fleet.links[link].bad_since_ms);
    found.push_back(std::move(incident));
  }
  std::stable_sort(found.begin(), found.end(), [](const Incident& a, const Incident& b) {
    return std::tie(a.kind, a.since_ms, a.group) < std::tie(b.kind, b.since_ms, b.group);
  });
  // One cause seen from two sides (boxes named alike on one network) shows once.
  std::set<std::size_t> shown;
  for (Incident& incident : found) {
    bool new_links = std::any_of(incident.links.begin(), incident.links.end(),
                                 [&](std::size_t link) { return !shown.contains(link); });
    if (!new_links) continue;
    shown.insert(incident.links.begin(), incident.links.end());
    fleet.incidents.push_back(std::move(incident));
  }
}

void NameMeasuredTogether(Fleet& fleet) {
  std::vector<TogetherLink> links;
  links.reserve(fleet.links.size());
  for (const FleetLink& link : fleet.links)
    links.push_back(TogetherLink{link.box_id, &link.latest, link.state == LinkState::kShort});
  for (TogetherGroup& group : FindMeasuredTogether(links)) {
    MeasuredTogether together;
    const FleetLink& first = fleet.links[group.links.front()];
    together.box_id = first.box_id;
    together.box = first.box;
    together.run_id = first.latest.run_id.value_or(0);
    together.total_bitps = group.total_bitps;
    // The fleet's links are in the order people count their interfaces.
    std::vector<std::string> interfaces;
    for (std::size_t link : group.links) {
      interfaces.push_back(fleet.links[link].latest.interface);
      fleet.links[link].together = fleet.together.size();
    }
    together.interfaces = InterfaceRange(interfaces);
    together.text = TogetherText(interfaces, group.total_bitps);
    for (std::size_t link : group.links) fleet.links[link].together_text = together.text;
    together.links = std::move(group.links);
    fleet.together.push_back(std::move(together));
  }
}

}  // namespace

Fleet BuildFleet(const std::vector<LinkLatest>& latest, std::int64_t now_ms, const FleetSettings& settings) {
  Fleet fleet;
  fleet.now_ms = now_ms;
  for (const LinkLatest& link : latest) {
    FleetLink fleet_link = ToFleetLink(link, now_ms, settings);
    (fleet_link.state == LinkState::kRetired ? fleet.retired : fleet.links).push_back(std::move(fleet_link));
  }
  auto by_key = [](const FleetLink& a, const FleetLink& b) {
    if (a.box_id != b.box_id) return a.box_id < b.box_id;
    return NaturalLess(a.latest.interface, b.latest.interface);
  };
  std::sort(fleet.links.begin(), fleet.links.end(), by_key);
  std::sort(fleet.retired.begin(), fleet.retired.end(), by_key);
  MarkSharedNames(fleet.links, fleet.retired);
  for (const FleetLink& link : fleet.links) {
    if (link.state == LinkState::kOk) ++fleet.counts.ok;
    if (link.state == LinkState::kShort) ++fleet.counts.short_links;
    if (link.state == LinkState::kSilent) ++fleet.counts.silent;
  }
  NameMeasuredTogether(fleet);
  FindIncidents(fleet, std::max<std::size_t>(settings.incident_links, 1));
  return fleet;
}

bool NaturalLess(std::string_view a, std::string_view b) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (digit(a[i]) && digit(b[j])) {
      std::size_t a_end = i, b_end = j;
      while (a_end < a.size() && digit(a[a_end])) ++a_end;
      while (b_end < b.size() && digit(b[b_end])) ++b_end;
      // Leading zeros aside, the longer run is the larger number.
      std::size_t a_start = i, b_start = j;
      while (a_start + 1 < a_end && a[a_start] == '0') ++a_start;
      while (b_start + 1 < b_end && b[b_start] == '0') ++b_start;
      const std::string_view x = a.substr(a_start, a_end - a_start), y = b.substr(b_start, b_end - b_start);
      if (x.size() != y.size()) return x.size() < y.size();
      if (x != y) return x < y;
      // Equal numbers: fewer leading zeros first, so that the order is total.
      if (a_end - i != b_end - j) return a_end - i < b_end - j;
      i = a_end;
      j = b_end;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

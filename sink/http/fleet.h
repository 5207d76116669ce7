// The fleet as its views show it: each link's state from its latest row,
// the counts, and the incidents that gather links failing for one cause.
// Pure functions of the record's latest rows and the time: the overview,
// the API and /metrics all use these, so they never disagree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record_store.h"

struct FleetSettings {
  std::int64_t silent_after_ms = 26LL * 3600 * 1000;
  std::int64_t retire_after_ms = 14LL * 86400 * 1000;
  std::size_t incident_links = 3;  // K: links of one box, or boxes of one upstream
  double bloat_after_ms = 100;     // latency under load added beyond this: bufferbloat
};

// Links turning bad this close together share an incident.
inline constexpr std::int64_t kIncidentWindowMs = 3600LL * 1000;

enum class LinkState : std::uint8_t { kOk, kShort, kSilent, kRetired };
const char* LinkStateName(LinkState state);  // "ok", "short", "silent", "retired"

// Silent when its latest result ended longer ago than silent-after, retired
// past retire-after; else short by the record's one definition; else ok.
LinkState StateOf(const RecordRow& latest, std::int64_t now_ms, const FleetSettings& settings);

// Bufferbloat: the row's latency under load added (loaded median less idle
// median) above bloat-after. Not a state: a bloated link is ok, short or
// silent as well; a row without latency is never bloated.
bool IsBloated(const RecordRow& latest, const FleetSettings& settings);

struct FleetLink {
  std::string box_id;            // LinkBoxId: "v1:ADDR" for a version-1 box
  std::string box;               // its name, or "(version 1) ADDR"
  bool box_shared_name = false;  // another box id goes by the same name
  RecordRow latest;
  LinkState state = LinkState::kOk;
  // When a short or silent link turned bad: the end of the first short row
  // of its current run, or its latest end plus silent-after.
  std::int64_t bad_since_ms = 0;
  // Measured together with other links of its box through one upstream:
  // the index into Fleet::together.
  std::optional<std::size_t> together;
  std::string together_text;  // its group's text, for the views of one link
  bool bloated = false;       // beside its state: its latest latency under load added is above bloat-after
};

enum class IncidentKind : std::uint8_t { kBox, kNetwork, kName, kTogether };
// "box", "network", "name", "measured_together"
const char* IncidentKindName(IncidentKind kind);

// Short links of one box measured together (one run, overlapping windows)
// whose summed series says they share an upstream (http/measured_together.h):
// one cause, not several short links.
struct MeasuredTogether {
  std::string box_id;
  std::string box;
  std::uint64_t run_id = 0;
  std::vector<std::size_t> links;  // indexes into Fleet::links
  std::string interfaces;          // "wan0–wan3"
  double total_bitps = 0;          // their summed sustained rate
  // "measured together: wan0–wan3 delivered 99.1 Mbit/s in total"
  std::string text;
};

struct Incident {
  IncidentKind kind = IncidentKind::kBox;
  // The box's name (box kind, with box_id), the measured-together text
  // (with box_id), the upstream network
  // ("198.51.100.0/24", "2001:db8:1::/48") or the box-name prefix.
  std::string group;
  std::string box_id;              // box and measured-together kinds only
  std::int64_t since_ms = 0;       // the earliest of its links turning bad
  std::vector<std::size_t> links;  // indexes into Fleet::links
};

struct StateCounts {
  std::size_t ok = 0;
  std::size_t short_links = 0;
  std::size_t silent = 0;
};

struct Fleet {
  std::int64_t now_ms = 0;
  std::vector<FleetLink> links;    // not retired, by box id then interface (NaturalLess)
  std::vector<FleetLink> retired;  // by box id then interface (NaturalLess)
  StateCounts counts;
  std::vector<MeasuredTogether> together;  // by their first link
  // box, then network, then name, then measured together; each by its start
  std::vector<Incident> incidents;
};

// latest: one row per link, as RecordStore::LatestPerLink gives them.
Fleet BuildFleet(const std::vector<LinkLatest>& latest, std::int64_t now_ms, const FleetSettings& settings);

// The upstream of a peer ("ADDR:PORT" or "[ADDR]:PORT"): its IPv4 /24 or
// IPv6 /48 (an IPv4-mapped IPv6 address counts as IPv4); empty when the
// peer is not an address.
std::string UpstreamNetwork(const std::string& peer);

// The box-name prefix up to its last '-' ("shop-berlin-3" -> "shop-berlin");
// a name without '-' is a group of its own: the whole name. Empty for an
// empty name.
std::string NameGroup(const std::string& box_name);

// Names as people count them: a run of digits compares as its number, so
// that ppp2 comes before ppp10; otherwise byte by byte.
bool NaturalLess(std::string_view a, std::string_view b);

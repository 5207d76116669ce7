#include "metrics.h"

#include <charconv>
#include <limits>
#include <map>
#include <tuple>

#include "base/label_text.h"
#include "base/wire.h"
#include "record/record_trouble.h"

namespace {

struct MetricLabels {
  std::string text;  // name="value",...
  MetricLabels& Add(const char* name, const std::string& value) {
    if (!text.empty()) text += ',';
    text += name;
    text += "=\"";
    // Any UTF-8 is a valid label value; a byte that is not part of it
    // becomes U+FFFD, so that one bad row never makes the whole exposition
    // unreadable. EscapeLabel escapes what the format asks it to.
    text += EscapeLabel(CleanLabel(value, CleanMode::kUtf8));
    text += '"';
    return *this;
  }
};

class Exposition {
 public:
  // Call this once per metric name, before its samples. The help text goes in unescaped, so it
  // must hold no line break or backslash.
  void Family(const char* name, const char* type, const char* help) {
    out_ += "# HELP ";
    out_ += name;
    out_ += ' ';
    out_ += help;
    out_ += "\n# TYPE ";
    out_ += name;
    out_ += ' ';
    out_ += type;
    out_ += '\n';
  }
  void Sample(const char* name, const MetricLabels& labels, double value) {
    out_ += name;
    if (!labels.text.empty()) {
      out_ += '{';
      out_ += labels.text;
      out_ += '}';
    }
    out_ += ' ';
    char number[32];
    // to_chars gives the shortest digits that read back as the same double and ignores the locale,
    // so there is no decimal comma. That takes at most 24 characters, so 32 suffice and the error
    // code is not looked at.
    auto end = std::to_chars(number, number + sizeof number, value).ptr;
    out_.append(number, end);
    out_ += '\n';
  }
  void Sample(const char* name, double value) { Sample(name, MetricLabels{}, value); }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

double Seconds(std::int64_t unix_ms) { return static_cast<double>(unix_ms) / 1000.0; }

struct StateTally {
  // Indexed by the number of the LinkState value, 0 to 2; kRetired is 3 and would write past the
  // end, hence the test in Add.
  std::size_t by_state[3] = {};  // ok, short, silent
  std::int64_t last_result_ms = 0;
  std::string box;
  void Add(const FleetLink& link) {
    if (link.state != LinkState::kRetired) ++by_state[static_cast<int>(link.state)];
    last_result_ms = std::max(last_result_ms, link.latest.end_unix_ms);
  }
};

// Each of these states gets a sample even at count 0, so a series does not vanish when its last
// link changes state.
constexpr LinkState kShownStates[] = {LinkState::kOk, LinkState::kShort, LinkState::kSilent};

constexpr int kShort = static_cast<int>(LinkState::kShort);
constexpr int kSilent = static_cast<int>(LinkState::kSilent);

// What is left of a list past its cap, the worst first: an alert on what
// is kept still names what is wrong.
template <typename Item, typename Worse>
void KeepWorst(std::vector<Item>& items, std::size_t cap, bool (*bad)(const Item&), Worse worse) {
  std::erase_if(items, [&](const Item& item) { return !bad(item); });
  std::stable_sort(items.begin(), items.end(), worse);
  if (items.size() > cap) items.resize(cap);
}

struct CapNames {
  const char* cap;
  const char* cap_help;
  const char* capped;
  const char* capped_help;
};
constexpr CapNames kLinkCap = {
    "nicprobe_metrics_links_cap", "Per-link series are exported for at most this many links.",
    "nicprobe_metrics_links_capped",
    "1 when there are more links than the cap: per-link series only for short and silent links, the worst "
    "first, up to the cap."};
constexpr CapNames kBoxCap = {
    "nicprobe_metrics_boxes_cap", "Per-box series are exported for at most this many boxes.",
    "nicprobe_metrics_boxes_capped",
    "1 when there are more boxes than the cap: per-box series only for boxes with short or silent links, the "
    "worst first, up to the cap."};

void CapGauges(Exposition& out, const CapNames& names, std::size_t cap, bool capped) {
  out.Family(names.cap, "gauge", names.cap_help);
  out.Sample(names.cap, static_cast<double>(cap));
  out.Family(names.capped, "gauge", names.capped_help);
  out.Sample(names.capped, capped ? 1 : 0);
}

void Boxes(Exposition& out, const std::vector<const FleetLink*>& links, std::size_t max_boxes) {
  std::map<std::string, StateTally> by_id;
  for (const FleetLink* link : links) {
    StateTally& tally = by_id[link->box_id];
    tally.box = link->box;
    tally.Add(*link);
  }
  using Box = std::pair<const std::string, StateTally>*;
  std::vector<Box> boxes;
  boxes.reserve(by_id.size());
  for (auto& entry : by_id) boxes.push_back(&entry);
  const bool capped = boxes.size() > max_boxes;
  CapGauges(out, kBoxCap, max_boxes, capped);
  if (capped) {
    KeepWorst<Box>(
        boxes, max_boxes,
        [](const Box& box) { return box->second.by_state[kShort] + box->second.by_state[kSilent] > 0; },
        [](Box a, Box b) {
          const std::size_t* x = a->second.by_state;
          const std::size_t* y = b->second.by_state;
          return std::make_pair(x[kSilent], x[kShort]) > std::make_pair(y[kSilent], y[kShort]);
        });
  }
  out.Family("nicprobe_box_links", "gauge", "Links of a box by state.");
  for (const Box entry : boxes) {
    const auto& [box_id, tally] = *entry;
    for (LinkState state : kShownStates) {
      out.Sample(
          "nicprobe_box_links",
          MetricLabels{}.Add("box_id", box_id).Add("box", tally.box).Add("state", LinkStateName(state)),
          static_cast<double>(tally.by_state[static_cast<int>(state)]));
    }
  }
  out.Family("nicprobe_box_last_result_timestamp_seconds", "gauge", "When a box's latest result ended.");
  for (const Box entry : boxes) {
    const auto& [box_id, tally] = *entry;
    out.Sample("nicprobe_box_last_result_timestamp_seconds",
               MetricLabels{}.Add("box_id", box_id).Add("box", tally.box), Seconds(tally.last_result_ms));
  }
}

void Upstreams(Exposition& out, const std::vector<const FleetLink*>& links) {
  std::map<std::pair<std::string, std::string>, StateTally> groups;  // (kind, group)
  for (const FleetLink* link : links) {
    // A link can count once under its network and once under its name prefix, so sums across kinds
    // may count it twice. Unlike incidents, these groups take in links that are ok.
    if (std::string network = UpstreamNetwork(link->latest.peer); !network.empty())
      groups[{"network", network}].Add(*link);
    if (!link->latest.box_name.empty()) groups[{"name", NameGroup(link->latest.box_name)}].Add(*link);
  }
  out.Family(
      "nicprobe_upstream_links", "gauge",
      "Links of an upstream group (kind network: the peers' IPv4 /24 or IPv6 /48; kind name: the box-name "
      "prefix) by state.");
  for (const auto& [key, tally] : groups) {
    for (LinkState state : kShownStates) {
      out.Sample(
          "nicprobe_upstream_links",
          MetricLabels{}.Add("kind", key.first).Add("group", key.second).Add("state", LinkStateName(state)),
          static_cast<double>(tally.by_state[static_cast<int>(state)]));
    }
  }
  out.Family("nicprobe_upstream_last_result_timestamp_seconds", "gauge",
             "When the latest result of an upstream group ended.");
  for (const auto& [key, tally] : groups) {
    out.Sample("nicprobe_upstream_last_result_timestamp_seconds",
               MetricLabels{}.Add("kind", key.first).Add("group", key.second), Seconds(tally.last_result_ms));
  }
}

// Each incident once across the sinks sharing a database: by the sink that
// wrote the latest row of the link that turned bad first.
bool OwnGroup(const Fleet& fleet, const std::vector<std::size_t>& links, const MetricsSettings& settings) {
  if (!settings.own_sink_id) return true;
  const FleetLink* first = &fleet.links[links.front()];
  for (std::size_t index : links) {
    if (fleet.links[index].bad_since_ms < first->bad_since_ms) first = &fleet.links[index];
  }
  return first->latest.sink_id == *settings.own_sink_id;
}

void Incidents(Exposition& out, const Fleet& fleet, const MetricsSettings& settings) {
  out.Family(
      "nicprobe_incident_links", "gauge",
      "Links in an active incident: links of one box, or of boxes sharing an upstream, that turned bad "
      "within an hour and still are; or links of one box measured together (kind measured_together, the "
      "group its text, with box_id and box).");
  std::vector<const Incident*> shown;
  for (const Incident& incident : fleet.incidents) {
    if (OwnGroup(fleet, incident.links, settings)) shown.push_back(&incident);
  }
  std::vector<std::string> labels;
  for (const Incident* incident : shown) {
    MetricLabels named =
        MetricLabels{}.Add("kind", IncidentKindName(incident->kind)).Add("group", incident->group);
    // Links measured together are one box's: its id and name, as its links' series carry them.
    if (incident->kind == IncidentKind::kTogether)
      named.Add("box_id", incident->box_id).Add("box", fleet.links[incident->links.front()].box);
    labels.push_back(std::move(named.text));
  }
  for (std::size_t i = 0; i < shown.size(); ++i)
    out.Sample("nicprobe_incident_links", MetricLabels{labels[i]},
               static_cast<double>(shown[i]->links.size()));
  out.Family("nicprobe_incident_start_timestamp_seconds", "gauge",
             "When the first link of an incident turned bad.");
  for (std::size_t i = 0; i < shown.size(); ++i)
    out.Sample("nicprobe_incident_start_timestamp_seconds", MetricLabels{labels[i]},
               Seconds(shown[i]->since_ms));
}

// Each group of links measured together once across the sinks sharing a
// database, by the same sink as its incident.
void MeasuredTogetherGroups(Exposition& out, const Fleet& fleet, const MetricsSettings& settings) {
  out.Family("nicprobe_measured_together_bytes_per_second", "gauge",
             "What links of one box measured together through one upstream delivered in total (their summed "
             "sustained rate): one cause, not several short links.");
  std::vector<std::pair<const MeasuredTogether*, std::string>> shown;
  for (const MeasuredTogether& group : fleet.together) {
    if (!OwnGroup(fleet, group.links, settings)) continue;
    shown.emplace_back(
        &group,
        MetricLabels{}.Add("box_id", group.box_id).Add("box", group.box).Add("links", group.interfaces).text);
  }
  for (const auto& [group, labels] : shown)
    out.Sample("nicprobe_measured_together_bytes_per_second", MetricLabels{labels}, group->total_bitps / 8);
  out.Family("nicprobe_measured_together_links", "gauge", "How many links such a group holds.");
  for (const auto& [group, labels] : shown)
    out.Sample("nicprobe_measured_together_links", MetricLabels{labels},
               static_cast<double>(group->links.size()));
}

// What the link keeps over its commitment; a link without a commitment
// after every link with one.
double DeliveredShare(const FleetLink* link) {
  if (link->latest.committed_bitps == 0) return std::numeric_limits<double>::infinity();
  return KeptBitps(link->latest) / static_cast<double>(link->latest.committed_bitps);
}

void PerLink(Exposition& out, std::vector<const FleetLink*> links, std::size_t max_links) {
  const bool capped = links.size() > max_links;
  CapGauges(out, kLinkCap, max_links, capped);
  if (capped) {
    using Link = const FleetLink*;
    KeepWorst<Link>(
        links, max_links,
        [](const Link& link) {
          return link->state == LinkState::kShort || link->state == LinkState::kSilent;
        },
        [](Link a, Link b) {
          const bool a_silent = a->state == LinkState::kSilent, b_silent = b->state == LinkState::kSilent;
          if (a_silent != b_silent) return a_silent;
          return DeliveredShare(a) < DeliveredShare(b);
        });
  }
  struct PerLinkFamily {
    const char* name;
    const char* help;
    double (*value)(const RecordRow&);
  };
  static const PerLinkFamily kFamilies[] = {
      {"nicprobe_link_delivered_bytes_per_second", "What the far end received in the latest result.",
       [](const RecordRow& row) { return row.delivered_bitps / 8; }},
      {"nicprobe_link_committed_bytes_per_second", "The link's committed rate (0: not told).",
       [](const RecordRow& row) { return static_cast<double>(row.committed_bitps) / 8; }},
      {"nicprobe_link_far_end_loss_ratio", "Datagrams lost on the way to the far end, 0 to 1.",
       [](const RecordRow& row) { return row.far_end_loss; }},
      {"nicprobe_link_sustained_bytes_per_second",
       "What the link keeps once any initial boost is spent (what the far end received when the run "
       "was too short to tell), as the short rule reads it.",
       [](const RecordRow& row) { return KeptBitps(row) / 8; }},
      {"nicprobe_link_own_loss_ratio",
       "The link's own loss once the tester's rate settled (the far-end loss when not told), 0 to 1, as "
       "the short rule reads it.",
       [](const RecordRow& row) { return LinkLoss(row); }},
      {"nicprobe_link_last_result_timestamp_seconds", "When the link's latest result ended.",
       [](const RecordRow& row) { return Seconds(row.end_unix_ms); }},
  };
  std::vector<std::string> labels;
  labels.reserve(links.size());
  for (const FleetLink* link : links) {
    labels.push_back(MetricLabels{}
                         .Add("box_id", link->box_id)
                         .Add("box", link->box)
                         .Add("link", link->latest.interface)
                         .text);
  }
  for (const PerLinkFamily& family : kFamilies) {
    out.Family(family.name, "gauge", family.help);
    for (std::size_t i = 0; i < links.size(); ++i)
      out.Sample(family.name, MetricLabels{labels[i]}, family.value(links[i]->latest));
  }
  // The round trips of the latest result's probes, where it has them: a
  // link without latency has no sample rather than a made-up 0.
  for (const auto& [name, help, value] :
       {std::tuple{"nicprobe_link_idle_round_trip_seconds",
                   "The probes' median round trip before the load, in the latest result.",
                   &RecordRow::idle_median_ms},
        std::tuple{"nicprobe_link_loaded_round_trip_seconds",
                   "The probes' median round trip once the load filled the queue, in the latest result.",
                   &RecordRow::loaded_median_ms}}) {
    out.Family(name, "gauge", help);
    for (std::size_t i = 0; i < links.size(); ++i) {
      const std::optional<double>& ms = links[i]->latest.*value;
      if (ms) out.Sample(name, MetricLabels{labels[i]}, *ms / 1000);
    }
  }
  out.Family("nicprobe_link_bloated", "gauge",
             "1 when the latest result's latency under load added is above bloat-after, else 0.");
  for (std::size_t i = 0; i < links.size(); ++i)
    out.Sample("nicprobe_link_bloated", MetricLabels{labels[i]}, links[i]->bloated ? 1 : 0);
  // The sink's own verdicts, so that an alert rule never restates the rule.
  for (const auto& [name, help, state] :
       {std::tuple{"nicprobe_link_short", "1 when the link's latest result falls short, else 0.",
                   LinkState::kShort},
        std::tuple{"nicprobe_link_silent",
                   "1 when the link has sent no result for longer than silent-after, else 0.",
                   LinkState::kSilent}}) {
    out.Family(name, "gauge", help);
    for (std::size_t i = 0; i < links.size(); ++i)
      out.Sample(name, MetricLabels{labels[i]}, links[i]->state == state ? 1 : 0);
  }
  out.Family("nicprobe_link_measured_together", "gauge",
             "1 when the link fell short only as one of a group measured together through one upstream "
             "(nicprobe_measured_together_bytes_per_second has what they delivered in total), else 0.");
  for (std::size_t i = 0; i < links.size(); ++i)
    out.Sample("nicprobe_link_measured_together", MetricLabels{labels[i]}, links[i]->together ? 1 : 0);
}

void Counter(Exposition& out, const char* name, const char* help, std::uint64_t value) {
  out.Family(name, "counter", help);
  out.Sample(name, static_cast<double>(value));
}

void Gauge(Exposition& out, const char* name, const char* help, double value) {
  out.Family(name, "gauge", help);
  out.Sample(name, value);
}

// Why the record takes no rows, since when, and the rows lost meanwhile,
// so that an alert can say it without the log.
void RecordUnavailable(Exposition& out, const SinkStats& stats) {
  const bool failing = stats.record_kept && !stats.record.last_error.empty();
  out.Family("nicprobe_sink_record_unavailable_reason", "gauge",
             "1 for why the record takes no rows (damaged, read-only, full, unreachable, failing); no series "
             "while it takes them.");
  if (failing) {
    out.Sample("nicprobe_sink_record_unavailable_reason",
               MetricLabels{}.Add("reason", RecordTroubleOf(stats.record.last_error).kind), 1);
  }
  Gauge(out, "nicprobe_sink_record_unavailable_since_seconds",
        "When (Unix time) the record stopped taking rows; 0 while it takes them.",
        failing ? static_cast<double>(stats.record.failing_since_unix_ms) / 1000 : 0);
  Gauge(out, "nicprobe_sink_record_rows_dropped_while_unavailable",
        "Rows dropped since the record last took rows; 0 while it takes them.",
        failing ? static_cast<double>(stats.record.dropped_while_failing) : 0);
}

void Sink(Exposition& out, const SinkStats& stats) {
  Gauge(out, "nicprobe_sink_sessions", "Sessions being counted now.",
        static_cast<double>(stats.sessions_open));
  Gauge(out, "nicprobe_sink_sessions_vouched", "Of those, sessions admitted with the sink's cookie.",
        static_cast<double>(stats.sessions_vouched));
  Counter(out, "nicprobe_sink_sessions_refused_total", "New sessions turned away for want of room.",
          stats.sessions_refused);
  Counter(out, "nicprobe_sink_sessions_recorded_total", "Finished sessions offered to the record.",
          stats.sessions_recorded);
  Counter(out, "nicprobe_sink_unsigned_sessions_refused_total",
          "Sessions answered but kept out of the record for want of the fleet's key.",
          stats.unsigned_refused);
  Counter(out, "nicprobe_sink_unsigned_sessions_over_budget_total",
          "Sessions without the fleet's signature counted but not kept: over the budget of unsigned rows.",
          stats.unsigned_over_budget);
  out.Family("nicprobe_sink_junk_datagrams_total", "counter",
             "Datagrams dropped, by reason (as the sink's log names them).");
  const DropCounts& drops = stats.drops;
  for (std::size_t error = 1; error < kWireErrorCount; ++error) {
    out.Sample("nicprobe_sink_junk_datagrams_total",
               MetricLabels{}.Add("reason", WireErrorName(static_cast<WireError>(error))),
               static_cast<double>(drops.malformed[error]));
  }
  const std::pair<const char*, std::uint64_t> others[] = {
      {"table-full", drops.table_full},           {"unanswerable", drops.unanswerable},
      {"answers-failed", drops.answers_failed},   {"unknown-v1", drops.unknown_version1},
      {"session-limited", drops.session_limited}, {"source-limited", drops.source_limited},
  };
  for (const auto& [reason, count] : others) {
    out.Sample("nicprobe_sink_junk_datagrams_total", MetricLabels{}.Add("reason", reason),
               static_cast<double>(count));
  }
  if (stats.stamp_on) {
    out.Family("nicprobe_sink_stamp_packets_total", "counter",
               "STAMP test packets: reflected, or not answered and why.");
    const StampCounts& stamp = stats.stamp;
    const std::pair<const char*, std::uint64_t> results[] = {
        {"reflected", stamp.reflected},
        {"short", stamp.short_packets},
        {"unanswerable", stamp.unanswerable},
        {"source-limited", stamp.source_limited},
        {"reflector-limited", stamp.thread_limited},
    };
    for (const auto& [result, count] : results) {
      out.Sample("nicprobe_sink_stamp_packets_total", MetricLabels{}.Add("result", result),
                 static_cast<double>(count));
    }
  }
  Gauge(out, "nicprobe_sink_record_kept", "1 when the sink keeps a record.", stats.record_kept ? 1 : 0);
  Gauge(out, "nicprobe_sink_record_available",
        "1 while the record takes rows; 0 while it cannot be opened or written (the log says why).",
        stats.record_kept && stats.record.last_error.empty() ? 1 : 0);
  Counter(out, "nicprobe_sink_record_rows_written_total", "Rows written to the record.",
          stats.record.written);
  Counter(out, "nicprobe_sink_record_rows_dropped_total",
          "Rows dropped: the queue was full, or the stop came.", stats.record.dropped);
  Gauge(out, "nicprobe_sink_record_rows_waiting", "Rows queued for the record.",
        static_cast<double>(stats.record.waiting));
  RecordUnavailable(out, stats);
  Counter(out, "nicprobe_sink_record_errors_total", "Failed writes and upkeep steps of the record.",
          stats.record.errors);
}

}  // namespace

std::string EscapeLabel(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  // One pass over the input, so an added backslash is not escaped again: a"b becomes a\"b. Bytes
  // of longer UTF-8 characters are 0x80 or more and so match none of the three.
  for (char c : value) {
    if (c == '\\') {
      escaped += "\\\\";
    } else if (c == '"') {
      escaped += "\\\"";
    } else if (c == '\n') {
      escaped += "\\n";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

std::string MetricsFleetText(const Fleet& fleet, const MetricsSettings& settings) {
  std::vector<const FleetLink*> links;
  links.reserve(fleet.links.size());
  for (const FleetLink& link : fleet.links) {
    if (!settings.own_sink_id || link.latest.sink_id == *settings.own_sink_id) links.push_back(&link);
  }
  Exposition out;
  out.Family("nicprobe_links", "gauge", "Links by state (retired links are not counted).");
  std::size_t by_state[3] = {};
  for (const FleetLink* link : links) ++by_state[static_cast<int>(link->state)];
  for (LinkState state : kShownStates) {
    out.Sample("nicprobe_links", MetricLabels{}.Add("state", LinkStateName(state)),
               static_cast<double>(by_state[static_cast<int>(state)]));
  }
  Boxes(out, links, settings.max_boxes);
  Upstreams(out, links);
  Incidents(out, fleet, settings);
  MeasuredTogetherGroups(out, fleet, settings);
  PerLink(out, links, settings.max_links);
  return out.Take();
}

std::string MetricsSinkText(const SinkStats& stats, bool record_readable) {
  Exposition out;
  Sink(out, stats);
  Gauge(out, "nicprobe_sink_record_readable",
        "1 when the pages' last read of the record worked; 0: the record is unavailable, and the fleet's "
        "series are left out.",
        record_readable ? 1 : 0);
  return out.Take();
}

std::string MetricsText(const Fleet& fleet, const MetricsSettings& settings, const SinkStats& stats) {
  return MetricsFleetText(fleet, settings) + MetricsSinkText(stats, true);
}

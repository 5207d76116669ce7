#include "api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "record/record_columns.h"
#include "record/record_trouble.h"
#include "record/utc_time.h"

namespace {

using Json = nlohmann::ordered_json;

// Labels are cleaned when they arrive; a row written by other means may
// still hold broken UTF-8, which would make the whole answer invalid.
std::string Dump(const Json& json) { return json.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A link's row: the record's columns that have a name in the API (see the
// column table) and the fleet's own fields about the link, in one order.
enum LinkField : std::size_t {
  kBoxIdField,
  kBoxField,
  kSharedNameField,
  kDeliveredShareField,
  kStateField,
  kBadSinceField,
  kTogetherField,
  kBloatedField
};
constexpr ShownField kLinkFields[] = {
    {"box_id", 0}, {"box", 1},        {"box_shared_name", 2},     {"delivered_share", 6},
    {"state", 9},  {"bad_since", 99}, {"measured_together", 100}, {"bloated", 101}};

Json ColumnJson(const RecordColumn& column, const Cell& cell) {
  if (column.shown_as == ShownAs::kUtcTime && !cell.null) return IsoUtc(cell.integer);
  return CellJson(column, cell);
}

// What the record shows of a run: the id's bits as 16 hex digits.
std::string RunIdHex(std::uint64_t run_id) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(run_id));
  return text;
}

Json OwnLinkJson(const FleetLink& link, std::size_t field) {
  const RecordRow& row = link.latest;
  switch (field) {
    case kBoxIdField:
      return link.box_id;
    case kBoxField:
      return link.box;
    case kSharedNameField:
      return link.box_shared_name;
    case kDeliveredShareField:
      // What the short rule reads: a boost that inflated the mean does not
      // make a link look as if it kept its commitment.
      if (row.committed_bitps == 0) return nullptr;
      return KeptBitps(row) / static_cast<double>(row.committed_bitps);
    case kBadSinceField:
      // When a short or silent link turned bad, whether or not an
      // incident gathers it.
      if (link.state != LinkState::kShort && link.state != LinkState::kSilent) return nullptr;
      return IsoUtc(link.bad_since_ms);
    case kTogetherField:
      // The text of its group, which the overview's incidents carry too.
      if (link.together_text.empty()) return nullptr;
      return link.together_text;
    case kBloatedField:
      return link.bloated;
    default:
      return LinkStateName(link.state);
  }
}

Json LinkJson(const FleetLink& link) {
  static const std::vector<ViewField> layout = ViewFields(&RecordColumn::api, kLinkFields);
  Json json = Json::object();
  for (const ViewField& field : layout) {
    json[field.name] = field.column != nullptr ? ColumnJson(*field.column, field.column->get(link.latest))
                                               : OwnLinkJson(link, field.own);
  }
  return json;
}

Json LinksJson(const std::vector<FleetLink>& links) {
  Json list = Json::array();
  for (const FleetLink& link : links) list.push_back(LinkJson(link));
  return list;
}

Json NamedLinkJson(const FleetLink& link) {
  return Json{{"box_id", link.box_id},
              {"box", link.box},
              {"link", link.latest.interface},
              {"state", LinkStateName(link.state)}};
}

// most_links: the links an incident lists; a shortened list says how many
// links and boxes there are in all.
Json IncidentJson(const Fleet& fleet, const Incident& incident,
                  std::size_t most_links = std::numeric_limits<std::size_t>::max()) {
  Json links = Json::array();
  for (std::size_t index : incident.links) {
    if (links.size() >= most_links) break;
    links.push_back(NamedLinkJson(fleet.links[index]));
  }
  Json json{{"kind", IncidentKindName(incident.kind)}, {"group", incident.group}};
  if (incident.kind == IncidentKind::kBox) json["box_id"] = incident.box_id;
  if (incident.kind == IncidentKind::kTogether) {
    const MeasuredTogether& group = fleet.together[*fleet.links[incident.links.front()].together];
    json["box_id"] = group.box_id;
    json["box"] = group.box;
    json["run_id"] = RunIdHex(group.run_id);
    json["interfaces"] = group.interfaces;
    json["delivered_bitps"] = group.total_bitps;
  }
  json["since"] = IsoUtc(incident.since_ms);
  json["links"] = std::move(links);
  if (most_links != std::numeric_limits<std::size_t>::max()) {
    std::set<std::string_view> boxes;
    for (std::size_t index : incident.links) boxes.insert(fleet.links[index].box_id);
    json["link_count"] = incident.links.size();
    json["box_count"] = boxes.size();
  }
  return json;
}

std::string Number(double value) {
  // An infinity or NaN becomes an empty CSV field; the JSON dump would write the word null there.
  // Finite values get the same digits as in the JSON answer.
  if (!std::isfinite(value)) return "";
  return Json(value).dump();
}

}  // namespace

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower;
}

bool Matches(const FleetLink& link, const LinksPage& page, const std::string& text) {
  if (!page.state.empty() && page.state != LinkStateName(link.state)) return false;
  if (text.empty()) return true;
  for (const std::string* label : {&link.box, &link.box_id, &link.latest.interface}) {
    if (Lower(*label).find(text) != std::string::npos) return true;
  }
  return false;
}

// A figure to sort by; a link without one (no commitment) after the others.
std::optional<double> SortFigure(const FleetLink& link, const std::string& sort) {
  const RecordRow& row = link.latest;
  // The worst first: silent, short, ok.
  if (sort == "state")
    return link.state == LinkState::kSilent ? 0.0 : link.state == LinkState::kShort ? 1.0 : 2.0;
  if (sort == "committed_bitps") return static_cast<double>(row.committed_bitps);
  if (sort == "delivered_bitps") return KeptBitps(row);
  if (sort == "far_end_loss") return LinkLoss(row);  // as the column shows it
  if (sort == "last_result") return static_cast<double>(row.end_unix_ms);
  if (sort == "added_latency_ms") return row.added_latency_ms;
  if (row.committed_bitps == 0) return std::nullopt;
  return KeptBitps(row) / static_cast<double>(row.committed_bitps);
}

std::vector<const FleetLink*> PageOf(const Fleet& fleet, const LinksPage& page, std::size_t& total) {
  const std::string text = Lower(page.text);
  struct Found {
    std::optional<double> figure;
    const FleetLink* link;
  };
  std::vector<Found> found;
  const bool by_box_only = page.sort == "box";
  for (const FleetLink& link : fleet.links) {
    if (!Matches(link, page, text)) continue;
    found.push_back({by_box_only ? std::nullopt : SortFigure(link, page.sort), &link});
  }
  total = found.size();
  auto by_box = [](const FleetLink* a, const FleetLink* b) {
    if (a->box != b->box) return NaturalLess(a->box, b->box);
    if (a->box_id != b->box_id) return a->box_id < b->box_id;
    return NaturalLess(a->latest.interface, b->latest.interface);
  };
  // A total order (box id and interface name one link), so only the links
  // up to the page's end need sorting: the first pages of a large fleet
  // cost little more than the filter.
  auto before = [&](const Found& a, const Found& b) {
    if (by_box_only) return page.descending ? by_box(b.link, a.link) : by_box(a.link, b.link);
    if (a.figure.has_value() != b.figure.has_value()) return a.figure.has_value();  // missing figures last
    if (a.figure && *a.figure != *b.figure)
      return page.descending ? *a.figure > *b.figure : *a.figure < *b.figure;
    return by_box(a.link, b.link);
  };
  const std::size_t from = std::min(page.offset, found.size());
  const std::size_t to = from + std::min(page.limit, found.size() - from);
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(to), found.end(), before);
  std::vector<const FleetLink*> links;
  links.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) links.push_back(found[i].link);
  return links;
}

}  // namespace

bool IsLinksSortKey(const std::string& sort) {
  for (const char* key : {"box", "state", "committed_bitps", "delivered_bitps", "delivered_share",
                          "far_end_loss", "last_result", "added_latency_ms"}) {
    if (sort == key) return true;
  }
  return false;
}

namespace {

Json CountsJson(const Fleet& fleet) {
  return {{"ok", fleet.counts.ok}, {"short", fleet.counts.short_links}, {"silent", fleet.counts.silent}};
}

// The fleet's bad news as a page opens with it: the first incidents, each
// with its first links, and the first short or silent links outside them,
// each with the count of all. What a page leaves out it finds by state=.
constexpr std::size_t kPageIncidents = 10;
constexpr std::size_t kPageIncidentLinks = 50;
constexpr std::size_t kPageAloneLinks = 10;

void AddAttention(const Fleet& fleet, Json& json) {
  Json incidents = Json::array();
  std::vector<bool> gathered(fleet.links.size(), false);
  for (const Incident& incident : fleet.incidents) {
    for (std::size_t index : incident.links) gathered[index] = true;
    if (incidents.size() < kPageIncidents)
      incidents.push_back(IncidentJson(fleet, incident, kPageIncidentLinks));
  }
  json["incidents"] = std::move(incidents);
  json["incident_count"] = fleet.incidents.size();
  Json alone = Json::array();
  std::size_t alone_count = 0;
  for (std::size_t i = 0; i < fleet.links.size(); ++i) {
    const FleetLink& link = fleet.links[i];
    if (gathered[i] || (link.state != LinkState::kShort && link.state != LinkState::kSilent)) continue;
    if (++alone_count <= kPageAloneLinks) {
      Json named = NamedLinkJson(link);
      named["bad_since"] = IsoUtc(link.bad_since_ms);
      alone.push_back(std::move(named));
    }
  }
  json["alone"] = Json{{"count", alone_count}, {"links", std::move(alone)}};
}

}  // namespace

std::string OverviewJson(const Fleet& fleet, const FleetSettings& settings, const LinksPage& page) {
  Json json{{"now", IsoUtc(fleet.now_ms)},
            {"silent_after_s", settings.silent_after_ms / 1000},
            {"bloat_after_ms", settings.bloat_after_ms},
            {"retire_after_s", settings.retire_after_ms / 1000},
            {"counts", CountsJson(fleet)}};
  if (!page.paged) {
    Json incidents = Json::array();
    for (const Incident& incident : fleet.incidents) incidents.push_back(IncidentJson(fleet, incident));
    json["links"] = LinksJson(fleet.links);
    json["incidents"] = std::move(incidents);
    return Dump(json);
  }
  std::size_t total = 0;
  Json links = Json::array();
  for (const FleetLink* link : PageOf(fleet, page, total)) links.push_back(LinkJson(*link));
  json["links"] = std::move(links);
  AddAttention(fleet, json);
  json["total"] = total;
  json["offset"] = page.offset;
  json["limit"] = page.limit;
  return Dump(json);
}

std::string RecordStateJson(const RecordWriterCounts& counts, bool kept, bool readable) {
  const bool failing = kept && !counts.last_error.empty();
  Json json{{"kept", kept}, {"available", kept && !failing}, {"readable", readable}};
  if (failing) {
    const RecordTrouble trouble = RecordTroubleOf(counts.last_error);
    json["reason"] = trouble.kind;
    json["why"] = trouble.sentence;
    json["since"] = IsoUtc(counts.failing_since_unix_ms);
    json["rows_dropped_meanwhile"] = counts.dropped_while_failing;
  }
  json["rows_waiting"] = counts.waiting;
  json["rows_dropped"] = counts.dropped;
  return Dump(json);
}

std::string RetiredJson(const Fleet& fleet) { return Dump(Json{{"links", LinksJson(fleet.retired)}}); }

std::string SeriesJson(const SeriesPage& page) {
  Json points = Json::array();
  for (const SeriesPoint& point : page.series.points) {
    points.push_back(Json{{"t", IsoUtc(point.unix_ms)},
                          {"committed_bitps", point.committed_bitps},
                          {"delivered_bitps", point.delivered_bitps},
                          {"delivered_min", point.delivered_min},
                          {"delivered_max", point.delivered_max},
                          {"far_end_loss", point.far_end_loss},
                          {"results", point.results},
                          {"idle_ms", point.idle_ms ? Json(*point.idle_ms) : Json(nullptr)},
                          {"loaded_ms", point.loaded_ms ? Json(*point.loaded_ms) : Json(nullptr)}});
  }
  Json json{{"box_id", page.query.box_id},
            {"box", page.link ? page.link->box : ""},
            {"link", page.query.link},
            {"since", IsoUtc(page.query.since_unix_ms)},
            {"until", IsoUtc(page.query.until_unix_ms)},
            {"resolution", page.series.hourly ? "hourly" : "raw"},
            {"measured_together",
             page.link && !page.link->together_text.empty() ? Json(page.link->together_text) : Json(nullptr)},
            {"points", std::move(points)}};
  return Dump(json);
}

std::string SeriesCsv(const SeriesPage& page) {
  std::string csv =
      "t,committed_bitps,delivered_bitps,delivered_min,delivered_max,far_end_loss,results,idle_ms,loaded_"
      "ms\r\n";
  for (const SeriesPoint& point : page.series.points) {
    csv += IsoUtc(point.unix_ms) + "," + std::to_string(point.committed_bitps) + "," +
           Number(point.delivered_bitps) + "," + Number(point.delivered_min) + "," +
           Number(point.delivered_max) + "," + Number(point.far_end_loss) + "," +
           std::to_string(point.results) + "," + (point.idle_ms ? Number(*point.idle_ms) : "") + "," +
           (point.loaded_ms ? Number(*point.loaded_ms) : "") + "\r\n";
  }
  return csv;
}

#include "api.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

#include "record/record_columns.h"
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
  kBloatedField
};
constexpr ShownField kLinkFields[] = {{"box_id", 0},          {"box", 1},   {"box_shared_name", 2},
                                      {"delivered_share", 6}, {"state", 9}, {"bad_since", 99},
                                      {"bloated", 100}};

Json ColumnJson(const RecordColumn& column, const Cell& cell) {
  if (column.shown_as == ShownAs::kUtcTime && !cell.null) return IsoUtc(cell.integer);
  return CellJson(column, cell);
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
      if (row.committed_bitps == 0) return nullptr;
      return row.delivered_bitps / static_cast<double>(row.committed_bitps);
    case kBadSinceField:
      // When a short or silent link turned bad, whether or not an
      // incident gathers it.
      if (link.state != LinkState::kShort && link.state != LinkState::kSilent) return nullptr;
      return IsoUtc(link.bad_since_ms);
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

Json IncidentJson(const Fleet& fleet, const Incident& incident) {
  Json links = Json::array();
  for (std::size_t index : incident.links) {
    const FleetLink& link = fleet.links[index];
    links.push_back(Json{{"box_id", link.box_id},
                         {"box", link.box},
                         {"link", link.latest.interface},
                         {"state", LinkStateName(link.state)}});
  }
  Json json{{"kind", IncidentKindName(incident.kind)}, {"group", incident.group}};
  if (incident.kind == IncidentKind::kBox) json["box_id"] = incident.box_id;
  json["since"] = IsoUtc(incident.since_ms);
  json["links"] = std::move(links);
  return json;
}

std::string Number(double value) {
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
  if (sort == "state") return static_cast<double>(link.state);
  if (sort == "committed_bitps") return static_cast<double>(row.committed_bitps);
  if (sort == "delivered_bitps") return row.delivered_bitps;
  if (sort == "far_end_loss") return row.far_end_loss;
  if (sort == "last_result") return static_cast<double>(row.end_unix_ms);
  if (sort == "added_latency_ms") return row.added_latency_ms;
  if (row.committed_bitps == 0) return std::nullopt;
  return row.delivered_bitps / static_cast<double>(row.committed_bitps);
}

std::vector<const FleetLink*> PageOf(const Fleet& fleet, const LinksPage& page, std::size_t& total) {
  const std::string text = Lower(page.text);
  std::vector<const FleetLink*> found;
  for (const FleetLink& link : fleet.links) {
    if (Matches(link, page, text)) found.push_back(&link);
  }
  total = found.size();
  auto by_box = [](const FleetLink* a, const FleetLink* b) {
    if (a->box != b->box) return NaturalLess(a->box, b->box);
    if (a->box_id != b->box_id) return a->box_id < b->box_id;
    return NaturalLess(a->latest.interface, b->latest.interface);
  };
  std::stable_sort(found.begin(), found.end(), [&](const FleetLink* a, const FleetLink* b) {
    if (page.sort == "box") return page.descending ? by_box(b, a) : by_box(a, b);
    const std::optional<double> x = SortFigure(*a, page.sort), y = SortFigure(*b, page.sort);
    if (x.has_value() != y.has_value()) return x.has_value();  // missing figures last either way
    if (x && *x != *y) return page.descending ? *x > *y : *x < *y;
    return by_box(a, b);
  });
  const std::size_t from = std::min(page.offset, found.size());
  const std::size_t to = from + std::min(page.limit, found.size() - from);
  return {found.begin() + static_cast<std::ptrdiff_t>(from), found.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace

bool IsLinksSortKey(const std::string& sort) {
  for (const char* key : {"box", "state", "committed_bitps", "delivered_bitps", "delivered_share",
                          "far_end_loss", "last_result", "added_latency_ms"}) {
    if (sort == key) return true;
  }
  return false;
}

std::string OverviewJson(const Fleet& fleet, const FleetSettings& settings, const LinksPage& page) {
  Json incidents = Json::array();
  for (const Incident& incident : fleet.incidents) incidents.push_back(IncidentJson(fleet, incident));
  Json json{{"now", IsoUtc(fleet.now_ms)},
            {"silent_after_s", settings.silent_after_ms / 1000},
            {"bloat_after_ms", settings.bloat_after_ms},
            {"retire_after_s", settings.retire_after_ms / 1000},
            {"counts",
             {{"ok", fleet.counts.ok}, {"short", fleet.counts.short_links}, {"silent", fleet.counts.silent}}},
            {"links", LinksJson(fleet.links)},
            {"incidents", std::move(incidents)}};
  if (page.paged) {
    std::size_t total = 0;
    Json links = Json::array();
    for (const FleetLink* link : PageOf(fleet, page, total)) links.push_back(LinkJson(*link));
    json["links"] = std::move(links);
    json["total"] = total;
    json["offset"] = page.offset;
    json["limit"] = page.limit;
  }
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
                          {"results", point.results}});
  }
  Json json{{"box_id", page.query.box_id},
            {"box", page.link ? page.link->box : ""},
            {"link", page.query.link},
            {"since", IsoUtc(page.query.since_unix_ms)},
            {"until", IsoUtc(page.query.until_unix_ms)},
            {"resolution", page.series.hourly ? "hourly" : "raw"},
            {"points", std::move(points)}};
  return Dump(json);
}

std::string SeriesCsv(const SeriesPage& page) {
  std::string csv = "t,committed_bitps,delivered_bitps,delivered_min,delivered_max,far_end_loss,results\r\n";
  for (const SeriesPoint& point : page.series.points) {
    csv += IsoUtc(point.unix_ms) + "," + std::to_string(point.committed_bitps) + "," +
           Number(point.delivered_bitps) + "," + Number(point.delivered_min) + "," +
           Number(point.delivered_max) + "," + Number(point.far_end_loss) + "," +
           std::to_string(point.results) + "\r\n";
  }
  return csv;
}

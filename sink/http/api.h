// The JSON API and the CSV export: the fleet and a link's series as the
// pages and scripts read them. UTC ISO 8601 times, numbers as numbers,
// bit/s and ratios 0..1, labels as JSON strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "fleet.h"
#include "record/record_store.h"
#include "record/record_writer.h"

// A page of the overview's links, for a fleet too large to send whole:
// filtered by state and by text (in the box's name or id or the interface,
// any case), sorted, then `limit` of them from `offset`, with the count of
// all that matched as "total". A page also carries the fleet's counts, its
// first 10 incidents (of "incident_count"), each with its first 50 links
// and its "link_count" and "box_count", and "alone": the count of the short
// or silent links outside every incident and the first 10 of them.
// Unpaged: every link and every incident, in the fleet's order.
struct LinksPage {
  bool paged = false;
  std::string state;  // "", "ok", "short", "silent"
  std::string text;
  std::string sort =
      "box";  // box, state, committed_bitps, delivered_bitps, delivered_share, far_end_loss, last_result
  bool descending = false;
  std::size_t offset = 0;
  std::size_t limit = 500;
};
// Whether `sort` names a key a page sorts by.
bool IsLinksSortKey(const std::string& sort);

std::string OverviewJson(const Fleet& fleet, const FleetSettings& settings, const LinksPage& page = {});
std::string RetiredJson(const Fleet& fleet);

// Whether the record takes rows and the pages can read it; while it takes
// none, why (a kind and a sentence, never the log's details), since when
// and the rows dropped meanwhile.
std::string RecordStateJson(const RecordWriterCounts& counts, bool kept, bool readable);

struct SeriesPage {
  const FleetLink* link = nullptr;  // the link as the overview knows it
  SeriesQuery query;
  LinkSeries series;
};
std::string SeriesJson(const SeriesPage& page);
// A header line, then one line per point, oldest first.
std::string SeriesCsv(const SeriesPage& page);

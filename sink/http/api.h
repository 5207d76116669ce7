// The JSON API and the CSV export: the fleet and a link's series as the
// pages and scripts read them. UTC ISO 8601 times, numbers as numbers,
// bit/s and ratios 0..1, labels as JSON strings.
#pragma once

#include <cstdint>
#include <string>

#include "fleet.h"
#include "record/record_store.h"

std::string OverviewJson(const Fleet& fleet, const FleetSettings& settings);
std::string RetiredJson(const Fleet& fleet);

struct SeriesPage {
  const FleetLink* link = nullptr;  // the link as the overview knows it
  SeriesQuery query;
  LinkSeries series;
};
std::string SeriesJson(const SeriesPage& page);
// A header line, then one line per point, oldest first.
std::string SeriesCsv(const SeriesPage& page);

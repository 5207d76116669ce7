// /metrics in the Prometheus text format (0.0.4): the fleet per box, per
// upstream group and per incident always, per link up to a cap, and the
// sink's own counters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "fleet.h"
#include "sink_stats.h"

struct MetricsSettings {
  // Past a cap, only the links (boxes) with short or silent links stay,
  // the worst first, up to the cap.
  std::size_t max_links = 10000;
  std::size_t max_boxes = 10000;
  // With several sinks on one database each exports the links whose latest
  // row it wrote, so that no series is doubled; unset: every link.
  std::optional<std::string> own_sink_id;
};

std::string MetricsText(const Fleet& fleet, const MetricsSettings& settings, const SinkStats& stats);
// Its two parts, which the server makes apart: the fleet's once per read of
// the record, shared by every scrape; the sink's own counters per scrape,
// and whether the record could be read.
std::string MetricsFleetText(const Fleet& fleet, const MetricsSettings& settings);
std::string MetricsSinkText(const SinkStats& stats, bool record_readable);

// A label value as the exposition format wants it: \\, \" and \n escaped.
std::string EscapeLabel(const std::string& value);

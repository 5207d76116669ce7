// /metrics' caps: per link and per box, so that a flood of made-up links or
// boxes never makes a scrape without bound.
#include "http/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int64_t kNow = 1797336000000LL;  // 2026-12-15 12:00 UTC

Fleet FleetOf(int boxes, int links_each) {
  std::vector<LinkLatest> latest;
  for (int box = 0; box < boxes; ++box) {
    for (int link = 0; link < links_each; ++link) {
      LinkLatest one;
      one.row.box_id = "b" + std::to_string(box);
      one.row.box_name = "box " + std::to_string(box);
      one.row.interface = "eth" + std::to_string(link);
      one.row.peer = "192.0.2." + std::to_string(box % 250) + ":1";
      one.row.end_unix_ms = kNow - 60000;
      one.row.start_unix_ms = one.row.end_unix_ms - 10000;
      one.row.committed_bitps = 100000000;
      one.row.delivered_bitps = 95e6;
      latest.push_back(one);
    }
  }
  return BuildFleet(latest, kNow, FleetSettings{});
}

bool Has(const std::string& text, const std::string& line) { return text.find(line) != std::string::npos; }

TEST(MetricsText, PerBoxSeriesAreCappedLikePerLinkOnes) {
  struct Case {
    const char* what;
    int boxes, links_each;
    std::size_t max_boxes, max_links;
    bool box_series, link_series;
  };
  const Case cases[] = {
      {"under both caps", 3, 2, 3, 6, true, true},
      {"links over their cap", 3, 2, 3, 5, true, false},
      {"boxes over theirs", 4, 1, 3, 10, false, true},
      {"both over", 4, 2, 3, 5, false, false},
  };
  for (const Case& c : cases) {
    MetricsSettings settings;
    settings.max_boxes = c.max_boxes;
    settings.max_links = c.max_links;
    const std::string text = MetricsText(FleetOf(c.boxes, c.links_each), settings, SinkStats{});
    EXPECT_EQ(Has(text, "\nnicprobe_box_links{"), c.box_series) << c.what;
    EXPECT_EQ(Has(text, "\nnicprobe_box_last_result_timestamp_seconds{"), c.box_series) << c.what;
    EXPECT_EQ(Has(text, "\nnicprobe_metrics_boxes_capped " + std::string(c.box_series ? "0" : "1") + "\n"),
              true)
        << c.what;
    EXPECT_EQ(Has(text, "\nnicprobe_metrics_links_capped " + std::string(c.link_series ? "0" : "1") + "\n"),
              true)
        << c.what;
    EXPECT_TRUE(Has(text, "\nnicprobe_links{state=\"ok\"} " + std::to_string(c.boxes * c.links_each) + "\n"))
        << c.what << ": the fleet's counts stay";
  }
}

}  // namespace

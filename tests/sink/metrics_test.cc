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

namespace {

// One link's series line: `name{box_id="b0",box="box 0",link="eth0"} VALUE`.
std::string LinkSample(const std::string& text, const std::string& name) {
  const std::string head = "\n" + name + "{box_id=\"b0\",box=\"box 0\",link=\"eth0\"} ";
  std::size_t at = text.find(head);
  if (at == std::string::npos) return "";
  at += head.size();
  return text.substr(at, text.find('\n', at) - at);
}

// A boost inflates what the far end received on average; the link keeps
// less. The verdict, the share the worst-first cap orders by and the
// figures beside them all read what it keeps, and its own loss rather
// than the tester's overdrive.
TEST(MetricsText, ShowTheFiguresTheShortRuleReads) {
  struct Case {
    const char* what;
    std::optional<double> sustained_bitps;
    std::optional<double> own_loss;
    const char *sustained, *loss, *short_now;
  };
  const Case cases[] = {
      {"a boost: the mean 56 of 50, kept 40", 40e6, 0.0, "5e+06", "0", "1"},
      {"overdrive: 20% lost, none of it the link's", 50e6, 0.002, "6250000", "0.002", "0"},
      {"a run too short to tell", std::nullopt, std::nullopt, "7e+06", "0.2", "1"},
  };
  for (const Case& c : cases) {
    LinkLatest one;
    one.row.box_id = "b0";
    one.row.box_name = "box 0";
    one.row.interface = "eth0";
    one.row.peer = "192.0.2.1:1";
    one.row.end_unix_ms = kNow - 60000;
    one.row.start_unix_ms = one.row.end_unix_ms - 10000;
    one.row.committed_bitps = 50000000;
    one.row.delivered_bitps = 56e6;
    one.row.far_end_loss = 0.2;
    one.row.sustained_bitps = c.sustained_bitps;
    one.row.own_loss = c.own_loss;
    const std::string text =
        MetricsText(BuildFleet({one}, kNow, FleetSettings{}), MetricsSettings{}, SinkStats{});
    EXPECT_EQ(LinkSample(text, "nicprobe_link_delivered_bytes_per_second"), "7e+06") << c.what;
    EXPECT_EQ(LinkSample(text, "nicprobe_link_sustained_bytes_per_second"), c.sustained) << c.what;
    EXPECT_EQ(LinkSample(text, "nicprobe_link_own_loss_ratio"), c.loss) << c.what;
    EXPECT_EQ(LinkSample(text, "nicprobe_link_short"), c.short_now) << c.what;
  }
}

}  // namespace

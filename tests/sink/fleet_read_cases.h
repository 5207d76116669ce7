// What the fleet's views read from a record, checked the same way against
// each store: every link's latest row and one link's series.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "record/record_store.h"

namespace fleet_read {

inline constexpr std::int64_t kHour = 3600LL * 1000;

inline RecordRow LinkRow(std::uint64_t session, std::int64_t start_ms, const std::string& box_id,
                         const std::string& link, double delivered,
                         const std::string& peer = "192.0.2.7:40000") {
  RecordRow row;
  row.sink_id = "sink-a";
  row.session_id = session;
  row.start_unix_ms = start_ms;
  row.end_unix_ms = start_ms + 10000;
  row.box_name = box_id.empty() ? "" : "box-" + box_id;
  row.box_id = box_id;
  row.interface = link;
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 1000;
  row.datagrams_received = 1000;
  row.delivered_bitps = delivered;
  row.peer = peer;
  row.protocol_version = box_id.empty() ? 1 : 2;
  return row;
}

inline void Write(RecordStore& store, const std::vector<RecordRow>& rows) {
  Result<> written = store.Write(rows);
  ASSERT_TRUE(written.ok()) << written.error();
}

inline void MaintainAll(RecordStore& store, std::int64_t now, const Retention& retention) {
  std::string notice;
  for (int step = 0; step < 200; ++step) {
    Result<bool> more = store.Maintain(now, retention, notice);
    ASSERT_TRUE(more.ok()) << more.error();
    if (!more.value()) return;
  }
  FAIL() << "upkeep never finished";
}

// Good 95 Mbit/s, short 50 Mbit/s of 100 committed.
inline void LatestRowPerLinkWithShortRuns(RecordStore& writer, RecordStore& reader, std::int64_t t0) {
  const double good = 95e6, bad = 50e6;
  Write(writer, {
                    // b1/eth0: good, then a run of two short rows
                    LinkRow(1, t0, "b1", "eth0", good),
                    LinkRow(2, t0 + kHour, "b1", "eth0", bad),
                    LinkRow(3, t0 + 2 * kHour, "b1", "eth0", bad),
                    // b1/eth1: short, then good again
                    LinkRow(4, t0, "b1", "eth1", bad),
                    LinkRow(5, t0 + kHour, "b1", "eth1", good),
                    // b2/eth0: only short rows
                    LinkRow(6, t0, "b2", "eth0", bad),
                    LinkRow(7, t0 + kHour, "b2", "eth0", bad),
                    // version 1: one box per address, whatever its ports
                    LinkRow(8, t0, "", "", bad, "198.51.100.9:1000"),
                    LinkRow(9, t0 + kHour, "", "", good, "198.51.100.9:2000"),
                    LinkRow(10, t0, "", "", bad, "[2001:db8::1]:3000"),
                });
  Result<std::vector<LinkLatest>> latest = reader.LatestPerLink();
  ASSERT_TRUE(latest.ok()) << latest.error();
  struct Want {
    std::string box_id, link;
    std::uint64_t session;
    std::optional<std::int64_t> short_since;
  };
  const std::vector<Want> wants = {
      {"b1", "eth0", 3, t0 + kHour + 10000},  {"b1", "eth1", 5, std::nullopt},
      {"b2", "eth0", 7, t0 + 10000},          {"v1:198.51.100.9", "", 9, std::nullopt},
      {"v1:2001:db8::1", "", 10, t0 + 10000},
  };
  ASSERT_EQ(latest->size(), wants.size());
  for (const Want& want : wants) {
    auto found = std::find_if(latest->begin(), latest->end(), [&](const LinkLatest& link) {
      return LinkBoxId(link.row) == want.box_id && link.row.interface == want.link;
    });
    ASSERT_NE(found, latest->end()) << want.box_id << "/" << want.link;
    EXPECT_EQ(found->row.session_id, want.session) << want.box_id << "/" << want.link;
    EXPECT_EQ(found->short_since_unix_ms, want.short_since) << want.box_id << "/" << want.link;
  }
  // A store may read differently once it knows the fleet's size: the same answers.
  Result<std::vector<LinkLatest>> again = reader.LatestPerLink();
  ASSERT_TRUE(again.ok()) << again.error();
  auto key = [](const LinkLatest& link) {
    return std::make_tuple(LinkBoxId(link.row), link.row.interface, link.row.session_id,
                           link.short_since_unix_ms);
  };
  std::vector<decltype(key(again->front()))> first_keys, again_keys;
  for (const LinkLatest& link : *latest) first_keys.push_back(key(link));
  for (const LinkLatest& link : *again) again_keys.push_back(key(link));
  std::sort(first_keys.begin(), first_keys.end());
  std::sort(again_keys.begin(), again_keys.end());
  EXPECT_EQ(first_keys, again_keys);
}

// Past a thousand short links the store finds every run in one pass rather
// than link by link: the same answers either way.
inline void ShortRunsOfManyLinks(RecordStore& writer, RecordStore& reader, std::int64_t t0) {
  constexpr int kLinks = 1100;
  std::vector<RecordRow> rows;
  for (int i = 0; i < kLinks; ++i) {
    const std::string box = "m" + std::to_string(i / 10);
    const std::string link = "wan" + std::to_string(i % 10);
    rows.push_back(LinkRow(10 * i + 1, t0, box, link, i % 2 ? 50e6 : 95e6));  // odd links: short all along
    rows.push_back(LinkRow(10 * i + 2, t0 + kHour, box, link, 50e6));
    rows.push_back(LinkRow(10 * i + 3, t0 + 2 * kHour, box, link, 40e6));
  }
  Write(writer, rows);
  Result<std::vector<LinkLatest>> latest = reader.LatestPerLink();
  ASSERT_TRUE(latest.ok()) << latest.error();
  ASSERT_EQ(latest->size(), static_cast<std::size_t>(kLinks));
  int wrong = 0;
  for (const LinkLatest& link : *latest) {
    const int i = std::stoi(link.row.box_id.substr(1)) * 10 + std::stoi(link.row.interface.substr(3));
    const std::int64_t want = (i % 2 ? t0 : t0 + kHour) + 10000;
    wrong += link.short_since_unix_ms != std::optional<std::int64_t>(want) ? 1 : 0;
  }
  EXPECT_EQ(wrong, 0);
}

// Raw rows while they are few and reach back far enough, else the rollups.
inline void SeriesRawOrHourly(RecordStore& writer, RecordStore& reader, std::int64_t now) {
  const std::int64_t t0 = now - 30 * kHour;
  std::vector<RecordRow> rows;
  std::uint64_t session = 100;
  // Three rows in each of 6 hours on b1/eth0, and the same on a version-1 box.
  for (int hour = 0; hour < 6; ++hour) {
    for (int i = 0; i < 3; ++i) {
      std::int64_t start = t0 - t0 % kHour + hour * kHour + i * 600000;
      double delivered = 60e6 + 10e6 * i;
      rows.push_back(LinkRow(session++, start, "b1", "eth0", delivered));
      rows.push_back(LinkRow(session++, start, "", "", delivered, "203.0.113.5:" + std::to_string(1000 + i)));
      // The first of each hour without probes, the others with them.
      for (RecordRow* row : {&rows[rows.size() - 2], &rows.back()}) {
        if (i == 0) continue;
        row->idle_median_ms = 0.05 * i;
        row->loaded_median_ms = 50.0 * i;
      }
    }
  }
  rows.push_back(LinkRow(session++, t0, "b1", "eth1", 1e6));  // another link: never in the series
  Write(writer, rows);
  Retention keep_all;
  keep_all.raw_ms = 400 * 24 * kHour;
  MaintainAll(writer, now, keep_all);

  struct Case {
    std::string box_id;
    std::size_t max_raw;
    bool hourly;
    std::size_t points;
  };
  for (const Case& c : std::vector<Case>{{"b1", 10000, false, 18},
                                         {"b1", 18, false, 18},
                                         {"b1", 17, true, 6},
                                         {"v1:203.0.113.5", 18, false, 18},
                                         {"v1:203.0.113.5", 10, true, 6}}) {
    SeriesQuery query{c.box_id, c.box_id.starts_with("v1:") ? "" : "eth0", now - 100 * kHour, now, c.max_raw};
    Result<LinkSeries> series = reader.ReadSeries(query);
    ASSERT_TRUE(series.ok()) << series.error();
    EXPECT_EQ(series->hourly, c.hourly) << c.box_id << " max " << c.max_raw;
    ASSERT_EQ(series->points.size(), c.points) << c.box_id << " max " << c.max_raw;
    EXPECT_TRUE(
        std::is_sorted(series->points.begin(), series->points.end(),
                       [](const SeriesPoint& a, const SeriesPoint& b) { return a.unix_ms < b.unix_ms; }));
    if (c.hourly) {
      const SeriesPoint& first = series->points.front();
      // The mean of the hour's results that had probes, from the rollups
      // or, for a version-1 link, from its raw rows.
      EXPECT_DOUBLE_EQ(first.idle_ms.value_or(-1), 0.075) << c.box_id;
      EXPECT_DOUBLE_EQ(first.loaded_ms.value_or(-1), 75.0) << c.box_id;
      EXPECT_EQ(first.results, 3u);
      EXPECT_DOUBLE_EQ(first.delivered_min, 60e6);
      EXPECT_DOUBLE_EQ(first.delivered_max, 80e6);
      EXPECT_DOUBLE_EQ(first.delivered_bitps, 70e6);
      EXPECT_EQ(first.committed_bitps, 100000000u);
      EXPECT_EQ(first.unix_ms % kHour, 0);
    } else {
      EXPECT_DOUBLE_EQ(series->points.front().delivered_bitps, 60e6);
      EXPECT_EQ(series->points.front().results, 1u);
      // No probes: no round trip, never a 0.
      EXPECT_FALSE(series->points[0].idle_ms.has_value());
      EXPECT_DOUBLE_EQ(series->points[1].idle_ms.value_or(-1), 0.05);
      EXPECT_DOUBLE_EQ(series->points[2].loaded_ms.value_or(-1), 100.0);
    }
  }
  // A range of one hour holds its three rows only.
  Result<LinkSeries> one_hour = reader.ReadSeries(
      SeriesQuery{"b1", "eth0", t0 - t0 % kHour + kHour, t0 - t0 % kHour + 2 * kHour, 10000});
  ASSERT_TRUE(one_hour.ok()) << one_hour.error();
  EXPECT_EQ(one_hour->points.size(), 3u);

  // Once the oldest raw rows are pruned, the rollups reach further back:
  // the series comes from them even though few raw rows are left.
  Retention short_raw = keep_all;
  short_raw.raw_ms = now - (t0 - t0 % kHour + 3 * kHour);
  MaintainAll(writer, now, short_raw);
  Result<LinkSeries> reach = reader.ReadSeries(SeriesQuery{"b1", "eth0", now - 100 * kHour, now, 10000});
  ASSERT_TRUE(reach.ok()) << reach.error();
  EXPECT_TRUE(reach->hourly);
  EXPECT_EQ(reach->points.size(), 6u);
}

// Each link's latest row and short run from every row there is, as the
// fleet's views define them: latest by start, end and key; the run begins
// with the end of the first row after the link's last row that was not
// short.
struct LinkAnswer {
  std::string sink_id;
  std::int64_t session_id = 0;
  std::optional<std::int64_t> short_since;
  bool operator==(const LinkAnswer&) const = default;
};
using LinkAnswers = std::map<std::pair<std::string, std::string>, LinkAnswer>;

inline LinkAnswers Recomputed(const std::vector<RecordRow>& rows) {
  std::map<std::pair<std::string, std::string>, std::vector<const RecordRow*>> by_link;
  for (const RecordRow& row : rows) by_link[{LinkBoxId(row), row.interface}].push_back(&row);
  auto later = [](const RecordRow* a, const RecordRow* b) {
    return std::make_tuple(a->start_unix_ms, a->end_unix_ms, a->sink_id,
                           static_cast<std::int64_t>(a->session_id)) >
           std::make_tuple(b->start_unix_ms, b->end_unix_ms, b->sink_id,
                           static_cast<std::int64_t>(b->session_id));
  };
  LinkAnswers answers;
  for (auto& [key, link_rows] : by_link) {
    std::sort(link_rows.begin(), link_rows.end(), later);
    LinkAnswer answer{link_rows.front()->sink_id, static_cast<std::int64_t>(link_rows.front()->session_id),
                      std::nullopt};
    for (const RecordRow* row : link_rows) {
      if (!IsShort(*row)) break;
      answer.short_since = row->end_unix_ms;
    }
    answers[key] = answer;
  }
  return answers;
}

inline LinkAnswers Answered(const std::vector<LinkLatest>& links) {
  LinkAnswers answers;
  for (const LinkLatest& link : links) {
    answers[{LinkBoxId(link.row), link.row.interface}] = LinkAnswer{
        link.row.sink_id, static_cast<std::int64_t>(link.row.session_id), link.short_since_unix_ms};
  }
  return answers;
}

inline void ExpectLinksAgree(RecordStore& reader, const std::string& when) {
  Result<std::vector<RecordRow>> rows = reader.Read(HistoryQuery{});
  ASSERT_TRUE(rows.ok()) << rows.error();
  Result<std::vector<LinkLatest>> latest = reader.LatestPerLink();
  ASSERT_TRUE(latest.ok()) << latest.error();
  EXPECT_EQ(latest->size(), Recomputed(*rows).size()) << when;
  EXPECT_TRUE(Answered(*latest) == Recomputed(*rows)) << when;
}

// An older record brought up to date: its links table agrees with its rows,
// with the one short link the older rows make, and rows that only the newest
// rule judges right keep it so. `record` answers SQL that counts
// (`Count`), in the store's own dialect.
template <typename Record>
void NewestRuleAfterTheSteps(Record& record, RecordStore& writer, std::int64_t t0) {
  ExpectLinksAgree(writer, "after the steps");
  EXPECT_EQ(record.Count("SELECT count(*) FROM links WHERE short_since_ms IS NOT NULL"), 1);

  // wan0's mean is half its commitment (a slow start), but its sustained
  // rate keeps it...
  RecordRow kept = LinkRow(100, t0 + 10 * 60000, "b1", "wan0", 50e6);
  kept.sustained_bitps = 95e6;
  kept.own_loss = 0;
  // ... and wan1 delivered most of it on average, but keeps only half.
  RecordRow boosted = LinkRow(101, t0 + 10 * 60000, "b1", "wan1", 95e6);
  boosted.sustained_bitps = 50e6;
  Write(writer, {kept, boosted});
  ExpectLinksAgree(writer, "after rows of the newest version");
  EXPECT_EQ(record.Count("SELECT count(*) FROM links WHERE interface = 'wan0' AND short_since_ms IS NULL"),
            1);
  EXPECT_EQ(record.Count("SELECT short_since_ms FROM links WHERE interface = 'wan1'"), kept.end_unix_ms);
}

// Random rows in random batches (late rows, ties of start and end, retried
// batches, version-1 links by their address), then upkeep that rolls up and
// prunes: the links table always says what all the rows say.
inline void LinksTableAgreesWithEveryRow(RecordStore& writer, RecordStore& reader, std::int64_t now,
                                         unsigned seed) {
  std::mt19937_64 random(seed);
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint64_t>(n)); };
  const std::vector<std::string> peers = {"192.0.2.7:40000", "192.0.2.7:40001", "[2001:db8::1]:4000",
                                          "198.51.100.3:9"};
  for (int round = 0; round < 6; ++round) {
    for (int batch = 0; batch < 8; ++batch) {
      std::vector<RecordRow> rows;
      const int size = 1 + pick(60);
      for (int i = 0; i < size; ++i) {
        const bool version1 = pick(6) == 0;
        const std::string box = version1 ? "" : "b" + std::to_string(pick(5));
        const std::string link = "ppp" + std::to_string(pick(4));
        // Whole minutes over three days, so that starts and ends often tie.
        const std::int64_t start = now - 3 * 24 * kHour + pick(72 * 60) * 60000LL;
        RecordRow row = LinkRow(random(), start, box, link, pick(3) == 0 ? 50e6 : 95e6,
                                version1 ? peers[pick(4)] : "192.0.2.9:40000");
        row.sink_id = pick(2) ? "sink-a" : "sink-b";
        row.end_unix_ms = start + 60000 * pick(2);
        if (pick(8) == 0) row.far_end_loss = 0.05;
        rows.push_back(row);
      }
      Write(writer, rows);
      if (pick(3) == 0) Write(writer, rows);  // a retry leaves every row as it was
    }
    ExpectLinksAgree(reader, "after writing, round " + std::to_string(round));
    Retention retention;
    retention.raw_ms = (3 * 24 - 12 * round) * kHour;
    MaintainAll(writer, now, retention);
    ExpectLinksAgree(reader, "after upkeep, round " + std::to_string(round));
  }
}

// A fleet of `links` links with `rows_per_link` results each, written as
// sinks write them: one round of the fleet after the other, oldest first.
inline void WriteFleet(RecordStore& writer, int links, int rows_per_link, std::int64_t now) {
  std::vector<RecordRow> round;
  for (int age = rows_per_link - 1; age >= 0; --age) {
    round.clear();
    for (int link = 0; link < links; ++link) {
      RecordRow row = LinkRow(static_cast<std::uint64_t>(age) * 1000000 + static_cast<std::uint64_t>(link),
                              now - (age + 1) * kHour, "box" + std::to_string(link / 10),
                              "ppp" + std::to_string(link % 10), link % 7 == 0 ? 50e6 : 95e6);
      round.push_back(row);
    }
    Write(writer, round);
  }
}

// The quickest of a few reads of every link's latest row, in milliseconds.
inline double FastestLatestMs(RecordStore& reader, std::size_t links) {
  double fastest = 1e9;
  for (int i = 0; i < 7; ++i) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::vector<LinkLatest>> latest = reader.LatestPerLink();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(latest.ok()) << latest.error();
    if (!latest.ok()) return fastest;
    EXPECT_EQ(latest->size(), links);
    fastest = std::min(fastest, std::chrono::duration<double, std::milli>(took).count());
  }
  return fastest;
}

}  // namespace fleet_read

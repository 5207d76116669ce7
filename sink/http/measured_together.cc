#include "measured_together.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <tuple>
#include <utility>

#include "receive/arrival_series.h"

namespace {

// A row's sub-intervals on the coarsest width of its group, by their index
// on the wall clock (start / width), bytes and datagrams.
struct Coarse {
  std::int64_t first = 0;  // the first and the last whole sub-interval
  std::int64_t last = -1;  // (the cut ones at either edge left out)
  std::map<std::int64_t, std::pair<double, double>> buckets;
};

std::uint32_t BigEndian32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool HasSeries(const RecordRow& row) {
  return row.arrivals && row.arrivals_start_ms && row.arrivals_bucket_ms && *row.arrivals_bucket_ms > 0 &&
         *row.arrivals_start_ms >= 0 && !row.arrivals->empty() && row.arrivals->size() % 8 == 0;
}

// Widths are 100 ms doubled: a narrower one merges into the wider evenly.
std::optional<Coarse> CoarseOf(const RecordRow& row, std::int64_t width_ms) {
  const std::int64_t own = *row.arrivals_bucket_ms;
  if (width_ms % own != 0) return std::nullopt;
  Coarse coarse;
  std::int64_t first_arrival = -1, last_arrival = -1;
  const std::string& bytes = *row.arrivals;
  for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
    const std::int64_t start = *row.arrivals_start_ms + static_cast<std::int64_t>(at / 8) * own;
    const std::uint32_t ip_bytes = BigEndian32(bytes, at), datagrams = BigEndian32(bytes, at + 4);
    if (datagrams == 0 && ip_bytes == 0) continue;
    const std::int64_t index = start / width_ms;
    auto& [sum_bytes, sum_datagrams] = coarse.buckets[index];
    sum_bytes += ip_bytes;
    sum_datagrams += datagrams;
    if (first_arrival < 0) first_arrival = index;
    last_arrival = index;
  }
  if (first_arrival < 0) return std::nullopt;
  coarse.first = first_arrival + 1;
  coarse.last = last_arrival - 1;
  return coarse;
}

struct Moments {
  double mean = 0;
  double variance = 0;
};
Moments MomentsOf(const std::vector<double>& values) {
  Moments m;
  for (double v : values) m.mean += v;
  m.mean /= static_cast<double>(values.size());
  for (double v : values) m.variance += (v - m.mean) * (v - m.mean);
  m.variance /= static_cast<double>(values.size());
  return m;
}

}  // namespace

TogetherReading ReadTogether(const std::vector<const RecordRow*>& rows) {
  TogetherReading reading;
  if (rows.size() < 2) return reading;
  std::int64_t width_ms = 0;
  for (const RecordRow* row : rows) {
    if (!HasSeries(*row)) return reading;
    width_ms = std::max(width_ms, *row->arrivals_bucket_ms);
  }
  std::vector<Coarse> parts;
  std::int64_t from = 0, to = 0;  // the joint window, whole sub-intervals [from, to]
  for (const RecordRow* row : rows) {
    std::optional<Coarse> coarse = CoarseOf(*row, width_ms);
    if (!coarse || coarse->last < coarse->first) return reading;
    from = parts.empty() ? coarse->first : std::max(from, coarse->first);
    to = parts.empty() ? coarse->last : std::min(to, coarse->last);
    parts.push_back(std::move(*coarse));
  }
  // Overlapping: every link spends at least half of its window in the
  // joint one, which holds enough sub-intervals to read.
  const std::int64_t joint = to - from + 1;
  if (joint < static_cast<std::int64_t>(2 * kTogetherLeastLaterHalf)) return reading;
  for (const Coarse& part : parts) {
    if (2 * joint < part.last - part.first + 1) return reading;
  }
  const std::int64_t later_from = from + joint / 2;
  const std::size_t later_at = static_cast<std::size_t>(later_from - from);
  reading.later_half = static_cast<std::size_t>(to - later_from + 1);
  std::vector<std::vector<double>> own(parts.size(),
                                       std::vector<double>(static_cast<std::size_t>(joint), 0.0));
  std::vector<double> sum(static_cast<std::size_t>(joint), 0.0);
  double later_bytes = 0, later_datagrams = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    double later_part = 0;
    for (std::int64_t k = from; k <= to; ++k) {
      auto found = parts[i].buckets.find(k);
      if (found == parts[i].buckets.end()) continue;
      own[i][static_cast<std::size_t>(k - from)] = found->second.first;
      sum[static_cast<std::size_t>(k - from)] += found->second.first;
      if (k < later_from) continue;
      later_part += found->second.first;
      later_datagrams += found->second.second;
    }
    // A link that carried nothing in the later half has no part that swings.
    if (later_part <= 0) return reading;
    later_bytes += later_part;
  }
  const std::vector<double> later_sum(sum.begin() + static_cast<std::ptrdiff_t>(later_at), sum.end());
  const Moments later_total = MomentsOf(later_sum);
  reading.sum_variation = std::sqrt(later_total.variance) / later_total.mean;
  const double width_s = static_cast<double>(width_ms) / 1000;
  std::vector<double> rates;
  for (double bytes : later_sum) rates.push_back(bytes * 8 / width_s);
  reading.total_bitps =
      SustainedRateOf(rates, later_datagrams > 0 ? later_bytes * 8 / later_datagrams / width_s : 0);

  // The shares trade off from where the sum's boost, if any, was spent to
  // the end: once each tester has brought its pace down to what arrives,
  // shares of one upstream settle and swing no more than independent links
  // do; while they settle, at the start, they trade what the upstream
  // carries between them. A boost the upstream gives them all at once is
  // no trading.
  const double sustained_bytes = reading.total_bitps / 8 * width_s;
  std::size_t settled = 0;
  while (settled < later_at && sum[settled] > (1 + kBoostMargin) * sustained_bytes) ++settled;
  double parts_variance = 0;
  for (const std::vector<double>& part : own) {
    const Moments moments = MomentsOf({part.begin() + static_cast<std::ptrdiff_t>(settled), part.end()});
    // The same in every sub-interval: no part that swings.
    if (moments.variance <= 0) return reading;
    parts_variance += moments.variance;
  }
  reading.trade_off =
      MomentsOf({sum.begin() + static_cast<std::ptrdiff_t>(settled), sum.end()}).variance / parts_variance;
  reading.together = reading.sum_variation <= kTogetherSteadySum && reading.trade_off <= kTogetherTradeOff;
  return reading;
}

std::vector<TogetherGroup> FindMeasuredTogether(const std::vector<TogetherLink>& links) {
  // Candidates by box and run, in no more than one pass over the links.
  std::map<std::pair<std::string_view, std::uint64_t>, std::vector<std::size_t>> runs;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const TogetherLink& link = links[i];
    if (!link.fell_short || !link.row->run_id || !HasSeries(*link.row)) continue;
    runs[{link.box_id, *link.row->run_id}].push_back(i);
  }
  std::vector<TogetherGroup> groups;
  for (auto& [key, members] : runs) {
    if (members.size() < 2) continue;
    // One run of a runner may measure its links in turns: only windows
    // that overlap make a candidate.
    std::sort(members.begin(), members.end(), [&](std::size_t a, std::size_t b) {
      return std::tie(links[a].row->start_unix_ms, a) < std::tie(links[b].row->start_unix_ms, b);
    });
    std::size_t begin = 0;
    while (begin < members.size()) {
      std::size_t end = begin + 1;
      std::int64_t reach = links[members[begin]].row->end_unix_ms;
      while (end < members.size() && links[members[end]].row->start_unix_ms < reach) {
        reach = std::max(reach, links[members[end]].row->end_unix_ms);
        ++end;
      }
      if (end - begin >= 2) {
        std::vector<std::size_t> candidate(members.begin() + static_cast<std::ptrdiff_t>(begin),
                                           members.begin() + static_cast<std::ptrdiff_t>(end));
        std::sort(candidate.begin(), candidate.end());
        std::vector<const RecordRow*> rows;
        for (std::size_t i : candidate) rows.push_back(links[i].row);
        if (TogetherReading reading = ReadTogether(rows); reading.together)
          groups.push_back(TogetherGroup{std::move(candidate), reading.total_bitps});
      }
      begin = end;
    }
  }
  std::sort(groups.begin(), groups.end(),
            [](const TogetherGroup& a, const TogetherGroup& b) { return a.links.front() < b.links.front(); });
  return groups;
}

namespace {

// "wan12" -> ("wan", 12); no trailing number, or one with a leading zero:
// not part of a run.
std::optional<std::pair<std::string_view, unsigned long>> Numbered(std::string_view name) {
  std::size_t digits = name.size();
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') --digits;
  const std::size_t count = name.size() - digits;
  if (count == 0 || count > 9 || (count > 1 && name[digits] == '0')) return std::nullopt;
  unsigned long number = 0;
  for (std::size_t i = digits; i < name.size(); ++i)
    number = number * 10 + static_cast<unsigned long>(name[i] - '0');
  return std::pair{name.substr(0, digits), number};
}

}  // namespace

std::string InterfaceRange(const std::vector<std::string>& interfaces) {
  std::string text;
  auto add = [&text](std::string_view piece) {
    if (!text.empty()) text += ", ";
    text += piece;
  };
  std::size_t i = 0;
  while (i < interfaces.size()) {
    std::size_t j = i + 1;
    const auto first = Numbered(interfaces[i]);
    while (first && j < interfaces.size()) {
      const auto next = Numbered(interfaces[j]);
      if (!next || next->first != first->first || next->second != first->second + (j - i)) break;
      ++j;
    }
    if (j - i >= 3) {
      add(interfaces[i] + "\u2013" + interfaces[j - 1]);
    } else {
      for (std::size_t k = i; k < j; ++k) add(interfaces[k]);
    }
    i = j;
  }
  return text;
}

std::string TogetherText(const std::vector<std::string>& interfaces, double total_bitps) {
  char rate[32];
  std::snprintf(rate, sizeof rate, "%.1f", total_bitps / 1e6);
  return "measured together: " + InterfaceRange(interfaces) + " delivered " + rate + " Mbit/s in total";
}

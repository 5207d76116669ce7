// Links of one box that fell short because they were measured together
// through one upstream that cannot carry them all: the upstream's rate is
// what they delivered in total, steady, while each link's part of it swung
// against the others'. Named as one cause, not as several short links.
// Pure functions of the links' latest rows; sink/README.md has the rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/record_row.h"

// The sum is steady when its coefficient of variation over the later half
// is at most this.
inline constexpr double kTogetherSteadySum = 0.05;
// The parts swing against each other when the sum's variance over the
// joint window is at most this share of the parts' variances added up
// (links that fall short each on their own add their swings up: a share of
// about 1 or more).
inline constexpr double kTogetherTradeOff = 0.25;
// The later half needs at least this many sub-intervals that every link
// of the group spans whole, for the swings to mean anything.
inline constexpr std::size_t kTogetherLeastLaterHalf = 10;

// One link as the grouping sees it.
struct TogetherLink {
  std::string_view box_id;  // LinkBoxId
  const RecordRow* row = nullptr;
  bool fell_short = false;
};

struct TogetherGroup {
  std::vector<std::size_t> links;  // indexes into the input, in its order
  double total_bitps = 0;          // the summed series' sustained rate
};

// The figures the rule reads from the summed series of a group's rows.
struct TogetherReading {
  bool together = false;
  double total_bitps = 0;
  double sum_variation = 0;    // coefficient of variation of the sum
  double trade_off = 0;        // the sum's variance over the parts' added up
  std::size_t later_half = 0;  // sub-intervals read
};

// Whether these rows (one box, one run, windows that overlap) are links
// measured together, by the rule, and what they delivered in total.
TogetherReading ReadTogether(const std::vector<const RecordRow*>& rows);

// Every group of links measured together: short links of one box with the
// same run id whose arrival windows overlap, and whose series pass the
// rule. Series are decoded only for such candidates.
std::vector<TogetherGroup> FindMeasuredTogether(const std::vector<TogetherLink>& links);

// "wan0–wan3", "eth0, eth1, ppp5": interfaces given in the order people
// count them, a run of three or more numbered one after another written
// first–last.
std::string InterfaceRange(const std::vector<std::string>& interfaces);
// "measured together: wan0–wan3 delivered 99.1 Mbit/s in total"
std::string TogetherText(const std::vector<std::string>& interfaces, double total_bitps);

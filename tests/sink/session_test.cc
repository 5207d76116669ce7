#include "receive/session.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

constexpr std::uint64_t kBytes = 1428;

// Half open: Range(0, 10) gives 0 to 9. from must not be above to, or the unsigned size wraps.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out(to - from);
  std::iota(out.begin(), out.end(), from);
  return out;
}

std::vector<std::uint64_t> Join(std::initializer_list<std::vector<std::uint64_t>> pieces) {
  std::vector<std::uint64_t> out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// end is one past the highest sequence seen, so {0, 1, 3, 4} gives 5.
struct Expected {
  std::uint64_t datagrams, lost, reordered, duplicated, end;
};

struct Case {
  const char* name;
  std::vector<std::uint64_t> sequences;
  std::uint64_t sent;  // from a report request after the data; 0: none
  Expected expected;
};

// In each case lost is the larger of the sent count and the sequence end, less the distinct
// datagrams: 8 arrived of 10 sent gives 2, and a sent count of 4 below 10 arrivals gives 0. A new
// number below the highest counts as reordered, a repeated one as duplicated.
TEST(SessionCounting, CountsEachArrivalPatternByTheRules) {
  // With w as the highest number, 1 is w - 1 back and still tracked. With w + 5 as the highest it
  // is w + 4 back, where the session can't tell whether it came before, and takes it as new as
  // long as some number is still uncounted.
  const std::uint64_t w = kSequenceWindow;
  const Case cases[] = {
      {"in order", Range(0, 10), 10, {10, 0, 0, 0, 10}},
      {"in order, no request", Range(0, 10), 0, {10, 0, 0, 0, 10}},
      {"loss at the tail, seen only in the sent count", Range(0, 8), 10, {8, 2, 0, 0, 8}},
      {"loss in the middle", {0, 1, 3, 4}, 5, {4, 1, 0, 0, 5}},
      {"loss at the start", {2, 3, 4}, 0, {3, 2, 0, 0, 5}},
      {"sent count below what arrived", Range(0, 10), 4, {10, 0, 0, 0, 10}},
      {"a swapped pair", {0, 2, 1, 3}, 4, {4, 0, 1, 0, 4}},
      {"late by many", {0, 5, 6, 7, 1, 2, 3, 4}, 8, {8, 0, 4, 0, 8}},
      {"duplicates of the highest and of an older one", {0, 1, 1, 2, 0, 2}, 3, {3, 0, 0, 3, 3}},
      {"a reordered one that then comes again", {0, 2, 1, 1}, 3, {3, 0, 1, 1, 3}},
      {"a gap's datagram arriving at the window's far edge",
       Join({{0, w}, {1, 1}}),
       0,
       {3, w - 2, 1, 1, w + 1}},
      {"a late one beyond the window is taken as new", Join({{0, w + 5}, {1}}), 0, {3, w + 3, 1, 0, w + 6}},
      {"beyond the window once all are counted: a copy",
       Join({Range(0, w + 10), {0, 3}}),
       0,
       {w + 10, 0, 0, 2, w + 10}},
      // Sequence 3 set its bit; 3 + w reuses that bit once the window has
      // moved past 3, and must be new.
      {"a long jump forgets whole words of the window",
       Join({Range(0, 200), {w + 150, w + 100}}),
       0,
       {202, w + 151 - 202, 1, 0, w + 151}},
      {"a moved window forgets what it left behind",
       Join({Range(0, 11), {w + 4, w + 3, 8}}),
       0,
       {13, w + 5 - 13, 1, 1, w + 5}},
  };
  for (const Case& c : cases) {
    auto session = std::make_unique<Session>();
    std::uint64_t now = 1000;
    for (std::uint64_t s : c.sequences) CountData(*session, s, kBytes, now++);
    // Without a request, the sequence end alone decides what is missing.
    if (c.sent > 0)
      CountRequest(*session, ReportRequest{.session_id = 1,
                                           .request_number = 1,
                                           .datagrams_sent = c.sent,
                                           .ip_bytes_sent = c.sent * kBytes});
    const SessionCounts& got = session->counts;
    EXPECT_EQ(got.datagrams, c.expected.datagrams) << c.name;
    EXPECT_EQ(Lost(got), c.expected.lost) << c.name;
    EXPECT_EQ(got.reordered, c.expected.reordered) << c.name;
    EXPECT_EQ(got.duplicated, c.expected.duplicated) << c.name;
    EXPECT_EQ(got.sequence_end, c.expected.end) << c.name;
    EXPECT_EQ(got.ip_bytes, c.expected.datagrams * kBytes) << c.name << ": bytes of distinct ones";
    // Keeps the subtraction behind the lost count from going below zero.
    EXPECT_LE(got.datagrams, got.sequence_end) << c.name;
  }
}

// A stream of copies of numbers from beyond the window can never push the
// count past highest + 1, and the lost count never wraps below zero.
TEST(SessionCounting, CountNeverPassesTheHighestPlusOne) {
  auto session = std::make_unique<Session>();
  CountData(*session, 0, kBytes, 1);
  CountData(*session, kSequenceWindow + 10, kBytes, 2);
  // Two datagrams are counted and the end stands at w + 11 for a window of w, which leaves room
  // for w + 9 more. Each copy of 0 is too old to be recognised and fills that room as if new; 3w
  // copies are more than enough, and the rest must leave the count alone.
  for (int i = 0; i < 3 * static_cast<int>(kSequenceWindow); ++i) CountData(*session, 0, kBytes, 3);
  CountData(*session, kSequenceWindow + 5, kBytes, 4);  // in the window, never seen
  EXPECT_EQ(session->counts.datagrams, session->counts.sequence_end);
  EXPECT_EQ(Lost(session->counts), 0u);
}

TEST(SessionCounting, ArrivalWindowSpansFirstToLastDatagram) {
  auto session = std::make_unique<Session>();
  CountData(*session, 0, kBytes, 500);
  CountData(*session, 2, kBytes, 700);
  CountData(*session, 1, kBytes, 900);
  CountData(*session, 1, kBytes, 950);  // a copy still counts as activity
  // Arrival times follow the clock, not the sequence: number 1 sets the last arrival at 900 though
  // 2 came before it. The copy at 950 moves last_activity_ns but not last_arrival_ns.
  EXPECT_EQ(session->counts.first_arrival_ns, 500u);
  EXPECT_EQ(session->counts.last_arrival_ns, 900u);
  EXPECT_EQ(session->last_activity_ns, 950u);
}

TEST(SessionRequests, ALateEarlierRequestDoesNotReplaceTheLatestSentCount) {
  auto session = std::make_unique<Session>();
  for (std::uint64_t s : Range(0, 10)) CountData(*session, s, kBytes, 1);
  CountRequest(*session,
               ReportRequest{.session_id = 1, .request_number = 2, .datagrams_sent = 20, .ip_bytes_sent = 0});
  CountRequest(*session,
               ReportRequest{.session_id = 1, .request_number = 1, .datagrams_sent = 10, .ip_bytes_sent = 0});
  // Request 1 comes in after request 2 and is passed over, so 20 sent less 10 received stands.
  EXPECT_EQ(Lost(session->counts), 10u);
  CountRequest(*session,
               ReportRequest{.session_id = 1, .request_number = 3, .datagrams_sent = 12, .ip_bytes_sent = 0});
  // The highest request number wins, not the largest count: 12 less 10.
  EXPECT_EQ(Lost(session->counts), 2u);
}

TEST(SessionReport, KnownSessionCarriesItsCountsUnknownOneZeros) {
  auto session = std::make_unique<Session>();
  // Three distinct numbers and one copy, with the end at 4. The request says 6 were sent, so 3 are
  // lost: number 2 in the gap, 4 and 5 at the tail.
  for (std::uint64_t s : {0, 1, 3, 3}) CountData(*session, s, kBytes, 100 + s);
  ReportRequest request{77, 5, 6, 6 * kBytes};
  CountRequest(*session, request);
  Report known = MakeReport(&session->counts, request);
  EXPECT_EQ(known.session_id, 77u);
  EXPECT_EQ(known.request_number, 5u);
  EXPECT_EQ(known.flags, kReportSessionKnown);
  EXPECT_EQ(known.datagrams_received, 3u);
  EXPECT_EQ(known.ip_bytes_received, 3 * kBytes);
  EXPECT_EQ(known.first_arrival_ns, 100u);
  EXPECT_EQ(known.last_arrival_ns, 103u);
  EXPECT_EQ(known.lost, 3u);
  EXPECT_EQ(known.reordered, 0u);
  EXPECT_EQ(known.duplicated, 1u);
  EXPECT_EQ(known.sequence_end, 4u);

  // Null counts stand for a session that isn't known. The ids still come from the request, and
  // flags of 0 tell these zeros from counted ones.
  Report unknown = MakeReport(nullptr, request);
  EXPECT_EQ(unknown.session_id, 77u);
  EXPECT_EQ(unknown.request_number, 5u);
  EXPECT_EQ(unknown.flags, 0u);
  EXPECT_EQ(unknown.datagrams_received, 0u);
  EXPECT_EQ(unknown.lost, 0u);
  EXPECT_EQ(unknown.sequence_end, 0u);
}

}  // namespace

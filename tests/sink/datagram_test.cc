#include "receive/datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kId = 0xfeedface01;

// Makes a version-1 data datagram. The default of 1400 is the payload behind the 1428 used for IP
// bytes: 1400 + 8 of UDP header + 20 of IPv4 header.
Bytes DataBytes(std::uint64_t id, std::uint64_t sequence, std::size_t size = 1400) {
  Bytes bytes(size);
  EncodeData(DataMessage{.session_id = id, .sequence = sequence}, bytes);
  return bytes;
}

// The byte total assumes default-sized data over IPv4: a request that claims 4 datagrams sent also
// claims 4 * 1428 = 5712 bytes.
Bytes RequestBytes(std::uint64_t id, std::uint32_t number, std::uint64_t sent) {
  Bytes bytes(kReportRequestBytes);
  EncodeReportRequest(
      ReportRequest{
          .session_id = id, .request_number = number, .datagrams_sent = sent, .ip_bytes_sent = sent * 1428},
      bytes);
  return bytes;
}

Bytes RequestV2(std::uint64_t id, std::uint32_t number, std::uint64_t sent, std::uint64_t cookie = 0,
                std::uint32_t flags = 0) {
  Bytes bytes(kReportRequestBytes);
  EncodeReportRequest(ReportRequest{.session_id = id,
                                    .request_number = number,
                                    .datagrams_sent = sent,
                                    .ip_bytes_sent = sent * 1428,
                                    .version = kWireVersion2,
                                    .flags = flags,
                                    .cookie = cookie},
                      bytes);
  return bytes;
}

Bytes DataV2(std::uint64_t id, std::uint64_t sequence, std::uint64_t cookie) {
  Bytes bytes(1400, 0xee);  // the padding after the fields holds anything
  EncodeData(DataMessage{.session_id = id, .sequence = sequence, .version = kWireVersion2, .cookie = cookie},
             bytes);
  return bytes;
}

struct DatagramTest : ::testing::Test {
  // As a receiving thread sees it: only the head was read.
  std::size_t Feed(const Bytes& whole, bool ipv6 = false, bool to_unicast = true) {
    Datagram datagram;
    // The head stops at kHeadBytes while bytes keeps the full length. The length checks and the IP
    // byte count depend on that: a 1400-byte datagram must count as 1428 although only its head is
    // here.
    datagram.head = std::span<const std::uint8_t>(whole.data(), std::min(whole.size(), kHeadBytes));
    datagram.bytes = whole.size();
    datagram.ipv6 = ipv6;
    datagram.peer = *ParseUdpAddress(ipv6 ? "[2001:db8::1]:5000" : "192.0.2.1:5000", kListenRules);
    datagram.to_unicast = to_unicast;
    answer.assign(kMaxRequestBytes, 0);
    // The clock moves by one per datagram and the peer is fixed per family, so a whole test looks
    // like one source at nearly one instant, and a limit that refills with time gets next to
    // nothing back.
    std::size_t size = HandleDatagram(table, gate, datagram, ++now, drops, answer);
    answer.resize(size);
    return size;
  }
  std::uint64_t Malformed(WireError error) const { return drops.malformed[static_cast<std::size_t>(error)]; }
  std::uint64_t AllMalformed() const {
    std::uint64_t sum = 0;
    for (std::uint64_t n : drops.malformed) sum += n;
    return sum;
  }

  DatagramTest() {
    EXPECT_TRUE(OpenCookieMaker(cookies, NewCookieKey()));
    gate.cookies = &cookies;
    gate.sources = &sources;
  }

  // The 2 is the plain room: sessions 1 and 2 fill it in the tests below, and a further one gets
  // in only by showing a cookie.
  SessionTable table{2, 30 * kNanosPerSecond, 1};
  CookieMaker cookies;
  SourceLimits sources{7};
  Gate gate;
  DropCounts drops;
  Bytes answer;
  std::uint64_t now = 0;
};

// Sequences 0 to 2 arrive and the request claims 4 sent, so the report must say 3 received and 4 -
// 3 = 1 lost.
TEST_F(DatagramTest, OnlyARequestIsAnsweredAndTheAnswerIsNoLargerThanIt) {
  for (std::uint64_t s = 0; s < 3; ++s) EXPECT_EQ(Feed(DataBytes(kId, s)), 0u);
  Bytes request = RequestBytes(kId, 1, 4);
  ASSERT_EQ(Feed(request), kReportBytes);
  EXPECT_LE(answer.size(), request.size());
  Report report;
  ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
  EXPECT_EQ(report.session_id, kId);
  EXPECT_EQ(report.request_number, 1u);
  EXPECT_EQ(report.flags, kReportSessionKnown);
  EXPECT_EQ(report.datagrams_received, 3u);
  EXPECT_EQ(report.ip_bytes_received, 3 * 1428u);  // the whole datagrams, not the heads read
  EXPECT_EQ(report.lost, 1u);
  EXPECT_EQ(AllMalformed(), 0u);
}

TEST_F(DatagramTest, IpBytesFollowTheSocketFamily) {
  Feed(DataBytes(kId, 0, 1400), true);
  Feed(DataBytes(kId, 1, 24), true);
  ASSERT_EQ(Feed(RequestBytes(kId, 1, 2), true), kReportBytes);
  Report report;
  ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
  // IPv6 adds 40 bytes of header and UDP 8, so the two datagrams count 1400 + 48 = 1448 and 24 +
  // 48 = 72.
  EXPECT_EQ(report.ip_bytes_received, 1448u + 72u);
}

struct Junk {
  const char* name;
  Bytes bytes;
  WireError reason;
};

Bytes Patched(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

TEST_F(DatagramTest, JunkIsCountedByReasonAndNeverAnsweredOrCounted) {
  Bytes report(kReportBytes);
  EncodeReport(Report{.session_id = kId,
                      .request_number = 1,
                      .flags = 1,
                      .datagrams_received = 5,
                      .ip_bytes_received = 5,
                      .first_arrival_ns = 0,
                      .last_arrival_ns = 0,
                      .lost = 0,
                      .reordered = 0,
                      .duplicated = 0,
                      .sequence_end = 5},
               report);
  Bytes short_data = DataBytes(kId, 0, kDataMinBytes);
  // Encoding at kDataMinBytes and then cutting to 20 leaves the leading fields valid, so the
  // length is what gets it refused.
  short_data.resize(20);
  Bytes short_request = RequestBytes(kId, 1, 1);
  short_request.pop_back();
  Bytes long_request = RequestBytes(kId, 1, 1);
  long_request.resize(1400, 0);  // a valid request's head, but 1400 bytes long
  // The wanted reasons show the layout: byte 4 holds the version, 5 the kind and 6 a reserved
  // field, while byte 100 lies in a request's padding, which must be zero.
  const Junk cases[] = {
      {"empty", {}, WireError::kShort},
      {"text", Bytes(400, 'A'), WireError::kMagic},
      {"version 3", Patched(RequestBytes(kId, 1, 1), 4, 3), WireError::kVersion},
      {"kind 9", Patched(DataBytes(kId, 0), 5, 9), WireError::kKind},
      {"a report sent to the sink", report, WireError::kKind},
      {"reserved", Patched(RequestBytes(kId, 1, 1), 6, 1), WireError::kReserved},
      {"zero session", RequestBytes(0, 1, 1), WireError::kZeroSession},
      {"short data", short_data, WireError::kLength},
      {"short request", short_request, WireError::kLength},
      {"long request", long_request, WireError::kLength},
      {"request padding", Patched(RequestBytes(kId, 1, 1), 100, 1), WireError::kReserved},
  };
  std::uint64_t total = 0;
  for (const Junk& c : cases) {
    // Several cases share a reason, kLength three times, so the check is for a step of one rather
    // than a fixed value.
    std::uint64_t before = Malformed(c.reason);
    EXPECT_EQ(Feed(c.bytes), 0u) << c.name;
    EXPECT_EQ(Malformed(c.reason), before + 1) << c.name;
    EXPECT_EQ(AllMalformed(), ++total) << c.name << ": counted once, under one reason";
  }
  EXPECT_EQ(table.count.load(), 0u);
}

TEST_F(DatagramTest, ARequestToAMulticastOrBroadcastAddressIsNotAnswered) {
  Feed(DataBytes(kId, 0));
  // Had the claim of 50 sent been stored, the later report would show 50 - 1 = 49 lost instead of
  // 0.
  EXPECT_EQ(Feed(RequestBytes(kId, 1, 50), false, false), 0u);
  EXPECT_EQ(drops.unanswerable, 1u);
  ASSERT_EQ(Feed(RequestBytes(kId, 2, 1)), kReportBytes);
  Report report;
  ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
  EXPECT_EQ(report.lost, 0u) << "the unanswered request's sent count was taken";
}

TEST_F(DatagramTest, DataOfANewSessionIsDroppedWhenTheTableIsFull) {
  Feed(DataBytes(1, 0));
  Feed(DataBytes(2, 0));
  Feed(DataBytes(3, 0));
  Feed(DataBytes(3, 1));
  EXPECT_EQ(drops.table_full, 2u);
  // A version-1 tester would take zeros for the truth: it gets no answer.
  EXPECT_EQ(Feed(RequestBytes(3, 1, 2)), 0u);
  EXPECT_EQ(drops.unknown_version1, 1u);
  // A version-2 one hears that the sink is not counting its session.
  ASSERT_EQ(Feed(RequestV2(3, 2, 2)), kReportBytes + 10);
  Report report;
  ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
  EXPECT_EQ(report.flags, 0u);
  EXPECT_EQ(report.datagrams_received, 0u);
}

// A version-2 tester as it runs while a flood has filled the plain room:
// its first request brings the cookie, its registration and its data show
// it, and its final report counts everything that arrived after that, from
// the registration on: the datagram sent before it found no room, and is
// not the link's loss.
TEST_F(DatagramTest, TheCookieFromTheFirstAnswerGetsATesterPastAFullPlainRoom) {
  Feed(DataBytes(1, 0));
  Feed(DataBytes(2, 0));
  ASSERT_EQ(Feed(RequestV2(kId, 1, 0)), kReportBytes + 10);
  Report first;
  ASSERT_EQ(DecodeReport(answer, first), WireError::kNone);
  EXPECT_EQ(first.flags, 0u);
  ASSERT_NE(first.cookie, 0u);
  EXPECT_EQ(Feed(DataBytes(kId, 0)), 0u);
  EXPECT_EQ(drops.table_full, 1u) << "data before the cookie finds the plain room full";
  ASSERT_EQ(Feed(RequestV2(kId, 2, 1, first.cookie)), kReportBytes + 10);
  Report registered;
  ASSERT_EQ(DecodeReport(answer, registered), WireError::kNone);
  EXPECT_EQ(registered.flags, kReportSessionKnown);
  for (std::uint64_t s = 1; s < 5; ++s) Feed(DataV2(kId, s, first.cookie));
  Feed(DataV2(kId, 5, 0));  // once vouched for, later data need not show it
  ASSERT_GT(Feed(RequestV2(kId, 3, 6, 0, kRequestFinal)), 0u);
  Report last;
  ASSERT_EQ(DecodeReport(answer, last), WireError::kNone);
  EXPECT_EQ(last.flags, kReportSessionKnown);
  EXPECT_EQ(last.datagrams_received, 5u);
  EXPECT_EQ(last.lost, 0u);
  EXPECT_EQ(last.cookie, first.cookie);
}

// A flood of requests from one source gets a burst of answers, then a few
// a second; a session vouched for is answered all the same.
TEST_F(DatagramTest, ASourceThatFloodsRequestsIsAnsweredSparingly) {
  ASSERT_GT(Feed(RequestV2(kId, 1, 0)), 0u);
  Report first;
  ASSERT_EQ(DecodeReport(answer, first), WireError::kNone);
  Feed(DataV2(kId, 0, first.cookie));
  std::size_t answered = 0;
  // The ids are new and show no cookie, so these requests fall under the source's limit. The
  // bounds leave 2 either side of the burst, since the request before the flood may already have
  // drawn on it and the clock advances by only 5000 ticks.
  for (std::uint64_t id = 1000; id < 1000 + 5000; ++id) answered += Feed(RequestV2(id, 1, 0)) > 0;
  EXPECT_LE(answered, static_cast<std::size_t>(kSourceAnswers.burst) + 2);
  EXPECT_GE(answered, static_cast<std::size_t>(kSourceAnswers.burst) - 2);
  EXPECT_GT(drops.source_limited, 0u);
  EXPECT_EQ(Feed(RequestV2(kId, 2, 1)), kReportBytes + 10)
      << "the vouched session is not limited by its source";
}

}  // namespace

namespace {

// The answer to a vouched session's final request carries the rates read
// from its sub-intervals when the request has room for them (a boost's
// take every field), and is the answer an older tester always got when it
// has not.
TEST_F(DatagramTest, AFinalAnswerCarriesTheRatesWhenTheRequestHasRoom) {
  ASSERT_GT(Feed(RequestV2(kId, 1, 0)), 0u);
  Report first;
  ASSERT_EQ(DecodeReport(answer, first), WireError::kNone);
  ASSERT_GT(Feed(RequestV2(kId, 2, 0, first.cookie)), 0u);
  // 1400-byte datagrams (1428 IP bytes) every 1.1424 ms: 10 Mbit/s for 2 s,
  // after 30 Mbit/s for its first 300 ms.
  constexpr std::uint64_t kGap = 1'142'400;
  std::uint64_t start = now;
  std::uint64_t sent = 0;
  for (; now < start + 2 * kNanosPerSecond; ++sent) {
    Feed(DataV2(kId, sent, first.cookie));
    now += (now < start + 300'000'000 ? kGap / 3 : kGap) - 1;  // Feed adds one
  }
  struct Case {
    std::size_t request_bytes;
    bool rates;
  };
  std::uint32_t number = 3;
  for (Case c : {Case{kReportRequestBytes, false}, Case{kFinalRequestBytes, true}}) {
    SCOPED_TRACE(c.request_bytes);
    Bytes request(c.request_bytes);
    ASSERT_GT(EncodeReportRequest(ReportRequest{.session_id = kId,
                                                .request_number = number++,
                                                .datagrams_sent = sent,
                                                .ip_bytes_sent = sent * 1428,
                                                .version = kWireVersion2,
                                                .flags = kRequestFinal,
                                                .cookie = first.cookie,
                                                .bytes = c.request_bytes},
                                  request),
              0u);
    std::size_t size = Feed(request);
    ASSERT_GT(size, 0u);
    EXPECT_LE(size, request.size());
    Report report;
    ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
    EXPECT_EQ(report.datagrams_received, sent);
    if (!c.rates) {
      EXPECT_EQ(size, kReportBytes + 10);
      EXPECT_EQ(report.rates.flags, 0);
      continue;
    }
    EXPECT_EQ(size, kReportBytes + 10 + 3 + 10 + 10 + 10 + 6);
    EXPECT_EQ(report.rates.flags, kRatesCounted | kRatesTold);
    EXPECT_NEAR(static_cast<double>(report.rates.sustained_bitps), 10e6, 10e6 * 0.02);
    // The highest second of whole sub-intervals (the first, which the
    // first arrival cuts, is not one): 200 ms at 30 and 800 at 10.
    EXPECT_NEAR(static_cast<double>(report.rates.peak_bitps), 14e6, 14e6 * 0.03);
    // 300 ms at 20 Mbit/s above the sustained rate.
    EXPECT_NEAR(static_cast<double>(report.rates.boost_bytes), 750e3, 750e3 * 0.05);
    EXPECT_NEAR(report.rates.boost_ms, 300, 100);
  }
}

// A plain session (a version-1 tester's) is not counted per sub-interval:
// its answer says so by leaving the rates out.
TEST_F(DatagramTest, APlainSessionHasNoRates) {
  for (std::uint64_t s = 0; s < 3; ++s) Feed(DataBytes(kId, s));
  Bytes request(kFinalRequestBytes);
  ASSERT_GT(EncodeReportRequest(ReportRequest{.session_id = kId,
                                              .request_number = 1,
                                              .datagrams_sent = 3,
                                              .version = kWireVersion2,
                                              .flags = kRequestFinal,
                                              .bytes = kFinalRequestBytes},
                                request),
            0u);
  ASSERT_GT(Feed(request), 0u);
  Report report;
  ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
  EXPECT_EQ(report.flags, kReportSessionKnown);
  EXPECT_EQ(report.rates.flags, 0);
}

// The thread's ceiling on answers about vouched sessions holds back in-run
// answers once it is spent, never a final one.
TEST_F(DatagramTest, TheThreadCeilingHoldsBackInRunAnswersOnly) {
  ASSERT_GT(Feed(RequestV2(kId, 1, 0)), 0u);
  Report first;
  ASSERT_EQ(DecodeReport(answer, first), WireError::kNone);
  ASSERT_GT(Feed(RequestV2(kId, 2, 0, first.cookie)), 0u);
  gate.vouched_answers = TokenBucket{0, now + 1, true};  // spent, as by many sessions' in-run requests
  --now;                                                 // Feed moves the clock on by one: no time to refill
  EXPECT_EQ(Feed(RequestV2(kId, 3, 0)), 0u) << "an in-run answer waits";
  EXPECT_EQ(drops.source_limited, 1u);
  --now;
  EXPECT_GT(Feed(RequestV2(kId, 4, 0, 0, kRequestFinal)), 0u) << "a final one never does";
}

}  // namespace

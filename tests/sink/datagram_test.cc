#include "datagram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::uint64_t kId = 0xfeedface01;

Bytes DataBytes(std::uint64_t id, std::uint64_t sequence, std::size_t size = 1400) {
  Bytes bytes(size);
  EncodeData(DataMessage{id, sequence}, bytes);
  return bytes;
}

Bytes RequestBytes(std::uint64_t id, std::uint32_t number, std::uint64_t sent) {
  Bytes bytes(kReportRequestBytes);
  EncodeReportRequest(ReportRequest{id, number, sent, sent * 1428}, bytes);
  return bytes;
}

struct DatagramTest : ::testing::Test {
  // As a receiving thread sees it: only the head was read.
  std::size_t Feed(const Bytes& whole, bool ipv6 = false, bool to_unicast = true) {
    Datagram datagram;
    datagram.head = std::span<const std::uint8_t>(whole.data(), std::min(whole.size(), kHeadBytes));
    datagram.bytes = whole.size();
    datagram.ipv6 = ipv6;
    datagram.peer = *ParseUdpAddress(ipv6 ? "[2001:db8::1]:5000" : "192.0.2.1:5000");
    datagram.to_unicast = to_unicast;
    answer.assign(kReportRequestBytes, 0);
    std::size_t size = HandleDatagram(table, datagram, ++now, drops, answer);
    answer.resize(size);
    return size;
  }
  std::uint64_t Malformed(WireError error) const { return drops.Malformed[static_cast<std::size_t>(error)]; }
  std::uint64_t AllMalformed() const {
    std::uint64_t sum = 0;
    for (std::uint64_t n : drops.Malformed) sum += n;
    return sum;
  }

  SessionTable table{2, 30 * kNanosPerSecond, 1};
  DropCounts drops;
  Bytes answer;
  std::uint64_t now = 0;
};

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
  EncodeReport(Report{kId, 1, 1, 5, 5, 0, 0, 0, 0, 0, 5}, report);
  Bytes short_data = DataBytes(kId, 0, kDataMinBytes);
  short_data.resize(20);
  Bytes short_request = RequestBytes(kId, 1, 1);
  short_request.pop_back();
  Bytes long_request = RequestBytes(kId, 1, 1);
  long_request.resize(1400, 0);  // a valid request's head, but 1400 bytes long
  const Junk cases[] = {
      {"empty", {}, WireError::kShort},
      {"text", Bytes(400, 'A'), WireError::kMagic},
      {"version 2", Patched(RequestBytes(kId, 1, 1), 4, 2), WireError::kVersion},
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
    std::uint64_t before = Malformed(c.reason);
    EXPECT_EQ(Feed(c.bytes), 0u) << c.name;
    EXPECT_EQ(Malformed(c.reason), before + 1) << c.name;
    EXPECT_EQ(AllMalformed(), ++total) << c.name << ": counted once, under one reason";
  }
  EXPECT_EQ(table.count.load(), 0u);
}

TEST_F(DatagramTest, ARequestToAMulticastOrBroadcastAddressIsNotAnswered) {
  Feed(DataBytes(kId, 0));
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
  ASSERT_EQ(Feed(RequestBytes(3, 1, 2)), kReportBytes);
  Report report;
  ASSERT_EQ(DecodeReport(answer, report), WireError::kNone);
  EXPECT_EQ(report.flags, 0u);
}

}  // namespace

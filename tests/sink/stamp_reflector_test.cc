// The reflector's decisions, without sockets: what is answered, how long
// the answer is, what its fields say, and where the budgets end.
#include "receive/stamp_reflector.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/stamp_packet.h"

namespace {

constexpr std::uint64_t kSecond = 1'000'000'000;

UdpAddress Peer(const char* text) { return *ParseUdpAddress(text, kListenRules); }

std::vector<std::uint8_t> TestPacket(std::uint32_t sequence, std::uint16_t ssid, std::size_t size) {
  std::vector<std::uint8_t> packet(std::max(size, kStampPacketBytes));
  EncodeStampTest(StampTest{.sequence = sequence, .timestamp = 0x1234, .ssid = ssid}, packet);
  packet.resize(size);
  return packet;
}

struct Reflector {
  SourceLimits sources{7};
  VouchedSources vouched;
  StampReflector reflector{&sources, &vouched, 9};
  std::uint8_t out[kStampMostBytes];

  std::size_t Send(const std::vector<std::uint8_t>& packet, const char* peer, std::uint64_t now_ns,
                   bool to_unicast = true) {
    StampPacket in{.head = packet,
                   .bytes = packet.size(),
                   .peer = Peer(peer),
                   .to_unicast = to_unicast,
                   .ttl = 61,
                   .receive_ntp = 0x5000};
    return ReflectStamp(reflector, in, now_ns, 0x6000, out);
  }
};

TEST(StampReflector, AnswersAsLongAsTheTestPacketAndNeverLonger) {
  Reflector r;
  struct Case {
    std::size_t size;
    std::size_t answer;
  } cases[] = {{0, 0}, {43, 0}, {44, 44}, {60, 60}, {kStampMostBytes, kStampMostBytes}};
  std::uint64_t now = kSecond;
  for (const Case& c : cases) {
    EXPECT_EQ(r.Send(TestPacket(1, 0, c.size), "10.0.0.1:5000", now += kSecond), c.answer) << c.size;
  }
  EXPECT_EQ(r.reflector.counts.short_packets, 2u);
}

TEST(StampReflector, FieldsOfTheAnswer) {
  Reflector r;
  ASSERT_EQ(r.Send(TestPacket(77, 4242, 44), "10.0.0.1:5000", kSecond), 44u);
  StampReflected answer;
  ASSERT_EQ(DecodeStampReflected(std::span(r.out, 44), answer), StampError::kNone);
  EXPECT_EQ(answer.sequence, 0u);  // its own count
  EXPECT_EQ(answer.sender_sequence, 77u);
  EXPECT_EQ(answer.ssid, 4242);
  EXPECT_EQ(answer.sender_timestamp, 0x1234u);
  EXPECT_EQ(answer.receive_timestamp, 0x5000u);
  EXPECT_EQ(answer.timestamp, 0x6000u);
  EXPECT_EQ(answer.sender_ttl, 61);
  EXPECT_EQ(answer.sender_error_estimate, kStampHostClockError);
  ASSERT_EQ(r.Send(TestPacket(80, 4242, 44), "10.0.0.1:5000", 2 * kSecond), 44u);
  ASSERT_EQ(DecodeStampReflected(std::span(r.out, 44), answer), StampError::kNone);
  EXPECT_EQ(answer.sequence, 1u);
}

TEST(StampReflector, NothingFromAMulticastOrBroadcastAddress) {
  Reflector r;
  EXPECT_EQ(r.Send(TestPacket(1, 0, 44), "10.0.0.1:5000", kSecond, false), 0u);
  EXPECT_EQ(r.reflector.counts.unanswerable, 1u);
}

std::size_t Flood(Reflector& r, const char* peer, int count, std::uint64_t now_ns) {
  std::size_t answered = 0;
  for (int i = 0; i < count; ++i) answered += r.Send(TestPacket(i, 0, 44), peer, now_ns) > 0;
  return answered;
}

TEST(StampReflector, BudgetPerSourceAndPerVouchedSession) {
  Reflector r;
  EXPECT_EQ(Flood(r, "10.0.0.1:5000", 1000, kSecond), static_cast<std::size_t>(kStampSourceAnswers.burst));
  // Another port of the same address is the same source.
  EXPECT_EQ(Flood(r, "10.0.0.1:5001", 10, kSecond), 0u);
  EXPECT_EQ(Flood(r, "10.0.0.1:5000", 1000, 2 * kSecond),
            static_cast<std::size_t>(kStampSourceAnswers.per_second));
  // A box holding 40 vouched sessions: 40 links at 20 probes a second.
  PublishVouchedSources(r.vouched, {{PrefixOf(Peer("10.0.0.2:1")), 40}});
  std::size_t burst = Flood(r, "10.0.0.2:5000", 10000, kSecond);
  EXPECT_EQ(burst, static_cast<std::size_t>(40 * kStampSessionAnswers.burst));
  std::size_t second = Flood(r, "10.0.0.2:5000", 10000, 2 * kSecond);
  EXPECT_EQ(second, static_cast<std::size_t>(40 * kStampSessionAnswers.per_second));
  EXPECT_GE(second, 40u * 20u);
}

TEST(StampReflector, CeilingInAll) {
  Reflector r;
  std::size_t answered = 0;
  for (int source = 0; source < 200; ++source) {
    std::string peer = "10.1." + std::to_string(source / 250) + "." + std::to_string(source % 250 + 1) + ":9";
    answered += Flood(r, peer.c_str(), 80, kSecond);
  }
  EXPECT_EQ(answered, static_cast<std::size_t>(kStampThreadAnswers.burst));
  EXPECT_GT(r.reflector.counts.thread_limited, 0u);
  // A box holding vouched sessions is still answered: spoofed sources hold none.
  PublishVouchedSources(r.vouched, {{PrefixOf(Peer("10.9.0.1:1")), 2}});
  EXPECT_EQ(Flood(r, "10.9.0.1:5000", 20, kSecond), 20u);
  EXPECT_EQ(Flood(r, "10.9.0.2:5000", 20, kSecond), 0u);
}

TEST(StampReflector, BoundedSenderTable) {
  Reflector r;
  std::uint64_t now = kSecond;
  // Far more senders than it keeps; each new one starts its count at 0.
  for (int port = 1; port <= 20000; ++port) {
    std::string peer = "10.2." + std::to_string(port / 200) + "." + std::to_string(port % 200 + 1) + ":" +
                       std::to_string(port);
    now += kSecond;  // out of every bucket's way
    ASSERT_EQ(r.Send(TestPacket(5, 0, 44), peer.c_str(), now), 44u);
  }
  EXPECT_GE(r.reflector.counts.senders_replaced, 20000u - kStampSenderSets * kStampSenderWays);
}

TEST(StampPacket, NtpTimestamps) {
  timespec t{.tv_sec = 1, .tv_nsec = 500'000'000};
  std::uint64_t ntp = NtpTimestampOf(t);
  EXPECT_EQ(ntp >> 32, 2208988801u);
  EXPECT_EQ(ntp & 0xffffffffu, 0x80000000u);
  timespec later{.tv_sec = 3, .tv_nsec = 250'000'000};
  EXPECT_EQ(NtpDifferenceNs(ntp, NtpTimestampOf(later)), 1'750'000'000);
  EXPECT_EQ(NtpDifferenceNs(NtpTimestampOf(later), ntp), -1'750'000'000);
}

}  // namespace

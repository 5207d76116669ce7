// Feeds packets, arbitrary or test packets, from a handful of sources into
// the STAMP reflector and checks every answer: never longer than its
// packet, its fields those of the packet it answers, each sender's own
// count going up by one per answer, nothing to a packet that is not to a
// unicast address.
//
// Input: a list of steps, each an opcode byte and its operands.
//   op % 4 = 0  raw packet: u16 size, that many bytes; op bit 2: not unicast
//   op % 4 = 1  test packet: u32 sequence, u16 SSID, u16 size; op bits 2..4 the source
//   op % 4 = 2  the clock moves on by u32 ns
//   op % 4 = 3  the source of the next byte holds that many vouched sessions
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "base/stamp_packet.h"
#include "fuzz_input.h"
#include "receive/stamp_reflector.h"

namespace {

using fuzz::Check;
using fuzz::Input;

UdpAddress Source(unsigned n) {
  std::string text = n % 2 == 0 ? "10.0.0." + std::to_string(n + 1) + ":" + std::to_string(1000 + n)
                                : "[2001:db8::" + std::to_string(n + 1) + "]:" + std::to_string(1000 + n);
  return *ParseUdpAddress(text, kListenRules);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SourceLimits sources(1);
  VouchedSources vouched;
  StampReflector reflector(&sources, &vouched, 2);
  std::vector<VouchedCount> holdings;
  std::map<std::tuple<unsigned, std::uint16_t>, std::uint32_t> next_own;
  std::uint64_t now = 1;
  std::uint8_t out[kStampMostBytes];
  Input in{data, size};
  while (!in.Empty()) {
    unsigned op = static_cast<unsigned>(in.Take(1));
    std::vector<std::uint8_t> packet;
    unsigned source = (op >> 2) % 8;
    bool unicast = true;
    switch (op % 4) {
      case 0:
        packet = in.Bytes(in.Take(2) % (kStampMostBytes + 64));
        unicast = (op & 4) == 0;
        source = 0;
        break;
      case 1: {
        StampTest test{.sequence = static_cast<std::uint32_t>(in.Take(4)),
                       .timestamp = now,
                       .ssid = static_cast<std::uint16_t>(in.Take(2))};
        packet.resize(kStampPacketBytes + in.Take(2) % 200);
        EncodeStampTest(test, packet);
        break;
      }
      case 2:
        now += in.Take(4);
        continue;
      case 3: {
        holdings.clear();
        holdings.emplace_back(PrefixOf(Source(source)), static_cast<std::uint32_t>(in.Take(1)));
        PublishVouchedSources(vouched, holdings);
        continue;
      }
    }
    StampPacket in_packet{.head = std::span<const std::uint8_t>(packet).first(
                              packet.size() < kStampMostBytes ? packet.size() : kStampMostBytes),
                          .bytes = packet.size(),
                          .peer = Source(source),
                          .to_unicast = unicast,
                          .ttl = 9,
                          .receive_ntp = now};
    std::size_t answered = ReflectStamp(reflector, in_packet, now, now + 1, out);
    Check(answered <= packet.size() && answered <= kStampMostBytes);
    if (answered == 0) {
      Check(packet.size() < kStampPacketBytes || !unicast ||
            reflector.counts.source_limited + reflector.counts.thread_limited > 0);
      continue;
    }
    Check(unicast && answered >= kStampPacketBytes);
    StampTest test;
    StampReflected answer;
    Check(DecodeStampTest(packet, test) == StampError::kNone);
    Check(DecodeStampReflected(std::span<const std::uint8_t>(out, answered), answer) == StampError::kNone);
    Check(answer.sender_sequence == test.sequence && answer.ssid == test.ssid &&
          answer.sender_timestamp == test.timestamp && answer.receive_timestamp == now &&
          answer.sender_ttl == 9);
    for (std::size_t i = kStampPacketBytes; i < answered; ++i) Check(out[i] == 0);
    // The table is far larger than 8 sources' SSIDs seen here only while
    // the same set keeps them; a count may start over only after a sender
    // was replaced.
    std::uint32_t& expected = next_own[{source, test.ssid}];
    Check(answer.sequence == expected || reflector.counts.senders_replaced > 0);
    expected = answer.sequence + 1;
  }
  return 0;
}

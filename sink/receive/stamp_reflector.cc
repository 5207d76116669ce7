#include "stamp_reflector.h"

#include <algorithm>
#include <cstring>

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

StampSenderKey KeyOf(const UdpAddress& peer, std::uint16_t ssid) {
  StampSenderKey key;
  key.ssid = ssid;
  if (peer.any.sa_family == AF_INET6) {
    std::memcpy(key.address.data(), &peer.v6.sin6_addr, 16);
    key.port = peer.v6.sin6_port;
  } else {
    key.address[10] = key.address[11] = 0xff;
    std::memcpy(key.address.data() + 12, &peer.v4.sin_addr, 4);
    key.port = peer.v4.sin_port;
  }
  return key;
}

std::size_t SetOf(const StampReflector& reflector, const StampSenderKey& key) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, key.address.data(), 8);
  std::memcpy(&low, key.address.data() + 8, 8);
  std::uint64_t hash = Mix(Mix(Mix(high ^ reflector.key) ^ low) ^ (std::uint64_t{key.port} << 16 | key.ssid));
  return hash % reflector.senders.size();
}

StampSender& SenderFor(StampReflector& reflector, const StampSenderKey& key) {
  auto& set = reflector.senders[SetOf(reflector, key)];
  StampSender* quietest = &set[0];
  for (StampSender& sender : set) {
    if (sender.used && sender.key == key) return sender;
    if (!sender.used) {
      quietest = &sender;
    } else if (quietest->used && sender.last_ns < quietest->last_ns) {
      quietest = &sender;
    }
  }
  if (quietest->used) ++reflector.counts.senders_replaced;
  *quietest = StampSender{.key = key, .used = true};
  return *quietest;
}

bool MayAnswer(StampReflector& reflector, const UdpAddress& peer, std::uint64_t now_ns) {
  std::uint32_t vouched = 0;
  if (reflector.vouched != nullptr)
    vouched = VouchedSessionsOf(*LatestVouchedSources(*reflector.vouched), PrefixOf(peer));
  if (reflector.sources != nullptr &&
      !TakeSourceToken(*reflector.sources, peer, now_ns, StampSourceRate(vouched))) {
    ++reflector.counts.source_limited;
    return false;
  }
  bool taken = vouched > 0 ? TakeToken(reflector.vouched_answers, kStampThreadVouchedAnswers, now_ns)
                           : TakeToken(reflector.answers, kStampThreadAnswers, now_ns);
  if (!taken) ++reflector.counts.thread_limited;
  return taken;
}

}  // namespace

StampReflector::StampReflector(SourceLimits* source_limits, VouchedSources* vouched_sources,
                               std::uint64_t hash_key)
    : sources(source_limits), vouched(vouched_sources), key(hash_key), senders(kStampSenderSets) {}

BucketRate StampSourceRate(std::uint32_t vouched_sessions) {
  double sessions = vouched_sessions;
  return BucketRate{std::max(kStampSourceAnswers.per_second, sessions * kStampSessionAnswers.per_second),
                    std::max(kStampSourceAnswers.burst, sessions * kStampSessionAnswers.burst)};
}

std::size_t ReflectStamp(StampReflector& reflector, const StampPacket& packet, std::uint64_t now_ns,
                         std::uint64_t send_ntp, std::span<std::uint8_t> out) {
  StampTest test;
  if (DecodeStampTest(packet.head, test) != StampError::kNone) {
    ++reflector.counts.short_packets;
    return 0;
  }
  if (!packet.to_unicast) {
    ++reflector.counts.unanswerable;
    return 0;
  }
  std::size_t bytes = std::min({packet.bytes, packet.head.size(), out.size()});
  if (bytes < kStampPacketBytes) return 0;
  if (!MayAnswer(reflector, packet.peer, now_ns)) return 0;
  StampSender& sender = SenderFor(reflector, KeyOf(packet.peer, test.ssid));
  sender.last_ns = now_ns;
  StampReflected reflected{.sequence = sender.next_sequence++,
                           .timestamp = send_ntp,
                           .error_estimate = kStampHostClockError,
                           .ssid = test.ssid,
                           .receive_timestamp = packet.receive_ntp,
                           .sender_sequence = test.sequence,
                           .sender_timestamp = test.timestamp,
                           .sender_error_estimate = test.error_estimate,
                           .sender_ttl = packet.ttl};
  EncodeStampReflected(reflected, out);
  // A padded test packet gets an answer as long, its padding zeros.
  std::fill(out.begin() + kStampPacketBytes, out.begin() + static_cast<std::ptrdiff_t>(bytes),
            std::uint8_t{0});
  ++reflector.counts.reflected;
  return bytes;
}

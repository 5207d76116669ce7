// The sink as a STAMP Session-Reflector (RFC 8762, unauthenticated mode),
// stateful: it counts, per sender, the test packets it reflected, in its own
// sequence numbers, so that a sender tells the probes lost on the way out
// from those lost on the way back. Free of sockets, so that tests and the
// fuzzer drive exactly what the reflecting threads run.
//
// An answer is never larger than its test packet, never goes from a
// multicast or broadcast address, and is limited: per source, as the
// measurement's answers are; a source that holds sessions vouched for by
// the cookie (a box behind NAT measuring many links) per such session; and
// in all, per reflecting thread. The senders' state is a bounded table.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/stamp_packet.h"
#include "base/udp_address.h"
#include "source_limit.h"
#include "token_bucket.h"
#include "vouched_sources.h"

// A source with no vouched session: an operator's TWAMP-Light sender at a
// usual 10 or 20 probes a second, with room for a second one.
inline constexpr BucketRate kStampSourceAnswers{40, 80};
// Per vouched session of the source: a tester probes at 20 a second.
inline constexpr BucketRate kStampSessionAnswers{25, 50};
// Each reflecting thread in all, whatever the number of sources: to
// sources without vouched sessions (other STAMP senders, and a flood from
// spoofed addresses, whose answers go to whoever owns them) 10,000 a
// second, 3.5 Mbit/s of answers at most; to sources with them, apart, so
// that such a flood cannot use up the answers of the fleet's own testers,
// 2,500 testers probing at once.
inline constexpr BucketRate kStampThreadAnswers{10000, 2000};
inline constexpr BucketRate kStampThreadVouchedAnswers{50000, 5000};

// Senders known by address, port and SSID: 1024 sets of 4, the quietest
// of a set making way for a new one, which starts its count anew.
inline constexpr std::size_t kStampSenderSets = 1024;
inline constexpr std::size_t kStampSenderWays = 4;

struct StampSenderKey {
  std::array<std::uint8_t, 16> address{};
  std::uint16_t port = 0;
  std::uint16_t ssid = 0;
  bool operator==(const StampSenderKey&) const = default;
};

struct StampSender {
  StampSenderKey key;
  bool used = false;
  std::uint32_t next_sequence = 0;  // the reflector's own
  std::uint64_t last_ns = 0;
};

struct StampCounts {
  std::uint64_t reflected = 0;
  std::uint64_t short_packets = 0;     // shorter than a test packet
  std::uint64_t unanswerable = 0;      // to a multicast, broadcast or unknown address
  std::uint64_t source_limited = 0;    // beyond their source's answers
  std::uint64_t thread_limited = 0;    // beyond the thread's
  std::uint64_t senders_replaced = 0;  // a sender's state given to a new one
};

struct StampReflector {
  StampReflector(SourceLimits* source_limits, VouchedSources* vouched_sources, std::uint64_t hash_key);
  SourceLimits* sources;    // shared by the reflecting threads; null: no limit by source
  VouchedSources* vouched;  // null: no source holds vouched sessions
  std::uint64_t key;        // keys the senders' hash, so that none can pick their set
  std::vector<std::array<StampSender, kStampSenderWays>> senders;
  TokenBucket answers;          // this thread's, in all, to sources without vouched sessions
  TokenBucket vouched_answers;  // and to those with
  StampCounts counts;
};

struct StampPacket {
  std::span<const std::uint8_t> head;  // its first min(bytes, kStampMostBytes) bytes
  std::size_t bytes = 0;               // its whole UDP payload
  UdpAddress peer;
  bool to_unicast = false;
  std::uint8_t ttl = 255;         // TTL or hop limit it arrived with
  std::uint64_t receive_ntp = 0;  // when it arrived, NTP format
};

// The source's budget: per vouched session it holds, at least a lone
// sender's.
BucketRate StampSourceRate(std::uint32_t vouched_sessions);

// Writes the answer to a test packet into out and returns its size (as
// long as the test packet, at most out's); 0 when there is none to send.
// send_ntp is taken as the answer's own timestamp.
std::size_t ReflectStamp(StampReflector& reflector, const StampPacket& packet, std::uint64_t now_ns,
                         std::uint64_t send_ntp, std::span<std::uint8_t> out);

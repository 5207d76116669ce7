// What the sink does with one received datagram: count it, answer it, or
// drop it for a reason. Free of sockets, so that tests and the fuzzer drive
// exactly what the receiving threads run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "base/fleet_key.h"
#include "base/udp_address.h"
#include "base/wire.h"
#include "session_table.h"
#include "source_limit.h"
#include "token_bucket.h"

// The receiving threads read no more of a datagram than this: enough for
// every message, and the kernel copies no padding.
inline constexpr std::size_t kHeadBytes = kMaxRequestBytes;

struct Datagram {
  std::span<const std::uint8_t> head;  // its first min(bytes, kHeadBytes) bytes
  std::size_t bytes = 0;               // its whole UDP payload
  bool ipv6 = false;
  UdpAddress peer;
  bool to_unicast = false;  // sent to one of this host's unicast addresses, which
                            // an answer can come from
};

inline constexpr std::size_t kWireErrorCount = static_cast<std::size_t>(WireError::kField) + 1;

struct DropCounts {
  std::uint64_t malformed[kWireErrorCount] = {};  // by WireError; [kNone] stays 0
  std::uint64_t table_full = 0;                   // data of a new session while its kind had no room
  std::uint64_t unanswerable = 0;                 // requests to a multicast, broadcast or unknown address
  std::uint64_t answers_failed = 0;               // reports the kernel would not send
  std::uint64_t unknown_version1 = 0;             // version-1 requests for a session not counted
  std::uint64_t session_limited = 0;              // requests beyond their session's answers
  std::uint64_t source_limited = 0;               // requests beyond their source's or thread's answers
};

// What one receiving thread brings to every datagram besides the table.
struct Gate {
  CookieMaker* cookies = nullptr;       // this thread's; null: no cookies (nothing vouched for)
  SourceLimits* sources = nullptr;      // shared; null: no limit by source
  TokenBucket answers;                  // this thread's answers about sessions not vouched for
  const FleetKey* fleet_key = nullptr;  // null: no signature is checked
  // Where a session goes once its first final request has been answered:
  // the record. Told whether that request was signed with the fleet's key.
  std::function<void(FinishedSession&&)> finished;
};

// A ceiling on a thread's answers about sessions not vouched for, whatever
// the number of sources: a spoofed flood from countless addresses gets no
// more, and sending them cannot crowd out counting.
inline constexpr BucketRate kThreadAnswers{50000, 5000};

void AddDrops(DropCounts& into, const DropCounts& from);

// Counts the datagram or drops it. For a report request, writes the report
// into answer and returns its size, never more than the datagram's; 0 when
// there is nothing to send.
std::size_t HandleDatagram(SessionTable& table, Gate& gate, const Datagram& datagram, std::uint64_t now_ns,
                           DropCounts& drops, std::span<std::uint8_t> answer);

// How many rows sessions without a valid fleet signature may add to the
// record: a spoofed flood's sessions, and any tester's that does not sign
// (version 1, or no fleet key), can neither be told apart nor turned away,
// so without --require-key they are kept only within a budget, per source
// prefix and in all, each an hour's worth at once and refilling over the
// hour. A session over it is counted, not kept.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>

#include "base/udp_address.h"
#include "receive/token_bucket.h"

// A box measures its links a few times a night; a network behind one /24
// (or a site's /48) holds a few boxes of a few dozen links.
inline constexpr double kUnsignedRowsPerSourceHour = 256;
// What the record takes from outside the fleet in all: an hour of it is
// what the size cap cannot take in the hour it arrives (about 2 MiB of
// SQLite file).
inline constexpr double kUnsignedRowsHour = 4096;
inline constexpr std::size_t kUnsignedSourcesKept = 16384;

// IPv4 /24 or IPv6 /48 (an IPv4-mapped address as IPv4), with its family.
using NetworkPrefix = std::array<std::uint8_t, 7>;
NetworkPrefix NetworkPrefixOf(const UdpAddress& peer);

struct UnsignedBudget {
  std::mutex mutex;
  TokenBucket all;
  std::map<NetworkPrefix, TokenBucket> sources;  // at most kUnsignedSourcesKept
};

// Takes one row from the source's budget and from the budget in all, or
// from neither: false when either is spent.
bool TakeUnsignedRow(UnsignedBudget& budget, const UdpAddress& peer, std::uint64_t now_ns);

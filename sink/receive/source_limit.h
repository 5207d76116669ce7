// How often the sink answers one source: a token bucket per source address
// (an IPv6 /64, which one host may hold whole), in a bounded table shared by
// the receiving threads. A source that floods the sink with requests gets
// few answers and leaves the receiving threads free to count data. Sessions
// vouched for by the sink's cookie are not limited here: their own bucket
// limits them, and a spoofed flood in their sender's name cannot starve them.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include "base/udp_address.h"
#include "token_bucket.h"

// A router behind NAT runs hundreds of testers from one address, each asking
// a few times at its start and up to 8 times at its end.
inline constexpr BucketRate kSourceAnswers{256, 1024};

// 64 shards of 64 sets of 4 sources: a source that stays quiet longest
// makes way for a new one in its set, and a new one starts with a full
// bucket, so spoofed sources cannot be told apart by this table; they are
// what the vouched room is for.
inline constexpr std::size_t kSourceShards = 64;
inline constexpr std::size_t kSourceSetsPerShard = 64;
inline constexpr std::size_t kSourceWays = 4;

struct SourceEntry {
  std::array<std::uint8_t, 16> prefix{};  // the address, IPv6 cut to /64; IPv4 as v4-mapped
  bool used = false;
  TokenBucket bucket;
};

struct SourceShard {
  std::mutex mutex;
  std::array<std::array<SourceEntry, kSourceWays>, kSourceSetsPerShard> sets;
};

struct SourceLimits {
  explicit SourceLimits(std::uint64_t hash_key) : key(hash_key) {}
  const std::uint64_t key;
  std::array<SourceShard, kSourceShards> shards;
};

using SourcePrefix = std::array<std::uint8_t, 16>;

// What a source is known by: its address, an IPv6 one cut to /64, an IPv4
// one v4-mapped.
SourcePrefix PrefixOf(const UdpAddress& peer);

// Takes a token from the source's bucket; false when it has none left.
bool TakeSourceToken(SourceLimits& limits, const UdpAddress& peer, std::uint64_t now_ns,
                     const BucketRate& rate = kSourceAnswers);

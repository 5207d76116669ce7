#include "source_limit.h"

#include <algorithm>
#include <cstring>

SourcePrefix PrefixOf(const UdpAddress& peer) {
  std::array<std::uint8_t, 16> prefix{};
  if (peer.any.sa_family == AF_INET) {
    prefix[10] = prefix[11] = 0xff;
    std::memcpy(prefix.data() + 12, &peer.v4.sin_addr, 4);
    return prefix;
  }
  std::memcpy(prefix.data(), &peer.v6.sin6_addr, 16);
  bool v4_mapped = std::all_of(prefix.begin(), prefix.begin() + 10, [](std::uint8_t b) { return b == 0; }) &&
                   prefix[10] == 0xff && prefix[11] == 0xff;
  if (!v4_mapped) std::fill(prefix.begin() + 8, prefix.end(), std::uint8_t{0});
  return prefix;
}

namespace {

std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

std::uint64_t HashOf(const std::array<std::uint8_t, 16>& prefix, std::uint64_t key) {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  std::memcpy(&high, prefix.data(), 8);
  std::memcpy(&low, prefix.data() + 8, 8);
  return Mix(Mix(high ^ key) ^ low);
}

// The entry of the prefix in its set, or the one that has been quiet
// longest, which the prefix takes over with a full bucket.
SourceEntry& EntryFor(std::array<SourceEntry, kSourceWays>& set, const std::array<std::uint8_t, 16>& prefix) {
  SourceEntry* quietest = &set[0];
  for (SourceEntry& entry : set) {
    if (entry.used && entry.prefix == prefix) return entry;
    if (!entry.used) {
      quietest = &entry;
    } else if (quietest->used && entry.bucket.at_ns < quietest->bucket.at_ns) {
      quietest = &entry;
    }
  }
  *quietest = SourceEntry{prefix, true, TokenBucket{}};
  return *quietest;
}

}  // namespace

bool TakeSourceToken(SourceLimits& limits, const UdpAddress& peer, std::uint64_t now_ns,
                     const BucketRate& rate) {
  std::array<std::uint8_t, 16> prefix = PrefixOf(peer);
  std::uint64_t hash = HashOf(prefix, limits.key);
  SourceShard& shard = limits.shards[hash % kSourceShards];
  std::lock_guard lock(shard.mutex);
  auto& set = shard.sets[(hash / kSourceShards) % kSourceSetsPerShard];
  return TakeToken(EntryFor(set, prefix).bucket, rate, now_ns);
}

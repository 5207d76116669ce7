#include "unsigned_budget.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr BucketRate kPerSource{kUnsignedRowsPerSourceHour / 3600, kUnsignedRowsPerSourceHour};
constexpr BucketRate kInAll{kUnsignedRowsHour / 3600, kUnsignedRowsHour};

// The bucket brought up to now, without taking from it.
void Refill(TokenBucket& bucket, const BucketRate& rate, std::uint64_t now_ns) {
  if (!bucket.started) {
    bucket = TokenBucket{rate.burst, now_ns, true};
  } else if (now_ns > bucket.at_ns) {
    double refill = static_cast<double>(now_ns - bucket.at_ns) * 1e-9 * rate.per_second;
    bucket.tokens = std::min(bucket.tokens + refill, rate.burst);
    bucket.at_ns = now_ns;
  }
}

// Sources whose budget is whole again are as good as new: they make way.
void ForgetWhole(std::map<NetworkPrefix, TokenBucket>& sources, std::uint64_t now_ns) {
  for (auto it = sources.begin(); it != sources.end();) {
    Refill(it->second, kPerSource, now_ns);
    it = it->second.tokens >= kPerSource.burst ? sources.erase(it) : std::next(it);
  }
}

}  // namespace

NetworkPrefix NetworkPrefixOf(const UdpAddress& peer) {
  NetworkPrefix prefix{};
  if (peer.any.sa_family == AF_INET) {
    prefix[0] = 4;
    std::memcpy(prefix.data() + 1, &peer.v4.sin_addr, 3);
    return prefix;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&peer.v6.sin6_addr);
  bool v4_mapped = std::all_of(bytes, bytes + 10, [](std::uint8_t b) { return b == 0; }) &&
                   bytes[10] == 0xff && bytes[11] == 0xff;
  if (v4_mapped) {
    prefix[0] = 4;
    std::memcpy(prefix.data() + 1, bytes + 12, 3);
    return prefix;
  }
  prefix[0] = 6;
  std::memcpy(prefix.data() + 1, bytes, 6);
  return prefix;
}

bool TakeUnsignedRow(UnsignedBudget& budget, const UdpAddress& peer, std::uint64_t now_ns) {
  std::lock_guard lock(budget.mutex);
  // A flood past the budget in all costs one look, and no room in the table.
  Refill(budget.all, kInAll, now_ns);
  if (budget.all.tokens < 1) return false;
  const NetworkPrefix prefix = NetworkPrefixOf(peer);
  auto source = budget.sources.find(prefix);
  if (source == budget.sources.end()) {
    if (budget.sources.size() >= kUnsignedSourcesKept) ForgetWhole(budget.sources, now_ns);
    // Still full: more sources spent part of their budget within the hour
    // than are kept; this one has the budget in all to answer to.
    if (budget.sources.size() < kUnsignedSourcesKept)
      source = budget.sources.emplace(prefix, TokenBucket{}).first;
  }
  if (source != budget.sources.end()) {
    Refill(source->second, kPerSource, now_ns);
    if (source->second.tokens < 1) return false;
    source->second.tokens -= 1;
  }
  budget.all.tokens -= 1;
  return true;
}

// A token bucket: how often something may happen, with a burst allowed.
#pragma once

#include <cstdint>

struct BucketRate {
  double per_second = 0;
  double burst = 0;
};

struct TokenBucket {
  double tokens = 0;
  std::uint64_t at_ns = 0;  // when tokens was last brought up to date
  bool started = false;     // a new bucket starts full
};

// Takes one token when there is one. Clock readings of several threads may
// come slightly out of order; an earlier one adds nothing.
inline bool TakeToken(TokenBucket& bucket, const BucketRate& rate, std::uint64_t now_ns) {
  if (!bucket.started) {
    bucket = TokenBucket{rate.burst, now_ns, true};
  } else if (now_ns > bucket.at_ns) {
    double refill = static_cast<double>(now_ns - bucket.at_ns) * 1e-9 * rate.per_second;
    bucket.tokens = bucket.tokens + refill < rate.burst ? bucket.tokens + refill : rate.burst;
    bucket.at_ns = now_ns;
  }
  if (bucket.tokens < 1) return false;
  bucket.tokens -= 1;
  return true;
}

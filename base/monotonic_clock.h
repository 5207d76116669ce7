// The one clock every program of the project measures time with.
#pragma once

#include <time.h>

#include <cstdint>

inline constexpr std::uint64_t kNanosPerSecond = 1000000000;

// CLOCK_MONOTONIC in nanoseconds: only differences mean anything.
inline std::uint64_t MonotonicNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * kNanosPerSecond + static_cast<std::uint64_t>(now.tv_nsec);
}

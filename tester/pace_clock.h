// The pacing's clock and its sleeps, in nanoseconds.
#pragma once

#include <cstdint>

// Nanoseconds on the monotonic clock, which wall-clock steps cannot move.
using Nanos = int64_t;

inline constexpr Nanos kSecond = 1000000000;
inline constexpr Nanos kMillisecond = 1000000;

Nanos Now();

// Returns early on a signal, so that a stop request is seen at once.
void SleepUntil(Nanos deadline);

// Waits until the socket can take more data; false when `deadline` passes
// first or a signal comes.
bool WaitWritable(int fd, Nanos deadline);

// How much one wake of the pacer may hand the kernel, and how often it wakes.
#pragma once

#include "pace_clock.h"

// Whatever one wake hands the kernel leaves the interface back to back at
// line rate, a segmented send included, so a policer further upstream sees
// it as one burst: its token bucket must hold it. A burst is at most
// kBurstTime at the commitment or kBurstFloorBytes, whichever is more, and
// never less than one datagram.
inline constexpr Nanos kBurstTime = 2 * kMillisecond;
inline constexpr double kBurstFloorBytes = 32 * 1024;

struct PaceTick {
  Nanos tick = 0;            // between two wakes
  double tick_bytes = 0;     // what the commitment asks for in one tick
  long burst_datagrams = 1;  // the most one wake hands the kernel
  double burst_bytes = 0;    // those datagrams as the device counts them
};

// The shortest tick whose wake-up costs no more than the sending of what it
// carries at the commitment, within the shortest and longest tick, and never
// longer than a burst's time. `wire_bytes`: one datagram as the device
// counts it.
PaceTick ChoosePaceTick(double bytes_per_second, double wire_bytes);

// On a link slower than the commitment, where a queue on this host sets the
// pace: a tick that offers a burst a little faster than the link took
// (`link_bytes_per_second`), so that the queue stays full without a wake
// per burst's time at the commitment. Never shorter than the usual tick.
Nanos SlowerLinkTick(const PaceTick& usual, double link_bytes_per_second);

// Whole datagrams of `per_datagram` paced bytes for `owed` bytes, rounded to
// the nearest (a datagram bigger than a burst goes once half of it is owed),
// at most one burst.
long DatagramsFor(double owed, double per_datagram, long burst_datagrams);

// When to wake next, given the deadline the grid of ticks puts it at. A wake
// that owed more than a burst (it woke late) sends the rest in bursts half a
// tick apart, twice the commitment, until it has caught up; unless the
// kernel pushed back, when a queue on this host is full and sets the pace.
Nanos NextWake(Nanos deadline, Nanos now, Nanos tick, bool owed_more_than_a_burst, bool pushed_back);

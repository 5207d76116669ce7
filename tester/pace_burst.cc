#include "pace_burst.h"

#include <algorithm>
#include <cmath>

namespace {

// The tick is chosen from what it costs against what it carries. Its own
// cost is the same whatever it carries: the wake-up, the clock, a look at the
// far end's socket and the call that sends. Measured on the 2-core VM the
// tester is benchmarked on (a hypervisor with shadow page tables, and page
// table isolation): about 30 us after a sleep of up to 1 ms, about 100 us
// after longer ones on a busy host, when every page the tick touches must be
// mapped again; against about 0.3 ns a byte that the kernel spends sending
// with segmentation. A tick carries at least what the kernel spends as much
// on as the wake-up (100 KB when it wakes warm, 330 KB when it wakes cold)
// unless that would be more than a burst.
constexpr Nanos kWarmSleep = kMillisecond;
constexpr double kWarmWakeSeconds = 30e-6;
constexpr double kColdWakeSeconds = 100e-6;
constexpr double kSendSecondsPerByte = 0.3e-9;
constexpr Nanos kShortestTick = kMillisecond / 2;
// Low rates wake at least this often, so that bursts stay short in time.
constexpr Nanos kLongestTick = 30 * kMillisecond;
// How much faster than the link took a slower link's tick offers a burst.
constexpr double kSlowerLinkOffer = 1.25;

double Seconds(Nanos value) { return static_cast<double>(value) / kSecond; }

Nanos ClampTick(double tick, Nanos longest) {
  return static_cast<Nanos>(
      std::clamp(tick, double(kShortestTick), double(std::max(longest, kShortestTick))));
}

}  // namespace

PaceTick ChoosePaceTick(double bytes_per_second, double wire_bytes) {
  PaceTick pace;
  double burst_bytes = std::max(kBurstFloorBytes, bytes_per_second * Seconds(kBurstTime));
  pace.burst_datagrams = std::max(1L, static_cast<long>(std::floor(burst_bytes / wire_bytes)));
  pace.burst_bytes = static_cast<double>(pace.burst_datagrams) * wire_bytes;
  // A tick's bytes fit in a burst of whole datagrams, so that steady ticks
  // are never cut and keep up with the commitment by themselves.
  double burst_seconds = pace.burst_bytes / bytes_per_second;
  double warm = kWarmWakeSeconds / kSendSecondsPerByte / bytes_per_second * kSecond;
  double cold = kColdWakeSeconds / kSendSecondsPerByte / bytes_per_second * kSecond;
  double by_cost = warm <= double(kWarmSleep) ? warm : cold;
  Nanos longest = std::min(kLongestTick, static_cast<Nanos>(burst_seconds * kSecond));
  pace.tick = ClampTick(by_cost, longest);
  pace.tick_bytes = bytes_per_second * Seconds(pace.tick);
  return pace;
}

Nanos SlowerLinkTick(const PaceTick& usual, double link_bytes_per_second) {
  if (!(link_bytes_per_second > 0)) return usual.tick;
  double tick = usual.burst_bytes / (kSlowerLinkOffer * link_bytes_per_second) * kSecond;
  return std::clamp(static_cast<Nanos>(tick), usual.tick, std::max(usual.tick, kLongestTick));
}

long DatagramsFor(double owed, double per_datagram, long burst_datagrams) {
  if (!(owed > 0) || !(per_datagram > 0)) return 0;
  double nearest = std::floor(owed / per_datagram + 0.5);
  return static_cast<long>(std::min(nearest, static_cast<double>(burst_datagrams)));
}

Nanos NextWake(Nanos deadline, Nanos now, Nanos tick, bool owed_more_than_a_burst, bool pushed_back) {
  // Deadlines already missed are not replayed one by one: the target follows
  // the clock, so the next send makes up for them, a burst at a time.
  Nanos soon = now + tick / 2;
  if (deadline <= now) return soon;
  if (owed_more_than_a_burst && !pushed_back) return std::min(deadline, soon);
  return deadline;
}

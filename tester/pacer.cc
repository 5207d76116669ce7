#include "pacer.h"

#include <net/if.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/tester_contract.h"
#include "nic_info.h"

namespace {

using Nanos = int64_t;
constexpr Nanos kSecond = 1000000000;
constexpr Nanos kMillisecond = 1000000;
constexpr Nanos kMinTick = kMillisecond;
constexpr Nanos kMaxTick = 20 * kMillisecond;
// A send error that lasts this long without a single successful send ends
// the run, early enough to end within a second of the cause.
constexpr Nanos kPersistentError = kSecond / 2;
// Counters that see fewer header bytes than estimated (for example a whole
// GSO super-packet counted once on veth) need some room above the estimate;
// beyond it, bytes that never show on the counter are not chased.
constexpr double kEstimateHeadroom = 1.10;
// Segmentation only pays when a tick carries several datagrams.
constexpr double kSegmentationFromDatagramsPerTick = 8;

Nanos Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kSecond + now.tv_nsec;
}

timespec ToTimespec(Nanos value) {
  return timespec{static_cast<time_t>(value / kSecond), static_cast<long>(value % kSecond)};
}

void SleepUntil(Nanos deadline) {
  timespec until = ToTimespec(deadline);
  // An early wake-up (a signal) only makes the loop look at the clock again.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

// Waits until the socket can take more data or `deadline` passes.
bool WaitWritable(int fd, Nanos deadline) {
  Nanos left = deadline - Now();
  if (left <= 0) return false;
  pollfd entry{fd, POLLOUT, 0};
  timespec timeout = ToTimespec(left);
  return ppoll(&entry, 1, &timeout, nullptr) > 0;
}

struct SendTally {
  double handed_bytes = 0;  // estimated counter bytes of every accepted datagram
  Nanos error_since = -1;   // first hard error since the last accepted send
  int last_error = 0;
  bool saw_unreachable = false;
};

bool IsUnreachable(int error) {
  return error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

// Called once the link has shown to be slower than the commitment. A qdisc
// that splits 64 KB super-packets (tbf) drops their tails while its queue is
// nearly full and falls short of its own rate; fed datagram by datagram it
// stays full.
void StopSegmentingForSlowLink(SendSocket& sock) {
  if (sock.segments_per_send > 1) DisableSegmentation(sock);
}

// Sends `count` datagrams, stopping early at backpressure or an error.
void SendBatch(SendSocket& sock, long count, double wire_bytes, Nanos deadline,
               SendTally& tally) {
  int refused = 0;
  while (count > 0) {
    int error = 0;
    long sent = SendDatagrams(sock, count, error);
    if (sent > 0) {
      count -= sent;
      tally.handed_bytes += static_cast<double>(sent) * wire_bytes;
      tally.error_since = -1;
      // A sender that cannot keep up must still look at the clock, or a
      // large deficit would carry it past the end of the run.
      if (count > 0 && Now() >= deadline) return;
      continue;
    }
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      StopSegmentingForSlowLink(sock);
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The send buffer is full of packets waiting in the qdisc: the link is
      // slower than the commitment. Wait for room rather than spin.
      if (WaitWritable(sock.fd, deadline)) continue;
      return;
    }
    // The qdisc dropped the packet: nothing was sent, try again next tick.
    if (error == ENOBUFS) return;
    // A port-unreachable answer from the sink, reported on the next send.
    if (error == ECONNREFUSED && ++refused < 8) continue;
    if ((error == EIO || error == EINVAL) && sock.segments_per_send > 1) {
      // The device path cannot take segmentation offload after all.
      DisableSegmentation(sock);
      continue;
    }
    if (error == ECONNREFUSED) return;
    tally.last_error = error;
    if (IsUnreachable(error)) tally.saw_unreachable = true;
    if (tally.error_since < 0) tally.error_since = Now();
    return;
  }
}

TesterResult PersistentErrorResult(const PacePlan& plan, int error) {
  std::string what = "sending to " + plan.sink + " on interface \"" + plan.nic +
                     "\" kept failing: " + strerror(error);
  // Taking the interface down makes sends fail with a routing error; say
  // what really happened.
  NicLookup now = LookUpNic(plan.nic);
  if (now.code == kUnknownInterface) {
    return Failure(kInterfaceVanished, "interface \"" + plan.nic + "\" disappeared during the test");
  }
  if (now.code == 0 && !(now.info.flags & IFF_UP)) {
    return Failure(kInterfaceDown, "interface \"" + plan.nic + "\" went down during the test");
  }
  if (IsUnreachable(error)) return Failure(kNoRouteToSink, what);
  if (error == ENETDOWN) return Failure(kInterfaceDown, what);
  if (error == ENODEV || error == ENXIO) return Failure(kInterfaceVanished, what);
  return Failure(kSendFailed, what);
}

std::string ByteCount(double bytes) {
  char text[64];
  snprintf(text, sizeof text, "%.0f bytes", bytes);
  return text;
}

// Traffic that stays queued for a neighbour that never answers, or that the
// stack drops before the driver, shows as accepted sends that the counter
// never sees.
TesterResult CheckTrafficLeft(const PacePlan& plan, const SendTally& tally, double counted,
                              double wire_bytes) {
  std::string where = "interface \"" + plan.nic + "\"";
  if (tally.handed_bytes == 0 && counted == 0) {
    if (tally.last_error != 0) {
      return Failure(kSendFailed, "nothing could be sent to " + plan.sink + " on " + where +
                                      ": " + strerror(tally.last_error));
    }
    return Failure(kTrafficDidNotLeave, "nothing was sent on " + where +
                                            ": DURATION is too short for one datagram at RATE");
  }
  bool left_interface =
      counted > 0 && !(tally.handed_bytes >= 4 * wire_bytes && counted * 100 < tally.handed_bytes);
  if (left_interface) return TesterResult{};
  std::string figures = " (the interface counted " + ByteCount(counted) + " for " +
                        ByteCount(tally.handed_bytes) + " sent)";
  if (tally.saw_unreachable) {
    return Failure(kNoRouteToSink, "traffic to " + plan.sink + " did not leave " + where +
                                       ": " + strerror(tally.last_error) +
                                       "; the sink's next hop did not answer neighbour resolution" +
                                       figures);
  }
  return Failure(kTrafficDidNotLeave,
                 "traffic to " + plan.sink + " did not leave " + where +
                     ": the sink's next hop is probably unresolved (no ARP/neighbour answer)" +
                     figures);
}

struct PaceState {
  Nanos start = 0;
  uint64_t first_count = 0;
  uint64_t last_count = 0;  // the latest good reading and when it was taken
  Nanos last_read = 0;
  double wire_bytes = 0;  // estimated counter bytes of one datagram
  SendTally tally;

  double Counted() const { return static_cast<double>(last_count - first_count); }
};

// False when the interface has gone; a failed read keeps the last one.
bool ReadCounter(NicCounter& counter, PaceState& state) {
  Nanos read_at = Now();
  CounterRead read = ReadTxBytes(counter);
  if (read.status == CounterStatus::kVanished) return false;
  if (read.status == CounterStatus::kOk) {
    state.last_count = read.tx_bytes;
    state.last_read = read_at;
  }
  return true;
}

// Sends what the counter lacks at `now` and reads it again.
bool TopUpAndReread(SendSocket& sock, NicCounter& counter, const PacePlan& plan, Nanos now,
                    PaceState& state) {
  double target = plan.rate_bitps / 8 * static_cast<double>(now - state.start) / kSecond;
  long datagrams =
      static_cast<long>(std::floor((target - state.Counted()) / state.wire_bytes + 0.5));
  if (datagrams <= 0) return true;
  SendBatch(sock, datagrams, state.wire_bytes, now + kMaxTick, state.tally);
  return ReadCounter(counter, state);
}

}  // namespace

TesterResult RunPacedSend(SendSocket& sock, NicCounter& counter, const PacePlan& plan) {
  const double bytes_per_second = plan.rate_bitps / 8;
  const double wire_bytes =
      static_cast<double>(sock.payload_bytes + sock.header_bytes + plan.link_header_bytes);
  // Clamped as a double: a tiny rate would overflow the integer.
  const Nanos tick = static_cast<Nanos>(
      std::clamp(4 * wire_bytes / bytes_per_second * kSecond, double(kMinTick), double(kMaxTick)));
  const double tick_bytes = bytes_per_second * static_cast<double>(tick) / kSecond;
  if (tick_bytes >= kSegmentationFromDatagramsPerTick * wire_bytes) {
    EnableSegmentation(sock);
  }
  const Nanos duration = static_cast<Nanos>(std::llround(plan.duration_seconds * kSecond));
  const std::string vanished = "interface \"" + plan.nic + "\" disappeared during the test";

  PaceState state;
  state.start = Now();
  state.wire_bytes = wire_bytes;
  CounterRead first = ReadTxBytes(counter);
  if (first.status == CounterStatus::kVanished) return Failure(kInterfaceVanished, vanished);
  if (first.status != CounterStatus::kOk) {
    return Failure(kSystemError, std::string("cannot read the transmit counter of interface \"") +
                                     plan.nic + "\": " + strerror(first.error));
  }
  state.first_count = state.last_count = first.tx_bytes;
  state.last_read = state.start;
  const Nanos end = state.start + duration;
  SendTally& tally = state.tally;
  Nanos next = state.start;
  for (;;) {
    if (plan.stop_requested && *plan.stop_requested) {
      return Failure(kInterrupted, "interrupted before the end of the test");
    }
    Nanos now = Now();
    if (!ReadCounter(counter, state)) return Failure(kInterfaceVanished, vanished);
    if (now >= end) {
      // Woken well after the end (a busy host): the window has grown, so top
      // the counter up to it once more rather than count the late stretch as
      // silence.
      if (now - end > kMinTick && !TopUpAndReread(sock, counter, plan, now, state)) {
        return Failure(kInterfaceVanished, vanished);
      }
      break;
    }
    if (tally.error_since >= 0 && now - tally.error_since >= kPersistentError) {
      return PersistentErrorResult(plan, tally.last_error);
    }
    // Aim at where the counter must stand at the next deadline, so that it
    // matches the commitment at the end of the run, not one tick behind.
    Nanos horizon = std::min(next + tick, end);
    double target = bytes_per_second * static_cast<double>(horizon - state.start) / kSecond;
    double counted = state.Counted();
    double want = std::min(target - counted, target * kEstimateHeadroom +
                                                 2 * wire_bytes - tally.handed_bytes);
    // The counter lagging while our datagrams wait in a qdisc: the link is
    // the limit (a qdisc drops silently, so send errors alone do not tell).
    if (sock.segments_per_send > 1 && target - counted > 2 * tick_bytes + 65536 &&
        QueuedBytes(sock) > 0) {
      StopSegmentingForSlowLink(sock);
    }
    long datagrams = static_cast<long>(std::floor(want / wire_bytes + 0.5));
    if (datagrams > 0) SendBatch(sock, datagrams, wire_bytes, horizon, tally);

    next += tick;
    if (next <= Now()) next = Now() + tick / 2;
    SleepUntil(std::min(next, end));
  }

  double counted = state.Counted();
  TesterResult result = CheckTrafficLeft(plan, tally, counted, wire_bytes);
  if (result.Code != kRunNormally) return result;
  double elapsed = static_cast<double>(state.last_read - state.start) / kSecond;
  result.Message = tester_contract::kRunNormally;
  result.SendNicBitps = elapsed > 0 ? counted * 8 / elapsed : 0;
  return result;
}

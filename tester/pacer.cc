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
  double HandedBytes = 0;    // estimated counter bytes of every accepted datagram
  Nanos ErrorSince = -1;     // first hard error since the last accepted send
  int LastError = 0;
  bool SawUnreachable = false;
};

bool IsUnreachable(int error) {
  return error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN;
}

// Called once the link has shown to be slower than the commitment. A qdisc
// that splits 64 KB super-packets (tbf) drops their tails while its queue is
// nearly full and falls short of its own rate; fed datagram by datagram it
// stays full.
void StopSegmentingForSlowLink(SendSocket& sock) {
  if (sock.SegmentsPerSend > 1) DisableSegmentation(sock);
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
      tally.HandedBytes += static_cast<double>(sent) * wire_bytes;
      tally.ErrorSince = -1;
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
      if (WaitWritable(sock.Fd, deadline)) continue;
      return;
    }
    // The qdisc dropped the packet: nothing was sent, try again next tick.
    if (error == ENOBUFS) return;
    // A port-unreachable answer from the sink, reported on the next send.
    if (error == ECONNREFUSED && ++refused < 8) continue;
    if ((error == EIO || error == EINVAL) && sock.SegmentsPerSend > 1) {
      // The device path cannot take segmentation offload after all.
      DisableSegmentation(sock);
      continue;
    }
    if (error == ECONNREFUSED) return;
    tally.LastError = error;
    if (IsUnreachable(error)) tally.SawUnreachable = true;
    if (tally.ErrorSince < 0) tally.ErrorSince = Now();
    return;
  }
}

TesterResult PersistentErrorResult(const PacePlan& plan, int error) {
  std::string what = "sending to " + plan.Sink + " on interface \"" + plan.Nic +
                     "\" kept failing: " + strerror(error);
  // Taking the interface down makes sends fail with a routing error; say
  // what really happened.
  NicLookup now = LookUpNic(plan.Nic);
  if (now.Code == kUnknownInterface) {
    return Failure(kInterfaceVanished, "interface \"" + plan.Nic + "\" disappeared during the test");
  }
  if (now.Code == 0 && !(now.Info.Flags & IFF_UP)) {
    return Failure(kInterfaceDown, "interface \"" + plan.Nic + "\" went down during the test");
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
  std::string where = "interface \"" + plan.Nic + "\"";
  if (tally.HandedBytes == 0 && counted == 0) {
    if (tally.LastError != 0) {
      return Failure(kSendFailed, "nothing could be sent to " + plan.Sink + " on " + where +
                                      ": " + strerror(tally.LastError));
    }
    return Failure(kTrafficDidNotLeave, "nothing was sent on " + where +
                                            ": DURATION is too short for one datagram at RATE");
  }
  bool left_interface =
      counted > 0 && !(tally.HandedBytes >= 4 * wire_bytes && counted * 100 < tally.HandedBytes);
  if (left_interface) return TesterResult{};
  std::string figures = " (the interface counted " + ByteCount(counted) + " for " +
                        ByteCount(tally.HandedBytes) + " sent)";
  if (tally.SawUnreachable) {
    return Failure(kNoRouteToSink, "traffic to " + plan.Sink + " did not leave " + where +
                                       ": " + strerror(tally.LastError) +
                                       "; the sink's next hop did not answer neighbour resolution" +
                                       figures);
  }
  return Failure(kTrafficDidNotLeave,
                 "traffic to " + plan.Sink + " did not leave " + where +
                     ": the sink's next hop is probably unresolved (no ARP/neighbour answer)" +
                     figures);
}

struct PaceState {
  Nanos Start = 0;
  uint64_t FirstCount = 0;
  uint64_t LastCount = 0;  // the latest good reading and when it was taken
  Nanos LastRead = 0;
  double WireBytes = 0;    // estimated counter bytes of one datagram
  SendTally Tally;

  double Counted() const { return static_cast<double>(LastCount - FirstCount); }
};

// False when the interface has gone; a failed read keeps the last one.
bool ReadCounter(NicCounter& counter, PaceState& state) {
  Nanos read_at = Now();
  CounterRead read = ReadTxBytes(counter);
  if (read.Status == CounterStatus::kVanished) return false;
  if (read.Status == CounterStatus::kOk) {
    state.LastCount = read.TxBytes;
    state.LastRead = read_at;
  }
  return true;
}

// Sends what the counter lacks at `now` and reads it again.
bool TopUpAndReread(SendSocket& sock, NicCounter& counter, const PacePlan& plan, Nanos now,
                    PaceState& state) {
  double target = plan.RateBitps / 8 * static_cast<double>(now - state.Start) / kSecond;
  long datagrams =
      static_cast<long>(std::floor((target - state.Counted()) / state.WireBytes + 0.5));
  if (datagrams <= 0) return true;
  SendBatch(sock, datagrams, state.WireBytes, now + kMaxTick, state.Tally);
  return ReadCounter(counter, state);
}

}  // namespace

TesterResult RunPacedSend(SendSocket& sock, NicCounter& counter, const PacePlan& plan) {
  const double bytes_per_second = plan.RateBitps / 8;
  const double wire_bytes =
      static_cast<double>(sock.PayloadBytes + sock.HeaderBytes + plan.LinkHeaderBytes);
  // Clamped as a double: a tiny rate would overflow the integer.
  const Nanos tick = static_cast<Nanos>(
      std::clamp(4 * wire_bytes / bytes_per_second * kSecond, double(kMinTick), double(kMaxTick)));
  const double tick_bytes = bytes_per_second * static_cast<double>(tick) / kSecond;
  if (tick_bytes >= kSegmentationFromDatagramsPerTick * wire_bytes) {
    EnableSegmentation(sock);
  }
  const Nanos duration = static_cast<Nanos>(std::llround(plan.DurationSeconds * kSecond));
  const std::string vanished = "interface \"" + plan.Nic + "\" disappeared during the test";

  PaceState state;
  state.Start = Now();
  state.WireBytes = wire_bytes;
  CounterRead first = ReadTxBytes(counter);
  if (first.Status == CounterStatus::kVanished) return Failure(kInterfaceVanished, vanished);
  if (first.Status != CounterStatus::kOk) {
    return Failure(kSystemError, std::string("cannot read the transmit counter of interface \"") +
                                     plan.Nic + "\": " + strerror(first.Error));
  }
  state.FirstCount = state.LastCount = first.TxBytes;
  state.LastRead = state.Start;
  const Nanos end = state.Start + duration;
  SendTally& tally = state.Tally;
  Nanos next = state.Start;
  for (;;) {
    if (plan.StopRequested && *plan.StopRequested) {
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
    if (tally.ErrorSince >= 0 && now - tally.ErrorSince >= kPersistentError) {
      return PersistentErrorResult(plan, tally.LastError);
    }
    // Aim at where the counter must stand at the next deadline, so that it
    // matches the commitment at the end of the run, not one tick behind.
    Nanos horizon = std::min(next + tick, end);
    double target = bytes_per_second * static_cast<double>(horizon - state.Start) / kSecond;
    double counted = state.Counted();
    double want = std::min(target - counted, target * kEstimateHeadroom +
                                                 2 * wire_bytes - tally.HandedBytes);
    // The counter lagging while our datagrams wait in a qdisc: the link is
    // the limit (a qdisc drops silently, so send errors alone do not tell).
    if (sock.SegmentsPerSend > 1 && target - counted > 2 * tick_bytes + 65536 &&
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
  double elapsed = static_cast<double>(state.LastRead - state.Start) / kSecond;
  result.Message = tester_contract::kRunNormally;
  result.SendNicBitps = elapsed > 0 ? counted * 8 / elapsed : 0;
  return result;
}

#include "pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/tester_contract.h"
#include "pace_clock.h"
#include "pace_verdict.h"
#include "send_batch.h"

namespace {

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

// Everything one run's pacing knows. The first block is fixed once the run
// starts; the rest moves with every tick.
struct PaceState {
  double bytes_per_second = 0;
  double wire_bytes = 0;  // estimated counter bytes of one datagram
  Nanos tick = 0;
  double tick_bytes = 0;  // what the commitment asks for in one tick
  Nanos duration = 0;
  Nanos start = 0;
  Nanos end = 0;

  // Once a sink answers, the IP bytes sent follow the commitment instead of
  // the counter: the sink counts IP bytes, the counter whole frames.
  bool pace_ip_bytes = false;
  double ip_bytes = 0;  // of one datagram

  Nanos next = 0;  // the next tick's deadline
  uint64_t first_count = 0;
  uint64_t last_count = 0;  // the latest good reading and when it was taken
  Nanos last_read = 0;
  SendTally tally;
};

PaceState PlanPace(const SendSocket& sock, const PacePlan& plan) {
  PaceState state;
  state.bytes_per_second = plan.rate_bitps / 8;
  state.wire_bytes = static_cast<double>(sock.payload_bytes + sock.header_bytes + plan.link_header_bytes);
  // A tick carries a few datagrams. Clamped as a double: a tiny rate would
  // overflow the integer.
  double tick = 4 * state.wire_bytes / state.bytes_per_second * kSecond;
  state.tick = static_cast<Nanos>(std::clamp(tick, double(kMinTick), double(kMaxTick)));
  state.tick_bytes = state.bytes_per_second * static_cast<double>(state.tick) / kSecond;
  state.duration = static_cast<Nanos>(std::llround(plan.duration_seconds * kSecond));
  state.ip_bytes = static_cast<double>(IpBytesPerDatagram(sock));
  return state;
}

bool SegmentationPays(const PaceState& state) {
  return state.tick_bytes >= kSegmentationFromDatagramsPerTick * state.wire_bytes;
}

double CountedBytes(const PaceState& state) {
  return static_cast<double>(state.last_count - state.first_count);
}

// Where the counter must stand at `when` to keep the commitment.
double TargetBytes(const PaceState& state, Nanos when) {
  return state.bytes_per_second * static_cast<double>(when - state.start) / kSecond;
}

// The bytes the pacing follows: the counter's, or once a sink has answered,
// the IP bytes handed to the kernel; and what one datagram adds to them.
double PacedBytes(const SendSocket& sock, const PaceState& state) {
  return state.pace_ip_bytes ? static_cast<double>(sock.ip_bytes_sent) : CountedBytes(state);
}

double PacedBytesPerDatagram(const PaceState& state) {
  return state.pace_ip_bytes ? state.ip_bytes : state.wire_bytes;
}

long DatagramsFor(double bytes, const PaceState& state) {
  return static_cast<long>(std::floor(bytes / PacedBytesPerDatagram(state) + 0.5));
}

bool StopWasRequested(const PacePlan& plan) { return plan.stop_requested && *plan.stop_requested; }

bool ErrorHasPersisted(const SendTally& tally, Nanos now) {
  return tally.error_since >= 0 && now - tally.error_since >= kPersistentError;
}

// Starts the clock of the run at the counter's first reading.
std::optional<TesterResult> StartAtFirstReading(NicCounter& counter, const PacePlan& plan, PaceState& state) {
  state.start = Now();
  CounterRead first = ReadTxBytes(counter);
  if (first.status == CounterStatus::kVanished) return VanishedFailure(plan.nic);
  if (first.status != CounterStatus::kOk) {
    return Failure(kSystemError, std::string("cannot read the transmit counter of interface \"") + plan.nic +
                                     "\": " + strerror(first.error));
  }
  state.first_count = state.last_count = first.tx_bytes;
  state.last_read = state.start;
  state.end = state.start + state.duration;
  state.next = state.start;
  return std::nullopt;
}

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

// The counter lagging while our datagrams wait in a qdisc: the link is the
// limit (a qdisc drops silently, so send errors alone do not tell).
bool LinkLagsWhileQueued(const SendSocket& sock, const PaceState& state, double lag) {
  return sock.segments_per_send > 1 && lag > 2 * state.tick_bytes + 65536 && QueuedBytes(sock) > 0;
}

// Aims at the IP bytes the commitment asks for by the next deadline; a link
// slower than that pushes back through the socket's buffer.
void SendIpBytesTowardNextDeadline(SendSocket& sock, PaceState& state) {
  Nanos horizon = std::min(state.next + state.tick, state.end);
  long datagrams = DatagramsFor(TargetBytes(state, horizon) - PacedBytes(sock, state), state);
  if (datagrams > 0) SendBatch(sock, datagrams, state.wire_bytes, horizon, state.tally);
}

// Aims at where the counter must stand at the next deadline, so that it
// matches the commitment at the end of the run, not one tick behind.
void SendTowardNextDeadline(SendSocket& sock, PaceState& state) {
  if (state.pace_ip_bytes) return SendIpBytesTowardNextDeadline(sock, state);
  Nanos horizon = std::min(state.next + state.tick, state.end);
  double target = TargetBytes(state, horizon);
  double counted = CountedBytes(state);
  double want = std::min(target - counted,
                         target * kEstimateHeadroom + 2 * state.wire_bytes - state.tally.handed_bytes);
  if (LinkLagsWhileQueued(sock, state, target - counted)) StopSegmentingForSlowLink(sock);
  long datagrams = DatagramsFor(want, state);
  if (datagrams > 0) SendBatch(sock, datagrams, state.wire_bytes, horizon, state.tally);
}

void SleepUntilNextTick(PaceState& state) {
  state.next += state.tick;
  // Deadlines already missed are not replayed one by one: the target follows
  // the clock, so the next send makes up for them.
  if (state.next <= Now()) state.next = Now() + state.tick / 2;
  SleepUntil(std::min(state.next, state.end));
}

// Woken well after the end (a busy host): the window has grown, so top the
// counter up to it once more rather than count the late stretch as silence.
// False when the interface has gone.
bool CatchUpLateWake(SendSocket& sock, NicCounter& counter, Nanos now, PaceState& state) {
  if (now - state.end <= kMinTick) return true;
  long datagrams = DatagramsFor(TargetBytes(state, now) - PacedBytes(sock, state), state);
  if (datagrams <= 0) return true;
  SendBatch(sock, datagrams, state.wire_bytes, now + kMaxTick, state.tally);
  return ReadCounter(counter, state);
}

// Keeps the far end in step: answers read, the sink asked again while it
// has not answered or not registered the session; its first answer
// switches the pacing to IP bytes.
void TendFarEnd(SendSocket& sock, const PacePlan& plan, Nanos now, PaceState& state) {
  if (plan.far_end == nullptr) return;
  ReadAnswers(sock, *plan.far_end);
  KeepAsking(sock, *plan.far_end, now);
  state.pace_ip_bytes = plan.far_end->heard;
}

TesterResult MeasuredResult(SendSocket& sock, const PacePlan& plan, const PaceState& state) {
  double counted = CountedBytes(state);
  if (std::optional<TesterResult> failure =
          TrafficDidNotLeave(plan, state.tally, counted, state.wire_bytes)) {
    return *failure;
  }
  double elapsed = static_cast<double>(state.last_read - state.start) / kSecond;
  double interface_bitps = elapsed > 0 ? counted * 8 / elapsed : 0;
  double send_seconds = static_cast<double>(Now() - state.start) / kSecond;
  return FarEndVerdict(plan, interface_bitps, send_seconds, sock);
}

}  // namespace

TesterResult RunPacedSend(SendSocket& sock, NicCounter& counter, const PacePlan& plan) {
  PaceState state = PlanPace(sock, plan);
  if (SegmentationPays(state)) EnableSegmentation(sock);
  if (std::optional<TesterResult> failure = StartAtFirstReading(counter, plan, state)) {
    return *failure;
  }
  for (;;) {
    if (StopWasRequested(plan)) {
      return Failure(kInterrupted, "interrupted before the end of the test");
    }
    Nanos now = Now();
    if (!ReadCounter(counter, state)) return VanishedFailure(plan.nic);
    if (now >= state.end) {
      if (!CatchUpLateWake(sock, counter, now, state)) return VanishedFailure(plan.nic);
      return MeasuredResult(sock, plan, state);
    }
    if (ErrorHasPersisted(state.tally, now)) {
      return PersistentSendFailure(plan, state.tally.last_error);
    }
    TendFarEnd(sock, plan, now, state);
    SendTowardNextDeadline(sock, state);
    SleepUntilNextTick(state);
  }
}

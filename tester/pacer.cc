#include "pacer.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/error_text.h"
#include "base/tester_contract.h"
#include "pace_burst.h"
#include "pace_clock.h"
#include "pace_verdict.h"
#include "send_batch.h"

namespace {

// What a late wake at the end may be before it is topped up.
constexpr Nanos kLateAtEnd = kMillisecond;
// How often pacing on the counter reads it once the first readings have
// shown how it counts (between readings it follows an estimate), and how
// often the pace is looked over in general.
constexpr Nanos kReviewInterval = 250 * kMillisecond;
// A send error that lasts this long without a single successful send ends
// the run, early enough to end within a second of the cause.
constexpr Nanos kPersistentError = kSecond / 2;
// Counters that see fewer header bytes than estimated (for example a whole
// GSO super-packet counted once on veth) need some room above the estimate;
// beyond it, bytes that never show on the counter are not chased.
constexpr double kEstimateHeadroom = 1.10;
// Segmentation only pays when a tick carries several datagrams.
constexpr double kSegmentationFromDatagramsPerTick = 8;
// Following what arrives: 1.5 points less of what was sent arrived than
// the link delivers at best (it carries less than the pace); all of that,
// within the sink's clock; the step up, and how far below what arrives
// the pace comes down; the least pace, of the commitment.
constexpr double kOverdriveShortfall = 0.015;  // below the share the link delivers at best
constexpr double kAllArrivedShortfall = 0.005;
constexpr double kCutHelped = 0.005;  // what a cut that mended overdrive raises the share by, at least
constexpr double kPaceStep = 0.01;
constexpr double kDrainShare = 0.02;
constexpr double kLeastPaceShare = 0.01;
// Once overdrive has shown, a queue on the way that grows by more than this
// share of a reading's time (3 ms over 300 ms) means the pace is above what
// the link takes again: it comes down before the queue overflows, rather
// than after a tail of it was dropped.
constexpr double kQueueGrowthShare = 0.01;

// Everything one run's pacing knows. The first block is fixed once the run
// starts; the rest moves with every tick.
struct PaceState {
  double bytes_per_second = 0;  // the pace: the commitment, or what the link carries
  double committed_bytes_per_second = 0;
  // Where the pace last changed: the paced bytes owed then, and when.
  double owed_at_change = 0;
  Nanos changed_at = 0;
  std::uint32_t arrival_readings = 0;  // the far end's rates taken into the pace
  // What share of what is sent the link delivers at best: below 1 when it
  // loses some of its own, which no lower pace mends. A cut of the pace is
  // judged at the next reading: one that did not raise the share was for
  // the link's own loss, and is undone.
  double own_share = 1;
  bool cut_to_judge = false;
  double share_at_cut = 0;
  double pace_before_cut = 0;
  bool overdrive_seen = false;  // a cut raised the share: the link carries less than the commitment
  double wire_bytes = 0;        // estimated counter bytes of one datagram
  Nanos duration = 0;
  Nanos start = 0;
  Nanos end = 0;

  // Chosen from the commitment; on a link that shows to be slower, the tick
  // follows what the link takes.
  PaceTick pace;
  Nanos tick = 0;
  bool link_slower = false;

  // Once a sink answers, the IP bytes sent follow the commitment instead of
  // the counter: the sink counts IP bytes, the counter whole frames.
  bool pace_ip_bytes = false;
  double ip_bytes = 0;  // of one datagram

  Nanos next = 0;  // the next tick's deadline
  uint64_t first_count = 0;
  uint64_t last_count = 0;  // the latest good reading and when it was taken
  Nanos last_read = 0;
  // Between readings the counter is estimated from the bytes handed out
  // since the last one, at the rate the counter rose for them before.
  double handed_at_read = 0;
  double counted_per_handed = 1;

  // The review: when it is due, and how far the paced bytes lagged behind
  // the commitment at the one before, and where they stood then.
  // The fill part: from here to the end at the commitment, whatever arrives.
  Nanos fill_from = 0;
  bool filling = false;

  Nanos next_review = 0;
  Nanos review_interval = 0;
  double lag_at_review = 0;
  double paced_at_review = 0;
  Nanos last_review = 0;
  SendTally tally;
};

// Once the link shows to be slower than the commitment, what the tester
// hands the kernel waits in the queue in front of the link, and the
// kernel's push-back sets the pace; bursts keep their bound all the same,
// since a queue that empties (the link was only slow for a while) hands
// them on at line rate. A tbf splits super-packets and drops their tails
// while its queue is nearly full, so sends go datagram by datagram.
void PaceForSlowerLink(SendSocket& sock, PaceState& state) {
  state.link_slower = true;
  StopSegmentingForSlowLink(sock);
}

PaceState PlanPace(const SendSocket& sock, const PacePlan& plan) {
  PaceState state;
  state.bytes_per_second = plan.rate_bitps / 8;
  state.committed_bytes_per_second = state.bytes_per_second;
  state.wire_bytes = static_cast<double>(sock.payload_bytes + sock.header_bytes + plan.link_header_bytes);
  state.pace = ChoosePaceTick(state.bytes_per_second, state.wire_bytes);
  state.tick = state.pace.tick;
  state.duration = static_cast<Nanos>(std::llround(plan.duration_seconds * kSecond));
  state.ip_bytes = static_cast<double>(IpBytesPerDatagram(sock));
  return state;
}

bool SegmentationPays(const PaceState& state) {
  return state.pace.tick_bytes >= kSegmentationFromDatagramsPerTick * state.wire_bytes;
}

double CountedBytes(const PaceState& state) {
  return static_cast<double>(state.last_count - state.first_count);
}

// The counter as it stands now, by estimate since the last reading.
double EstimatedCount(const PaceState& state) {
  return CountedBytes(state) + state.counted_per_handed * (state.tally.handed_bytes - state.handed_at_read);
}

// Where the counter must stand at `when` to keep the pace.
double TargetBytes(const PaceState& state, Nanos when) {
  return state.owed_at_change +
         state.bytes_per_second * static_cast<double>(when - state.changed_at) / kSecond;
}

// The bytes the pacing follows: the counter's, or once a sink has answered,
// the IP bytes handed to the kernel; and what one datagram adds to them.
double PacedBytes(const SendSocket& sock, const PaceState& state) {
  return state.pace_ip_bytes ? static_cast<double>(sock.ip_bytes_sent) : EstimatedCount(state);
}

// A counter that has not risen for what was handed out (an unresolved next
// hop) still counts a datagram as most of its estimate.
double PacedBytesPerDatagram(const PaceState& state) {
  return state.pace_ip_bytes ? state.ip_bytes
                             : state.wire_bytes * std::max(state.counted_per_handed, 1 / kEstimateHeadroom);
}

long DatagramsToSend(double bytes, const PaceState& state) {
  return DatagramsFor(bytes, PacedBytesPerDatagram(state), state.pace.burst_datagrams);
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
    return FailedRun(kSystemError, "cannot read the transmit counter of interface \"" + plan.nic +
                                       "\": " + ErrorText(first.error));
  }
  state.first_count = state.last_count = first.tx_bytes;
  state.last_read = state.start;
  state.end = state.start + state.duration;
  state.fill_from = plan.fill_seconds > 0
                        ? state.end - static_cast<Nanos>(std::llround(plan.fill_seconds * kSecond))
                        : state.end;
  state.next = state.start;
  state.changed_at = state.start;
  // Read again soon, then ever less often, as the estimate proves itself.
  state.review_interval = state.tick;
  state.next_review = state.start + state.review_interval;
  state.last_review = state.start;
  return std::nullopt;
}

// False when the interface has gone; a failed read keeps the last one. A
// reading also tells how the counter rose for what was handed out since the
// one before.
bool ReadCounter(NicCounter& counter, PaceState& state) {
  Nanos read_at = Now();
  CounterRead read = ReadTxBytes(counter);
  if (read.status == CounterStatus::kVanished) return false;
  if (read.status != CounterStatus::kOk) return true;
  double handed = state.tally.handed_bytes - state.handed_at_read;
  if (handed >= 4 * state.wire_bytes) {
    double counted = static_cast<double>(read.tx_bytes - state.last_count);
    state.counted_per_handed = std::clamp(counted / handed, 0.0, 2.0);
  }
  state.last_count = read.tx_bytes;
  state.last_read = read_at;
  state.handed_at_read = state.tally.handed_bytes;
  return true;
}

// The link is slower than the commitment when, over a whole review, what it
// took fell further behind while our datagrams waited in a queue in front
// of it (a qdisc drops silently, so send errors alone do not tell). A late
// wake on a busy host falls behind too, but catches up by the next review.
bool LinkFellBehind(const SendSocket& sock, const PaceState& state, double lag) {
  return lag > 2 * state.pace.tick_bytes + 65536 && lag > state.lag_at_review && QueuedBytes(sock) > 0;
}

// Looks the pace over, not every tick but every review interval: reads the
// counter when pacing on it (pacing on IP bytes needs no reading), and tells
// whether the link is slower than the commitment. False when the interface
// has gone.
bool Review(SendSocket& sock, NicCounter& counter, Nanos now, PaceState& state) {
  if (!state.pace_ip_bytes && !ReadCounter(counter, state)) return false;
  double paced = state.pace_ip_bytes ? static_cast<double>(sock.ip_bytes_sent) : CountedBytes(state);
  double lag = TargetBytes(state, now) - paced;
  if (!state.link_slower && LinkFellBehind(sock, state, lag)) PaceForSlowerLink(sock, state);
  if (state.link_slower && now > state.last_review) {
    double took_per_second =
        (paced - state.paced_at_review) * kSecond / static_cast<double>(now - state.last_review);
    state.tick = SlowerLinkTick(state.pace, took_per_second);
  }
  state.lag_at_review = lag;
  state.paced_at_review = paced;
  state.last_review = now;
  state.review_interval = std::min(2 * state.review_interval, kReviewInterval);
  state.next_review = now + state.review_interval;
  return true;
}

// What one wake came to: whether it owed more than a burst, and whether the
// kernel pushed back.
struct WakeSends {
  bool owed_more = false;
  bool pushed_back = false;
};

// Aims at what the commitment asks for by the next deadline, counted in the
// paced bytes, at most a burst; a link slower than that pushes back through
// the socket's buffer. Unless a sink counts IP bytes, sends are capped
// somewhat above the frames handed out, so that bytes the counter never sees
// are not chased.
WakeSends SendTowardNextDeadline(SendSocket& sock, PaceState& state) {
  Nanos horizon = std::min(state.next + state.tick, state.end);
  double target = TargetBytes(state, horizon);
  double want = target - PacedBytes(sock, state);
  if (!state.pace_ip_bytes) {
    want = std::min(want, target * kEstimateHeadroom + 2 * state.wire_bytes - state.tally.handed_bytes);
  }
  WakeSends sends;
  long datagrams = DatagramsToSend(want, state);
  sends.owed_more = std::floor(want / PacedBytesPerDatagram(state) + 0.5) > static_cast<double>(datagrams);
  if (datagrams > 0) sends.pushed_back = SendBatch(sock, datagrams, state.wire_bytes, horizon, state.tally);
  return sends;
}

void SleepUntilNextTick(PaceState& state, const WakeSends& sends) {
  Nanos now = Now();
  state.next = NextWake(state.next + state.tick, now, state.tick, sends.owed_more, sends.pushed_back);
  if (state.next > now) SleepUntil(std::min(state.next, state.end));
}

// Woken well after the end (a busy host): the window has grown, so top the
// paced bytes up to it once more rather than count the late stretch as
// silence, one burst at the most. A slower link has its queue full anyway.
// False when nothing was sent.
bool CatchUpLateWake(SendSocket& sock, Nanos now, PaceState& state) {
  if (now - state.end <= kLateAtEnd || state.link_slower) return false;
  long datagrams = DatagramsToSend(TargetBytes(state, now) - PacedBytes(sock, state), state);
  if (datagrams <= 0) return false;
  SendBatch(sock, datagrams, state.wire_bytes, now + state.tick, state.tally);
  return true;
}

// Overdrive is not loss: when less arrives than the pace offers, the link
// carries less than the commitment, and holding its queue full only has
// its tail dropped. The pace comes down to what arrives, and goes back up
// a step at a time while all of it arrives (a load adjustment after
// TR-471's), never above the commitment. Between the two it holds.
void FollowArrivals(const SendSocket& sock, const FarEnd& far, Nanos now, PaceState& state) {
  if (!state.pace_ip_bytes || !far.arrival_bitps || !far.delivered_share ||
      far.arrival_readings == state.arrival_readings)
    return;
  state.arrival_readings = far.arrival_readings;
  double arriving = *far.arrival_bitps / 8;
  double share = *far.delivered_share;
  double pace = state.bytes_per_second;
  // A little below what arrives, so that the queue it filled drains.
  double drained = std::max(arriving * (1 - kDrainShare), kLeastPaceShare * state.committed_bytes_per_second);
  bool queue_grew = state.overdrive_seen && far.queue_growth && *far.queue_growth > kQueueGrowthShare;
  if (state.cut_to_judge) {
    state.cut_to_judge = false;
    if (share < state.share_at_cut + kCutHelped) {
      state.own_share = state.share_at_cut;
      pace = state.pace_before_cut;
    } else {
      state.overdrive_seen = true;
    }
  } else if (share < state.own_share - kOverdriveShortfall) {
    state.cut_to_judge = true;
    state.share_at_cut = share;
    state.pace_before_cut = pace;
    pace = drained;
  } else if (queue_grew) {
    pace = std::min(pace, drained);
  } else if (share >= state.own_share - kAllArrivedShortfall) {
    pace = std::min(state.committed_bytes_per_second, pace * (1 + kPaceStep));
  }
  if (pace == state.bytes_per_second) return;
  // What was owed and not sent (the link pushed back) is not owed any more.
  state.owed_at_change = std::min(TargetBytes(state, now), PacedBytes(sock, state));
  state.changed_at = now;
  state.bytes_per_second = pace;
}

// Keeps the far end in step: answers read, the sink asked again while it
// has not answered or not registered the session, and in-run; its first
// answer switches the pacing to IP bytes, and its in-run answers say what
// the link carries.
void TendFarEnd(SendSocket& sock, const PacePlan& plan, Nanos now, PaceState& state) {
  if (plan.far_end == nullptr) return;
  ReadAnswers(sock, *plan.far_end);
  KeepAsking(sock, *plan.far_end, now);
  state.pace_ip_bytes = plan.far_end->heard;
  if (!state.filling) FollowArrivals(sock, *plan.far_end, now, state);
}

// The fill part: the commitment, as a bulk upload would send, never above
// it, so that the bottleneck's queue fills and the probes see it full.
void StartFillPart(SendSocket& sock, const PacePlan& plan, Nanos now, PaceState& state) {
  state.filling = true;
  if (plan.far_end != nullptr) StartFill(sock, *plan.far_end);
  if (state.bytes_per_second == state.committed_bytes_per_second) return;
  state.owed_at_change = std::min(TargetBytes(state, now), PacedBytes(sock, state));
  state.changed_at = now;
  state.bytes_per_second = state.committed_bytes_per_second;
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

// The end of the run: the counter read (the interface's figure), topped up
// first when the wake came late.
TesterResult FinishRun(SendSocket& sock, NicCounter& counter, const PacePlan& plan, Nanos now,
                       PaceState& state) {
  if (!ReadCounter(counter, state)) return VanishedFailure(plan.nic);
  if (CatchUpLateWake(sock, now, state) && !ReadCounter(counter, state)) return VanishedFailure(plan.nic);
  return MeasuredResult(sock, plan, state);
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
      return FailedRun(kInterrupted, "interrupted before the end of the test");
    }
    Nanos now = Now();
    if (now >= state.end) return FinishRun(sock, counter, plan, now, state);
    if (now >= state.next_review && !Review(sock, counter, now, state)) return VanishedFailure(plan.nic);
    if (ErrorHasPersisted(state.tally, now)) {
      return PersistentSendFailure(plan, state.tally.last_error);
    }
    if (!state.filling && now >= state.fill_from) StartFillPart(sock, plan, now, state);
    TendFarEnd(sock, plan, now, state);
    WakeSends sends = SendTowardNextDeadline(sock, state);
    SleepUntilNextTick(state, sends);
  }
}

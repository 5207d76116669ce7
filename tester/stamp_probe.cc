#include "stamp_probe.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "base/error_text.h"
#include "base/stamp_packet.h"
#include "tester_result.h"

namespace {

constexpr Nanos kLeastIdle = kSecond;
constexpr Nanos kMostFill = 2 * kSecond;

Failure Fail(ProbeSession& session, int code, std::string text) {
  if (session.fd >= 0) close(session.fd);
  session.fd = -1;
  return Failure{std::move(text), code};
}

std::uint32_t Microseconds(Nanos ns) {
  return static_cast<std::uint32_t>(std::clamp<Nanos>((ns + 500) / 1000, 0, kNoRoundTrip - 1));
}

// The kernel's time of arrival, else now.
std::uint64_t ArrivalNtp(msghdr& header) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      return NtpTimestampOf(at);
    }
  }
  return NtpNow();
}

void SendProbe(ProbeSession& session, std::uint32_t index) {
  std::uint8_t packet[kStampPacketBytes];
  ProbeSample sample{.sent_at = Now(), .sent_ntp = NtpNow()};
  StampTest test{
      .sequence = session.first_sequence + index, .timestamp = sample.sent_ntp, .ssid = session.ssid};
  EncodeStampTest(test, packet);
  {
    std::lock_guard lock(session.mutex);
    session.samples.push_back(sample);
  }
  // A probe the kernel refuses is a probe lost on the way out.
  send(session.fd, packet, sizeof packet, MSG_DONTWAIT | MSG_NOSIGNAL);
}

// The round trip less the reflector's own time, which a reflector's clock
// reads without needing to agree with ours.
Nanos RoundTrip(const StampReflected& answer, std::uint64_t arrival_ntp) {
  Nanos whole = NtpDifferenceNs(answer.sender_timestamp, arrival_ntp);
  Nanos held = NtpDifferenceNs(answer.receive_timestamp, answer.timestamp);
  if (held < 0 || held >= whole) held = 0;
  return whole - held;
}

void TakeAnswers(ProbeSession& session) {
  for (;;) {
    std::uint8_t packet[kStampMostBytes];
    alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(timespec))];
    iovec vector{packet, sizeof packet};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    ssize_t n = recvmsg(session.fd, &header, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH))
      continue;
    if (n < 0) return;
    std::uint64_t arrival = ArrivalNtp(header);
    StampReflected answer;
    if (DecodeStampReflected(std::span<const std::uint8_t>(packet, static_cast<std::size_t>(n)), answer) !=
        StampError::kNone)
      continue;
    std::lock_guard lock(session.mutex);
    std::uint32_t index = answer.sender_sequence - session.first_sequence;
    if (index >= session.samples.size()) continue;
    ProbeSample& sample = session.samples[index];
    // Only an answer to this very probe: its timestamp echoed, once.
    if (sample.answered || answer.sender_timestamp != sample.sent_ntp) continue;
    sample.answered = true;
    sample.round_trip = RoundTrip(answer, arrival);
    sample.reflector_sequence = answer.sequence;
    sample.copied = answer.sequence == answer.sender_sequence;
  }
}

bool AllAnswered(ProbeSession& session) {
  std::lock_guard lock(session.mutex);
  return std::all_of(session.samples.begin(), session.samples.end(),
                     [](const ProbeSample& sample) { return sample.answered; });
}

void Probe(ProbeSession& session, Nanos start) {
  std::uint32_t sequence = 0;
  Nanos next = start;
  for (;;) {
    Nanos now = Now();
    if (session.stop.load()) return;
    Nanos stop_at = session.stop_at.load();
    if (stop_at != 0 && (now >= stop_at || (now >= session.send_until && AllAnswered(session)))) return;
    if (next < session.send_until && now >= next) {
      SendProbe(session, sequence++);
      next += kProbeInterval;
      if (next < now) next = now + kProbeInterval;  // a late wake sends one, not a burst
    }
    Nanos wake = next < session.send_until ? next : now + 10 * kMillisecond;
    pollfd p{session.fd, POLLIN, 0};
    int ms = static_cast<int>(std::clamp<Nanos>((wake - now) / kMillisecond, 0, 50));
    if (poll(&p, 1, ms) > 0) TakeAnswers(session);
  }
}

std::vector<Nanos> RoundTripsSentIn(const std::vector<ProbeSample>& samples, Nanos from, Nanos until) {
  std::vector<Nanos> trips;
  for (const ProbeSample& sample : samples) {
    if (sample.answered && sample.sent_at >= from && sample.sent_at < until)
      trips.push_back(sample.round_trip);
  }
  return trips;
}

// Of a sorted list: the median (the mean of the middle two of an even
// count), and the nearest-rank percentile.
Nanos Median(const std::vector<Nanos>& sorted) {
  std::size_t n = sorted.size();
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

Nanos Percentile(const std::vector<Nanos>& sorted, double share) {
  auto rank = static_cast<std::size_t>(std::ceil(share * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

// RFC 3550's interarrival jitter, over the round trips in the order sent:
// J += (|D| - J) / 16.
Nanos Jitter(const std::vector<Nanos>& in_order) {
  double jitter = 0;
  for (std::size_t i = 1; i < in_order.size(); ++i) {
    double d = std::abs(static_cast<double>(in_order[i] - in_order[i - 1]));
    jitter += (d - jitter) / 16;
  }
  return static_cast<Nanos>(jitter + 0.5);
}

// Between two answered probes, the reflector's sequence numbers tell how
// many of those lost between them it reflected (lost on the way back); the
// others never reached it. Before the first answered one the same holds
// from the reflector's start for this sender. Probes after the last
// answered one are lost one way or the other and counted in neither.
// A reflector that copies the sender's numbers tells nothing.
void CountLoss(const std::vector<ProbeSample>& samples, ProbeFigures& figures) {
  std::int64_t last = -1;
  std::uint32_t last_reflected = 0;
  bool copies = true;
  std::uint32_t forward = 0;
  std::uint32_t back = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (!samples[i].answered) continue;
    std::uint32_t reflected = samples[i].reflector_sequence;
    copies = copies && samples[i].copied;
    auto gap = static_cast<std::uint32_t>(static_cast<std::int64_t>(i) - last - 1);
    std::uint32_t reflected_gap = last < 0 ? reflected : reflected - last_reflected - 1;
    if (last >= 0 && reflected <= last_reflected) reflected_gap = 0;  // its count started anew
    reflected_gap = std::min(reflected_gap, gap);
    back += reflected_gap;
    forward += gap - reflected_gap;
    last = static_cast<std::int64_t>(i);
    last_reflected = reflected;
  }
  figures.sent = static_cast<std::uint32_t>(last + 1);
  figures.counted = last >= 0 && !(copies && forward + back > 0);
  figures.lost_forward = forward;
  figures.lost_back = back;
}

}  // namespace

ProbeSession::~ProbeSession() {
  stop = true;
  if (thread.joinable()) thread.join();
  if (fd >= 0) close(fd);
}

ProbeTimeline PlanTimeline(Nanos start, Nanos duration) {
  Nanos idle = std::min(kLeastIdle, duration / 4);
  Nanos fill = std::min(kMostFill, duration / 4);
  return ProbeTimeline{.start = start,
                       .load_from = start + idle,
                       .fill_from = start + duration - fill,
                       .loaded_from = start + duration - fill / 2,
                       .end = start + duration};
}

Result<> OpenProbeSocket(ProbeSession& session, const std::string& nic, const UdpAddress& reflector) {
  session.fd = socket(reflector.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (session.fd < 0) return Fail(session, kSystemError, "cannot open a UDP socket: " + ErrorText(errno));
  if (setsockopt(session.fd, SOL_SOCKET, SO_BINDTODEVICE, nic.data(), static_cast<socklen_t>(nic.size())) !=
      0)
    return Fail(session, kSystemError, "cannot bind to interface \"" + nic + "\": " + ErrorText(errno));
  int on = 1;
  setsockopt(session.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);  // else the time it is read
  if (connect(session.fd, &reflector.any, AddressLength(reflector)) != 0)
    return Fail(session, kSystemError,
                "cannot reach the reflector " + FormatUdpAddress(reflector) + ": " + ErrorText(errno));
  while (session.ssid == 0) {
    if (getrandom(&session.ssid, sizeof session.ssid, 0) != static_cast<ssize_t>(sizeof session.ssid))
      session.ssid = static_cast<std::uint16_t>(Now());
  }
  std::uint32_t random = 0;
  if (getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
    random = static_cast<std::uint32_t>(Now());
  session.first_sequence = (1u << 16) + random % (1u << 30);
  session.reflector = FormatUdpAddress(reflector);
  return Done{};
}

void StartProbing(ProbeSession& session, Nanos start, Nanos send_until) {
  session.send_until = send_until;
  session.samples.reserve(static_cast<std::size_t>((send_until - start) / kProbeInterval + 2));
  session.thread = std::thread(Probe, std::ref(session), start);
}

const ProbeFigures& FinishProbing(ProbeSession& session, const ProbeTimeline& timeline, Nanos latest) {
  if (session.finished) return session.figures;
  session.finished = true;
  if (session.thread.joinable()) {
    // The longest round trip seen so far says how long the last answers
    // may still be on their way; a run that saw none waits a little.
    Nanos longest = 0;
    {
      std::lock_guard lock(session.mutex);
      for (const ProbeSample& sample : session.samples)
        if (sample.answered) longest = std::max(longest, sample.round_trip);
    }
    Nanos wait = std::max<Nanos>(300 * kMillisecond, longest + longest / 2 + 100 * kMillisecond);
    session.stop_at = std::min(latest, std::max(Now(), timeline.end) + wait);
    session.thread.join();
  }
  if (session.fd >= 0) close(session.fd);
  session.fd = -1;
  session.figures = SummariseProbes(session.samples, timeline);
  return session.figures;
}

ProbeFigures SummariseProbes(const std::vector<ProbeSample>& samples, const ProbeTimeline& timeline) {
  ProbeFigures figures;
  bool any = std::any_of(samples.begin(), samples.end(), [](const ProbeSample& s) { return s.answered; });
  if (!any) return figures;
  figures.told = true;
  std::vector<Nanos> idle = RoundTripsSentIn(samples, timeline.start, timeline.load_from);
  std::vector<Nanos> loaded = RoundTripsSentIn(samples, timeline.loaded_from, timeline.end);
  if (!loaded.empty()) figures.jitter_us = Microseconds(Jitter(loaded));
  std::sort(idle.begin(), idle.end());
  std::sort(loaded.begin(), loaded.end());
  if (!idle.empty()) {
    figures.idle_min_us = Microseconds(idle.front());
    figures.idle_median_us = Microseconds(Median(idle));
  }
  if (!loaded.empty()) {
    figures.loaded_median_us = Microseconds(Median(loaded));
    figures.loaded_p95_us = Microseconds(Percentile(loaded, 0.95));
  }
  CountLoss(samples, figures);
  return figures;
}

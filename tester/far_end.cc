#include "far_end.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace {

constexpr Nanos kProbeInterval = kSecond / 2;
// In-run requests: one per 100 ms or per 128 datagrams, whichever is
// longer; a rate is measured over at least 300 ms of arrivals, which the
// sink's clock reads per batch of datagrams.
constexpr Nanos kInRunInterval = kSecond / 10;
constexpr std::uint64_t kInRunDatagrams = 128;
constexpr std::uint64_t kArrivalSpanNs = 300'000'000;
// The final question: asked this many times, each waiting this long for its
// answer, so that a lossy link still gets one and a silent sink costs at
// most two seconds after the duration.
constexpr int kFinalAttempts = 8;
constexpr Nanos kFinalWait = kSecond / 4;

// How a final request is padded: to room for every field of its answer, or
// to the least its fields take, for a path that drops longer requests.
enum class FinalRoom : std::uint8_t { kLeast, kWholeAnswer };

void SendRequest(SendSocket& sock, FarEnd& far, std::uint8_t version, std::uint32_t flags = 0,
                 FinalRoom room = FinalRoom::kLeast) {
  std::array<std::uint8_t, kMaxRequestBytes> request{};
  far.sent_at_request[far.next_request % 64] = sock.ip_bytes_sent;
  far.sent_ns_at_request[far.next_request % 64] = sock.last_sent_ns;
  ReportRequest message{.session_id = sock.session_id,
                        .request_number = far.next_request++,
                        .datagrams_sent = sock.datagrams_sent,
                        .ip_bytes_sent = sock.ip_bytes_sent,
                        .version = version,
                        .flags = flags,
                        .cookie = far.cookie};
  bool sign =
      version == kWireVersion2 && (flags & (kRequestFinal | kRequestLatency)) != 0 && far.key != nullptr;
  // A latency request has no room for the labels beside its figures; the
  // sink keeps those of the requests before.
  if (version == kWireVersion2 && (flags & kRequestLatency) == 0) message.labels = far.labels;
  if ((flags & kRequestFinal) != 0) message.fill_from = far.fill_from;
  if ((flags & kRequestLatency) != 0 && far.probe_figures) message.probes = *far.probe_figures();
  // No answer outweighs its request.
  if (room == FinalRoom::kWholeAnswer) message.bytes = kFinalRequestBytes;
  message.signature.present = sign;
  std::size_t bytes = EncodeReportRequest(message, request);
  if (bytes == 0) return;
  if (sign) {
    // The field is in place with a blank value; what it covers is already final.
    std::size_t at = RequestSignatureOffset(message);
    FleetSignature mac = Sign(*far.key, std::span<const std::uint8_t>(request.data(), at));
    std::copy(mac.begin(), mac.end(), request.begin() + static_cast<std::ptrdiff_t>(at + 2));
  }
  // Lost or refused like any datagram: the question is asked again.
  send(sock.fd, request.data(), bytes, MSG_DONTWAIT);
}

bool WaitReadable(int fd, Nanos deadline) {
  Nanos left = deadline - Now();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>((left + kMillisecond - 1) / kMillisecond);
  return poll(&p, 1, ms) > 0;
}

// An in-run answer: once 300 ms of arrivals lie between it and where the
// last rate was measured from, what arrived in between.
void TakeArrival(FarEnd& far, const Report& report) {
  FarEnd::Arrived now{report.ip_bytes_received, far.sent_at_request[report.request_number % 64],
                      report.last_arrival_ns, far.sent_ns_at_request[report.request_number % 64]};
  if (report.datagrams_received == 0) return;
  if (far.arrived && now.last_arrival_ns < far.arrived->last_arrival_ns) return;  // an older answer
  far.arrived = now;
  if (!far.arrived_from) {
    far.arrived_from = now;
    return;
  }
  std::uint64_t span = now.last_arrival_ns - far.arrived_from->last_arrival_ns;
  if (span < kArrivalSpanNs) return;
  far.arrival_bitps =
      static_cast<double>(now.ip_bytes - far.arrived_from->ip_bytes) * 8 * 1e9 / static_cast<double>(span);
  double sent = static_cast<double>(now.sent) - static_cast<double>(far.arrived_from->sent);
  far.delivered_share =
      sent > 0 ? static_cast<double>(now.ip_bytes - far.arrived_from->ip_bytes) / sent : 1.0;
  Nanos sending = now.sent_ns - far.arrived_from->sent_ns;
  if (sending > 0)
    far.queue_growth =
        (static_cast<double>(span) - static_cast<double>(sending)) / static_cast<double>(sending);
  else
    far.queue_growth.reset();
  ++far.arrival_readings;
  far.arrived_from = now;
}

void TakeAnswer(SendSocket& sock, FarEnd& far, const Report& report) {
  far.heard = true;
  if (far.latency_request != 0 && report.request_number == far.latency_request) {
    far.latency_answered = true;
    return;
  }
  if (report.version > far.sink_version) far.sink_version = report.version;
  if (report.version == kWireVersion2 && report.cookie != 0 && far.cookie == 0) {
    far.cookie = report.cookie;
    sock.data_version = kWireVersion2;
    sock.cookie = report.cookie;
    far.next_probe = 0;  // register at once
  }
  if (report.version == kWireVersion2 && far.cookie != 0 && (report.flags & kReportSessionKnown) != 0) {
    far.registered = true;
  }
  if (far.final_from != 0 && report.request_number >= far.final_from) far.final_report = report;
  if (far.final_from == 0 && !far.filling && far.registered && (report.flags & kReportSessionKnown) != 0)
    TakeArrival(far, report);
}

}  // namespace

std::uint64_t NewSessionId() {
  std::uint64_t id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id))
      id = static_cast<std::uint64_t>(Now());
  }
  return id;
}

void KeepAsking(SendSocket& sock, FarEnd& far, Nanos now) {
  if (far.mode == SinkReports::kOff || now < far.next_probe) return;
  constexpr int kNewerAskedOfOlder = 2;
  bool older_only = far.sink_version == kWireVersion1;
  bool asked = false;
  if ((far.sink_version < kWireVersion2 || !far.registered) &&
      !(older_only && far.newer_asked_of_older >= kNewerAskedOfOlder)) {
    SendRequest(sock, far, kWireVersion2);  // with the cookie once it is known: a registration
    if (older_only) ++far.newer_asked_of_older;
    asked = true;
  }
  if (!far.heard) SendRequest(sock, far, kWireVersion1);  // for a sink of the first version
  if (asked) far.next_probe = now + kProbeInterval;
  // In-run, once registered: what has arrived so far.
  if (!asked && !far.filling && far.registered && far.sink_version == kWireVersion2 &&
      now >= far.next_in_run && sock.datagrams_sent - far.in_run_at_sent >= kInRunDatagrams) {
    SendRequest(sock, far, kWireVersion2);
    far.next_in_run = now + kInRunInterval;
    far.in_run_at_sent = sock.datagrams_sent;
  }
}

void ReadAnswers(SendSocket& sock, FarEnd& far) {
  std::array<std::uint8_t, kMaxRequestBytes + 1> answer;
  for (;;) {
    ssize_t n = recv(sock.fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // An ICMP error for an earlier send shows here too; it is no answer.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) continue;
    if (n < 0) return;
    Report report;
    if (DecodeReport(std::span<const std::uint8_t>(answer.data(), static_cast<size_t>(n)), report) !=
            WireError::kNone ||
        report.session_id != sock.session_id || report.request_number == 0 ||
        report.request_number >= far.next_request) {
      continue;
    }
    TakeAnswer(sock, far, report);
  }
}

void StartFill(SendSocket& sock, FarEnd& far) {
  far.filling = true;
  far.fill_from = static_cast<std::uint32_t>(std::min<std::uint64_t>(sock.datagrams_sent, UINT32_MAX));
  if (far.mode != SinkReports::kOff && far.registered && far.sink_version == kWireVersion2)
    SendRequest(sock, far, kWireVersion2);
}

namespace {

// The probes' figures, before the final requests: asked a few times, since
// the link may be lossy; the run goes on without them.
constexpr int kLatencyAttempts = 3;

void TellLatency(SendSocket& sock, FarEnd& far) {
  if (!far.probe_figures || !far.registered || far.sink_version != kWireVersion2) return;
  const ProbeFigures* figures = far.probe_figures();
  if (figures == nullptr || (!figures->told && !figures->counted)) return;
  for (int attempt = 0; attempt < kLatencyAttempts && !far.latency_answered; ++attempt) {
    far.latency_request = far.next_request;
    SendRequest(sock, far, kWireVersion2, kRequestLatency);
    Nanos deadline = Now() + kFinalWait;
    while (!far.latency_answered && WaitReadable(sock.fd, deadline)) ReadAnswers(sock, far);
  }
}

}  // namespace

std::optional<Report> AskFinalReport(SendSocket& sock, FarEnd& far) {
  if (far.mode == SinkReports::kOff) return std::nullopt;
  TellLatency(sock, far);
  far.final_from = far.next_request;
  for (int attempt = 0; attempt < kFinalAttempts && !far.final_report; ++attempt) {
    // In the version the sink answered in; both while it has not answered.
    // Every other one with room for the rates: a path that drops requests
    // longer than the labelled ones still gets the rest of the answer.
    FinalRoom room = attempt % 2 == 0 ? FinalRoom::kWholeAnswer : FinalRoom::kLeast;
    if (far.sink_version != kWireVersion1) SendRequest(sock, far, kWireVersion2, kRequestFinal, room);
    if (far.sink_version != kWireVersion2) SendRequest(sock, far, kWireVersion1);
    Nanos deadline = Now() + kFinalWait;
    while (!far.final_report && WaitReadable(sock.fd, deadline)) ReadAnswers(sock, far);
  }
  return far.final_report;
}

std::optional<Untrusted> WhyUntrusted(const Report& report, const SendSocket& sock) {
  if ((report.flags & kReportSessionRefused) != 0) {
    return Untrusted{"refused", "it had no room for it (its table of sessions was full)"};
  }
  if ((report.flags & kReportSessionKnown) == 0) {
    return Untrusted{"session unknown",
                     "it does not know the session (none of its data arrived, or the sink "
                     "restarted or forgot it)"};
  }
  if (report.datagrams_received > sock.datagrams_sent || report.sequence_end > sock.datagrams_sent ||
      report.ip_bytes_received > sock.ip_bytes_sent) {
    return Untrusted{"impossible counts",
                     "its counts are impossible: " + std::to_string(report.datagrams_received) +
                         " datagrams received of " + std::to_string(sock.datagrams_sent) + " sent"};
  }
  return std::nullopt;
}

#include "far_end.h"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>

namespace {

constexpr Nanos kProbeInterval = kSecond / 2;
// The final question: asked this many times, each waiting this long for its
// answer, so that a lossy link still gets one and a silent sink costs at
// most two seconds after the duration.
constexpr int kFinalAttempts = 8;
constexpr Nanos kFinalWait = kSecond / 4;

void SendRequest(SendSocket& sock, FarEnd& far) {
  std::array<std::uint8_t, kReportRequestBytes> request{};
  ReportRequest message{sock.session_id, far.next_request++, sock.datagrams_sent, sock.ip_bytes_sent};
  if (EncodeReportRequest(message, request) == 0) return;
  // Lost or refused like any datagram: the question is asked again.
  send(sock.fd, request.data(), request.size(), MSG_DONTWAIT);
}

bool WaitReadable(int fd, Nanos deadline) {
  Nanos left = deadline - Now();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>((left + kMillisecond - 1) / kMillisecond);
  return poll(&p, 1, ms) > 0;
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

void ProbeWhileUnheard(SendSocket& sock, FarEnd& far, Nanos now) {
  if (far.mode == SinkReports::kOff || far.heard || now < far.next_probe) return;
  SendRequest(sock, far);
  far.next_probe = now + kProbeInterval;
}

void ReadAnswers(SendSocket& sock, FarEnd& far) {
  std::array<std::uint8_t, kReportBytes + 1> answer;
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
    far.heard = true;
    if (far.final_from != 0 && report.request_number >= far.final_from) far.final_report = report;
  }
}

std::optional<Report> AskFinalReport(SendSocket& sock, FarEnd& far) {
  if (far.mode == SinkReports::kOff) return std::nullopt;
  far.final_from = far.next_request;
  for (int attempt = 0; attempt < kFinalAttempts && !far.final_report; ++attempt) {
    SendRequest(sock, far);
    Nanos deadline = Now() + kFinalWait;
    while (!far.final_report && WaitReadable(sock.fd, deadline)) ReadAnswers(sock, far);
  }
  return far.final_report;
}

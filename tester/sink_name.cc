#include "sink_name.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/label_text.h"
#include "base/monotonic_clock.h"
#include "base/wire.h"
#include "far_end.h"

namespace {

constexpr std::size_t kMaxHostBytes = 253;
constexpr std::size_t kMaxLabelBytes = 63;

bool IsHostName(std::string_view host) {
  if (host.empty() || host.size() > kMaxHostBytes) return false;
  bool all_digits_and_dots = true;
  std::size_t label = 0;
  char previous = '.';
  for (char c : host) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    bool digit = c >= '0' && c <= '9';
    if (c == '.') {
      if (label == 0 || previous == '-') return false;
      label = 0;
    } else if (letter || digit || c == '-') {
      if ((label == 0 && c == '-') || ++label > kMaxLabelBytes) return false;
      all_digits_and_dots = all_digits_and_dots && digit;
    } else {
      return false;
    }
    previous = c;
  }
  // "300.1.1.1" is a bad address, not a name.
  return previous != '-' && previous != '.' && !all_digits_and_dots;
}

// What the resolving thread hands back; shared, so that a thread still
// waiting on the resolver when the run gives up on it writes into memory
// that is still there.
struct Lookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int status = 0;
  std::vector<UdpAddress> addresses;
};

void Resolve(const std::shared_ptr<Lookup>& lookup, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* found = nullptr;
  int status = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  std::vector<UdpAddress> addresses;
  for (addrinfo* at = status == 0 ? found : nullptr; at != nullptr; at = at->ai_next) {
    UdpAddress address;
    if (at->ai_family == AF_INET && at->ai_addrlen >= sizeof(sockaddr_in)) {
      std::memcpy(&address.v4, at->ai_addr, sizeof(sockaddr_in));
      address.v4.sin_port = htons(port);
    } else if (at->ai_family == AF_INET6 && at->ai_addrlen >= sizeof(sockaddr_in6)) {
      std::memcpy(&address.v6, at->ai_addr, sizeof(sockaddr_in6));
      address.v6.sin6_port = htons(port);
    } else {
      continue;
    }
    addresses.push_back(address);
  }
  if (found != nullptr) freeaddrinfo(found);
  std::lock_guard lock(lookup->mutex);
  lookup->status = status;
  lookup->addresses = std::move(addresses);
  lookup->finished = true;
  lookup->done.notify_all();
}

}  // namespace

std::optional<SinkName> ParseSinkName(std::string_view text) {
  SinkName name;
  std::string_view host = text;
  if (std::size_t colon = text.find(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    std::string_view port = text.substr(colon + 1);
    unsigned value = 0;
    auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (port.empty() || error != std::errc() || end != port.data() + port.size() || value == 0 ||
        value > 65535)
      return std::nullopt;
    name.port = static_cast<std::uint16_t>(value);
  }
  if (!IsHostName(host)) return std::nullopt;
  name.host = std::string(host);
  return name;
}

Result<std::vector<UdpAddress>> ResolveSinkName(const SinkName& name, std::chrono::milliseconds limit) {
  auto lookup = std::make_shared<Lookup>();
  // getaddrinfo has no time limit of its own: a thread asks, and the run
  // waits for it no longer than limit.
  std::thread(Resolve, lookup, name.host, name.port).detach();
  std::unique_lock lock(lookup->mutex);
  std::string quoted = "\"" + CleanLabel(name.host, 64) + "\"";
  if (!lookup->done.wait_for(lock, limit, [&] { return lookup->finished; }))
    return Failure{"the sink's name " + quoted + " did not resolve within " + std::to_string(limit.count()) +
                   " ms"};
  if (lookup->status != 0)
    return Failure{"the sink's name " + quoted + " does not resolve: " + gai_strerror(lookup->status)};
  if (lookup->addresses.empty()) return Failure{"the sink's name " + quoted + " has no IPv4 or IPv6 address"};
  return lookup->addresses;
}

bool SinkAnswers(const SendSocket& sock, std::chrono::milliseconds wait) {
  ReportRequest question{.session_id = NewSessionId(), .request_number = 1, .version = kWireVersion2};
  std::array<std::uint8_t, kMaxRequestBytes> request{};
  std::size_t bytes = EncodeReportRequest(question, request);
  if (bytes == 0 || send(sock.fd, request.data(), bytes, MSG_DONTWAIT) < 0) return false;
  const std::uint64_t end =
      MonotonicNs() +
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count());
  for (std::uint64_t now = MonotonicNs(); now < end; now = MonotonicNs()) {
    pollfd readable{.fd = sock.fd, .events = POLLIN, .revents = 0};
    int left_ms = static_cast<int>((end - now) / 1'000'000) + 1;
    if (poll(&readable, 1, left_ms) <= 0) continue;
    std::array<std::uint8_t, kMaxRequestBytes> answer{};
    ssize_t got = recv(sock.fd, answer.data(), answer.size(), MSG_DONTWAIT);
    if (got <= 0) continue;
    Report report;
    if (DecodeReport(std::span(answer.data(), static_cast<std::size_t>(got)), report) == WireError::kNone &&
        report.session_id == question.session_id)
      return true;
  }
  return false;
}

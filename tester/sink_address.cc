/*
 * Turns the text of a sink's address into a socket address and back into text for messages.
 * Parsing first splits host from port, by brackets or by a lone colon, then checks the port, and
 * last lets inet_pton decide between IPv4 and IPv6. The family stored there picks the branch that
 * formatting takes. No state is kept between calls, and a malformed part gives an empty result.
 */
#include "sink_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>

namespace {

std::optional<unsigned short> ParsePort(const std::string& text) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit, so `end` must reach the end of the
  // text: "9x" is refused here, as are "0" and "70000".
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535) {
    return std::nullopt;
  }
  return static_cast<unsigned short>(value);
}

}  // namespace

std::optional<SinkAddress> ParseSink(const std::string& text) {
  std::string host = text;
  std::string port_text;
  bool bracketed = false;
  if (text.starts_with('[')) {
    size_t close = text.find(']');
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
      if (port_text.empty()) return std::nullopt;
    }
    bracketed = true;
  } else if (size_t colon = text.find(':');
             colon != std::string::npos && text.find(':', colon + 1) == std::string::npos) {
    // Exactly one colon separates a port. "2001:db8::1" has more, so it stays whole as the host
    // and gets the default port.
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    if (port_text.empty()) return std::nullopt;
  }
  unsigned short port = kDefaultSinkPort;
  if (!port_text.empty()) {
    std::optional<unsigned short> parsed = ParsePort(port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }

  SinkAddress sink;
  if (!bracketed) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&sink.address);
    if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      sink.length = sizeof(sockaddr_in);
      sink.family = AF_INET;
      return sink;
    }
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&sink.address);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    sink.length = sizeof(sockaddr_in6);
    sink.family = AF_INET6;
    return sink;
  }
  return std::nullopt;
}

std::string FormatSink(const SinkAddress& sink) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (sink.family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&sink.address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&sink.address);
  inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
}

#include "base/udp_address.h"

#include <arpa/inet.h>

#include <charconv>

namespace {

std::optional<std::uint16_t> ParsePort(std::string_view text, const AddressRules& rules) {
  unsigned value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so an end short of the text means trailing
  // characters; 65536 still fits in unsigned and is caught by the range test.
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value > 65535 ||
      (value == 0 && !rules.port_zero)) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

// True for two colons or more: "::1" has its first at 0 and its last at 1. With one colon or none,
// both searches give the same result.
bool IsBareIpv6(std::string_view text) { return text.find(':') != text.rfind(':'); }

}  // namespace

socklen_t AddressLength(const UdpAddress& address) {
  return address.any.sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::optional<UdpAddress> ParseUdpAddress(std::string_view text, const AddressRules& rules) {
  bool bracketed = text.starts_with('[');
  bool bare_ipv6 = !bracketed && rules.bare_ipv6 && IsBareIpv6(text);
  std::string_view host = text;
  std::string_view port_text;
  bool has_port = false;
  if (bracketed) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port_text = rest.substr(1);
      has_port = true;
    }
  } else if (std::size_t colon = text.find(':'); colon != std::string_view::npos && !bare_ipv6) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    has_port = true;
  }
  std::uint16_t port = rules.default_port;
  if (has_port) {
    std::optional<std::uint16_t> parsed = ParsePort(port_text, rules);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }

  std::string host_text(host);  // inet_pton wants a terminated string
  UdpAddress address;
  if (bracketed || bare_ipv6) {
    if (inet_pton(AF_INET6, host_text.c_str(), &address.v6.sin6_addr) != 1) return std::nullopt;
    address.v6.sin6_family = AF_INET6;
    address.v6.sin6_port = htons(port);
  } else {
    if (inet_pton(AF_INET, host_text.c_str(), &address.v4.sin_addr) != 1) return std::nullopt;
    address.v4.sin_family = AF_INET;
    address.v4.sin_port = htons(port);
  }
  return address;
}

std::string FormatUdpAddress(const UdpAddress& address) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (address.any.sa_family == AF_INET) {
    inet_ntop(AF_INET, &address.v4.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(address.v4.sin_port));
  }
  if (address.any.sa_family == AF_INET6) {
    inet_ntop(AF_INET6, &address.v6.sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(address.v6.sin6_port));
  }
  return "?";
}

// IPv4 and IPv6 socket addresses: the sink's own and its peers'.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct UdpAddress {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  };
  UdpAddress() : v6{} {}
};

inline constexpr std::uint16_t kDefaultSinkPort = 9;  // discard

// Size of the sockaddr that address holds, for bind and sendmsg.
socklen_t AddressLength(const UdpAddress& address);

// "0.0.0.0:9", "127.0.0.1" (port 9), "[::]:9", "[::1]". IPv6 only in
// brackets. Port 0 lets the kernel pick one. Names are not resolved.
std::optional<UdpAddress> ParseUdpAddress(std::string_view text);

// "127.0.0.1:9", "[::1]:9".
std::string FormatUdpAddress(const UdpAddress& address);

// IPv4 and IPv6 socket addresses: the sink's own and its peers', and the
// sink a tester sends to. One reading of ADDR[:PORT] for every program,
// with the few rules in which their callers differ.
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

// Where callers' rules differ.
struct AddressRules {
  bool port_zero = false;  // port 0 is taken (a listener: the kernel picks one)
  bool bare_ipv6 = false;  // an IPv6 address may come without brackets (and then without a port)
  std::uint16_t default_port = kDefaultSinkPort;  // when none is written
};

inline constexpr AddressRules kListenRules{.port_zero = true, .bare_ipv6 = false};
inline constexpr AddressRules kSinkRules{.port_zero = false, .bare_ipv6 = true};

// Size of the sockaddr that address holds, for bind and sendmsg.
socklen_t AddressLength(const UdpAddress& address);

// "0.0.0.0:9", "127.0.0.1" (port kDefaultSinkPort), "[::]:9", "[::1]", and
// under bare_ipv6 "2001:db8::1". An IPv4 address never in brackets. Names
// are not resolved: nothing here depends on DNS.
std::optional<UdpAddress> ParseUdpAddress(std::string_view text, const AddressRules& rules);

// "127.0.0.1:9", "[::1]:9".
std::string FormatUdpAddress(const UdpAddress& address);

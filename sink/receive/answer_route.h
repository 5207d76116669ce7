// Where a received datagram was sent, and an answer sent back from there:
// a peer's socket is connected to the address it sent to and takes nothing
// from any other. Shared by the measurement's receivers and the reflector.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/udp_address.h"

// Room for the destination address a socket reports with each datagram.
inline constexpr std::size_t kPacketInfoBytes = CMSG_SPACE(sizeof(in6_pktinfo));
static_assert(sizeof(in6_pktinfo) >= sizeof(in_pktinfo));

// Where a datagram was sent: the address an answer must come from.
struct Destination {
  bool known = false;
  in_addr v4{};
  in6_addr v6{};
  int interface = 0;
};

// The destination in a received message's control data (IP_PKTINFO,
// IPV6_PKTINFO); not known when the socket told none.
Destination DestinationOf(msghdr& header);

// Whether an answer may come from there: one of this host's unicast
// addresses, never a multicast or broadcast one.
bool IsUnicast(const Destination& to, bool ipv6);

// Sends answer to peer from the address the request was sent to; false when
// the kernel did not take all of it.
bool SendAnswer(int fd, const UdpAddress& peer, const Destination& from, bool ipv6,
                std::span<const std::uint8_t> answer);

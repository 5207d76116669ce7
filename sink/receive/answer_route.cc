#include "answer_route.h"

#include <cerrno>
#include <cstring>

namespace {

// in_pktinfo as sendmsg reads it: the interface to leave by (0: any), the
// source address, and a field that only recvmsg fills in.
struct SourceChoice {
  int interface;
  in_addr source;
  in_addr unused;
};
static_assert(sizeof(SourceChoice) == sizeof(in_pktinfo));

}  // namespace

Destination DestinationOf(msghdr& header) {
  Destination to;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to.known = true;
      to.v4 = info.ipi_addr;
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      to.known = true;
      to.v6 = info.ipi6_addr;
      to.interface = static_cast<int>(info.ipi6_ifindex);
    }
  }
  return to;
}

// An answer from a multicast or broadcast address would be a reply that
// many hosts send to one request; the kernel refuses those sources anyway.
bool IsUnicast(const Destination& to, bool ipv6) {
  if (!to.known) return false;
  if (ipv6) return !IN6_IS_ADDR_MULTICAST(&to.v6) && !IN6_ARE_ADDR_EQUAL(&to.v6, &in6addr_any);
  std::uint32_t address = ntohl(to.v4.s_addr);
  return !IN_MULTICAST(address) && address != INADDR_BROADCAST && address != INADDR_ANY;
}

// Sends from the request's destination address: the tester's socket is
// connected to it and takes nothing from any other.
bool SendAnswer(int fd, const UdpAddress& peer, const Destination& from, bool ipv6,
                std::span<const std::uint8_t> answer) {
  alignas(cmsghdr) std::uint8_t control[kPacketInfoBytes] = {};
  iovec vector{const_cast<std::uint8_t*>(answer.data()), answer.size()};
  msghdr header{};
  header.msg_name = const_cast<sockaddr*>(&peer.any);
  header.msg_namelen = AddressLength(peer);
  header.msg_iov = &vector;
  header.msg_iovlen = 1;
  header.msg_control = control;
  cmsghdr* c = reinterpret_cast<cmsghdr*>(control);
  if (ipv6) {
    in6_pktinfo info{};
    info.ipi6_addr = from.v6;
    info.ipi6_ifindex = static_cast<unsigned>(from.interface);  // a link-local source needs it
    header.msg_controllen = CMSG_SPACE(sizeof info);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  } else {
    SourceChoice info{};
    info.source = from.v4;  // the route picks the interface
    header.msg_controllen = CMSG_SPACE(sizeof info);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof info);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
  }
  for (;;) {
    ssize_t sent = sendmsg(fd, &header, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent >= 0) return static_cast<std::size_t>(sent) == answer.size();
    if (errno != EINTR) return false;
  }
}

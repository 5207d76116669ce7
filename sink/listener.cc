#include "listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

bool SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

Listener Fail(Listener& listener, const std::string& what, int error) {
  if (listener.fd >= 0) close(listener.fd);
  listener.fd = -1;
  listener.error_number = error;
  listener.error = what + ": " + (error == EADDRINUSE ? "address in use" : strerror(error));
  return listener;
}

}  // namespace

Listener OpenListener(const UdpAddress& address) {
  Listener listener;
  std::string where = "cannot listen on " + FormatUdpAddress(address);
  bool ipv6 = address.any.sa_family == AF_INET6;
  listener.fd = socket(address.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.fd < 0) return Fail(listener, where, errno);
  bool options = ipv6 ? SetInt(listener.fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) &&
                            SetInt(listener.fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                      : SetInt(listener.fd, IPPROTO_IP, IP_PKTINFO, 1);
  if (!options) return Fail(listener, where, errno);
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it, what the
  // limit allows.
  if (!SetInt(listener.fd, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBufferBytes)) {
    SetInt(listener.fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
  }
  if (bind(listener.fd, &address.any, AddressLength(address)) != 0) {
    return Fail(listener, where, errno);
  }
  socklen_t length = sizeof listener.bound.v6;
  if (getsockname(listener.fd, &listener.bound.any, &length) != 0) {
    return Fail(listener, where, errno);
  }
  socklen_t size = sizeof listener.receive_buffer_bytes;
  getsockopt(listener.fd, SOL_SOCKET, SO_RCVBUF, &listener.receive_buffer_bytes, &size);
  return listener;
}

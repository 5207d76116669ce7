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
  if (listener.Fd >= 0) close(listener.Fd);
  listener.Fd = -1;
  listener.ErrorNumber = error;
  listener.Error = what + ": " + (error == EADDRINUSE ? "address in use" : strerror(error));
  return listener;
}

}  // namespace

Listener OpenListener(const UdpAddress& address) {
  Listener listener;
  std::string where = "cannot listen on " + FormatUdpAddress(address);
  bool ipv6 = address.Any.sa_family == AF_INET6;
  listener.Fd = socket(address.Any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener.Fd < 0) return Fail(listener, where, errno);
  bool options = ipv6 ? SetInt(listener.Fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) &&
                            SetInt(listener.Fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
                      : SetInt(listener.Fd, IPPROTO_IP, IP_PKTINFO, 1);
  if (!options) return Fail(listener, where, errno);
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it, what the
  // limit allows.
  if (!SetInt(listener.Fd, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBufferBytes)) {
    SetInt(listener.Fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
  }
  if (bind(listener.Fd, &address.Any, AddressLength(address)) != 0) {
    return Fail(listener, where, errno);
  }
  socklen_t length = sizeof listener.Bound.V6;
  if (getsockname(listener.Fd, &listener.Bound.Any, &length) != 0) {
    return Fail(listener, where, errno);
  }
  socklen_t size = sizeof listener.ReceiveBufferBytes;
  getsockopt(listener.Fd, SOL_SOCKET, SO_RCVBUF, &listener.ReceiveBufferBytes, &size);
  return listener;
}

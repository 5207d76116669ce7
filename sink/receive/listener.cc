#include "listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/error_text.h"

namespace {

constexpr int kMostSocketsPerAddress = 4;

bool SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

Failure Fail(Listener& listener, const std::string& what, int error) {
  CloseListener(listener);
  return Failure{.text = what + ": " + (error == EADDRINUSE ? "address in use" : ErrorText(error)),
                 .code = error};
}

std::uint16_t PortOf(const UdpAddress& address) {
  return ntohs(address.any.sa_family == AF_INET6 ? address.v6.sin6_port : address.v4.sin_port);
}

// Binds the abstract Unix socket that stands for the family's port; EADDRINUSE
// while another sink holds it.
int TakePortLock(const UdpAddress& address, int& lock_fd) {
  lock_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (lock_fd < 0) return errno;
  std::string name = std::string(1, '\0') + "nicprobe-sink/udp" +
                     (address.any.sa_family == AF_INET6 ? "6/" : "4/") + std::to_string(PortOf(address));
  sockaddr_un lock{};
  lock.sun_family = AF_UNIX;
  std::memcpy(lock.sun_path, name.data(), name.size());
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (bind(lock_fd, reinterpret_cast<sockaddr*>(&lock), length) != 0) return errno;
  return 0;
}

int OpenSocket(const UdpAddress& address, int& fd) {
  fd = socket(address.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  bool ipv6 = address.any.sa_family == AF_INET6;
  bool options =
      (ipv6 ? SetInt(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1) && SetInt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1)
            : SetInt(fd, IPPROTO_IP, IP_PKTINFO, 1)) &&
      SetInt(fd, SOL_SOCKET, SO_REUSEPORT, 1);
  if (!options) return errno;
  // Beyond net.core.rmem_max only with CAP_NET_ADMIN; without it, what the
  // limit allows.
  if (!SetInt(fd, SOL_SOCKET, SO_RCVBUFFORCE, kReceiveBufferBytes)) {
    SetInt(fd, SOL_SOCKET, SO_RCVBUF, kReceiveBufferBytes);
  }
  if (bind(fd, &address.any, AddressLength(address)) != 0) return errno;
  return 0;
}

}  // namespace

int SocketsPerAddress() {
  int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores, 1, kMostSocketsPerAddress);
}

Result<Listener> OpenListener(const UdpAddress& address, int sockets) {
  Listener listener;
  std::string where = "cannot listen on " + FormatUdpAddress(address);
  // A port given is locked before any socket joins it, so that none of
  // another sink's traffic is ever read here. Port 0 is locked once the
  // kernel has picked a port, which was free then.
  bool picked_by_kernel = PortOf(address) == 0;
  listener.picked_port = picked_by_kernel;
  if (!picked_by_kernel) {
    if (int error = TakePortLock(address, listener.lock_fd); error != 0) return Fail(listener, where, error);
  }
  UdpAddress bind_to = address;
  for (int i = 0; i < sockets; ++i) {
    int fd = -1;
    int error = OpenSocket(bind_to, fd);
    if (fd >= 0) listener.fds.push_back(fd);
    if (error != 0) return Fail(listener, where, error);
    if (i == 0) {
      socklen_t length = sizeof listener.bound.v6;
      if (getsockname(fd, &listener.bound.any, &length) != 0) return Fail(listener, where, errno);
      bind_to = listener.bound;  // the others join the port the first one got
      if (picked_by_kernel) {
        if (int lock_error = TakePortLock(bind_to, listener.lock_fd); lock_error != 0) {
          return Fail(listener, where, lock_error);
        }
      }
      socklen_t size = sizeof listener.receive_buffer_bytes;
      getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &listener.receive_buffer_bytes, &size);
    }
  }
  return listener;
}

void CloseListener(Listener& listener) {
  for (int fd : listener.fds) close(fd);
  listener.fds.clear();
  if (listener.lock_fd >= 0) close(listener.lock_fd);
  listener.lock_fd = -1;
}

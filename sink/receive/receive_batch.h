// A batch of datagrams read from a socket in one recvmmsg call: the first
// bytes of each, its ancillary data and its sender, in buffers set aside
// once, so that a flood costs no allocation.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include "base/udp_address.h"

template <unsigned N, std::size_t kBytes, std::size_t kControlBytes>
struct ReceiveBatch {
  static constexpr unsigned kCount = N;
  static constexpr std::size_t kDataBytes = kBytes;
  std::uint8_t data[N][kBytes];
  alignas(cmsghdr) std::uint8_t control[N][kControlBytes];
  UdpAddress peers[N];
  iovec vectors[N];
  mmsghdr messages[N];
};

// Points every message at its buffers again: recvmmsg shortens the lengths.
template <unsigned N, std::size_t kBytes, std::size_t kControlBytes>
void Rearm(ReceiveBatch<N, kBytes, kControlBytes>& batch) {
  for (unsigned i = 0; i < N; ++i) {
    batch.vectors[i] = iovec{batch.data[i], kBytes};
    msghdr& header = batch.messages[i].msg_hdr;
    header = msghdr{};
    header.msg_name = &batch.peers[i];
    header.msg_namelen = sizeof batch.peers[i].v6;
    header.msg_iov = &batch.vectors[i];
    header.msg_iovlen = 1;
    header.msg_control = batch.control[i];
    header.msg_controllen = kControlBytes;
  }
}

// Reads one batch: the number read, 0 when the queue is empty, -1 (and the
// errno in `error`) when the socket failed for good. A datagram longer than
// the buffer is cut (MSG_TRUNC gives its whole length).
template <unsigned N, std::size_t kBytes, std::size_t kControlBytes>
int ReadBatch(int fd, ReceiveBatch<N, kBytes, kControlBytes>& batch, int& error) {
  for (;;) {
    Rearm(batch);
    int count = recvmmsg(fd, batch.messages, N, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (count >= 0) return count;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    // An ICMP error queued for the socket is reported once and gone.
    if (errno == ECONNREFUSED || errno == EHOSTUNREACH || errno == ENETUNREACH) continue;
    error = errno;
    return -1;
  }
}

// Waits until the socket has something to read or stop_fd says stop: false
// to stop (errno in `error` when poll itself failed).
inline bool WaitReadable(int fd, int stop_fd, int& error) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int ready = poll(fds, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errno;
      return false;
    }
    return (fds[1].revents & POLLIN) == 0;
  }
}

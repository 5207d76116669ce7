// The sink's listening sockets.
#pragma once

#include <string>

#include "udp_address.h"

// Receive buffer asked for: at 1 Gbit/s of 1400-byte datagrams it holds some
// 40 ms of traffic, long enough for a scheduling hiccup of the receiver.
inline constexpr int kReceiveBufferBytes = 8 << 20;

struct Listener {
  int fd = -1;
  UdpAddress bound;              // with the port the kernel picked for port 0
  int receive_buffer_bytes = 0;  // what the kernel granted, as it reports it
  std::string error;             // why there is no socket, when Fd < 0
  int error_number = 0;          // and its errno
};

// A non-blocking, close-on-exec UDP socket bound to address, that tells the
// destination address of what it receives. An IPv6 one takes IPv6 only, so
// that [::] and 0.0.0.0 can listen side by side. Never shares its port.
Listener OpenListener(const UdpAddress& address);

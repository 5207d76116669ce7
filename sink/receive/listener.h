// The sink's listening sockets.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/udp_address.h"

// Receive buffer asked for: at 1 Gbit/s of 1400-byte datagrams it holds some
// 40 ms of traffic, long enough for a scheduling hiccup of the receiver.
inline constexpr int kReceiveBufferBytes = 8 << 20;

// The sockets of one address. Several share its port (SO_REUSEPORT), each
// read by a thread of its own; the kernel keeps each flow on one of them,
// so a session's datagrams are counted in the order they came and a flood
// from one source loads one thread. Since any process of the same user may
// join such a group, the port is held by a lock of the sink's own as well:
// an abstract Unix socket named after the family and port, which exists
// per network namespace as ports do. A second sink on the port, on any of
// the family's addresses, is refused.
struct Listener {
  std::vector<int> fds;
  int lock_fd = -1;
  UdpAddress bound;              // with the port the kernel picked for port 0
  bool picked_port = false;      // the kernel picked it
  int receive_buffer_bytes = 0;  // what the kernel granted each, as it reports it
};

// Non-blocking, close-on-exec UDP sockets bound to address, that tell the
// destination address of what they receive. IPv6 ones take IPv6 only, so
// that [::] and 0.0.0.0 can listen side by side. A failure's code is the
// errno of the call that failed; nothing is left open then.
Result<Listener> OpenListener(const UdpAddress& address, int sockets);

void CloseListener(Listener& listener);

// How many sockets, and receiving threads, an address gets on this host.
int SocketsPerAddress();

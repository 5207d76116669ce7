// The UDP socket bound to the interface and connected to the sink.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/result.h"
#include "base/udp_address.h"

// A UDP socket bound to one interface and connected to the sink, sending
// full-size datagrams in batches.
struct SendSocket {
  int fd = -1;
  size_t payload_bytes = 0;   // per datagram, so that one datagram fills the MTU
  int header_bytes = 0;       // IP + UDP
  int segments_per_send = 1;  // datagrams per UDP_SEGMENT send; 1 without GSO
  bool ipv6 = false;
  // Every datagram carries the session and its sequence number, so that a
  // sink can count what arrives; sequence numbers follow what the kernel
  // accepted, with no gap.
  std::uint64_t session_id = 0;
  std::uint8_t data_version = 1;     // 2 once a sink has answered in version 2
  std::uint64_t cookie = 0;          // that sink's admission cookie, shown in every datagram
  std::uint64_t datagrams_sent = 0;  // also the next sequence number
  std::uint64_t ip_bytes_sent = 0;
  // When the kernel took the latest of them (monotonic ns): a request that
  // follows them reaches the far end just after them.
  std::int64_t last_sent_ns = 0;
};

// IP bytes (IP and UDP headers and payload) of one of the socket's datagrams.
std::uint64_t IpBytesPerDatagram(const SendSocket& sock);

// A failure's code is a ResultCode; the socket is closed then.
Result<> OpenSendSocket(SendSocket& sock, const std::string& nic, const UdpAddress& sink, int mtu);

// Datagrams in the largest send the kernel splits (UDP_SEGMENT): about 64 KB.
int SegmentsPerFullSend(const SendSocket& sock);

// Lets the kernel split large sends into datagrams (UDP_SEGMENT). Returns
// false when the kernel or the device path cannot.
bool EnableSegmentation(SendSocket& sock);
void DisableSegmentation(SendSocket& sock);

// Hands up to `count` datagrams to the kernel with one sendmmsg call.
// Returns the number of datagrams accepted, or -1 with `error` set.
long SendDatagrams(SendSocket& sock, long count, int& error);

// Bytes of this socket's datagrams not yet handed to the driver (SIOCOUTQ).
long QueuedBytes(const SendSocket& sock);

void CloseSendSocket(SendSocket& sock);

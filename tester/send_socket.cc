#include "send_socket.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/error_text.h"
#include "base/wire.h"
#include "pace_clock.h"
#include "tester_result.h"

namespace {

constexpr size_t kMaxSendBytes = 65507;  // largest UDP payload in one IP packet
constexpr int kMaxSegments = 64;         // UDP_MAX_SEGMENTS of older kernels
constexpr int kMessagesPerCall = 64;

// Every datagram is its data header followed by zeros. The headers of one
// sendmmsg call lie side by side and the zeros are shared, so that a send
// touches a few pages of memory rather than one for every 4 KB it carries:
// on a busy host, pages touched after a sleep are what a wake-up costs.
constexpr int kMaxDatagramsPerCall = kMessagesPerCall * kMaxSegments;
// Room for the header, the sink's cookie and the end of the fields.
constexpr std::size_t kDataHeaderBytes = kDataMinBytes + 16;
std::uint8_t headers[kMaxDatagramsPerCall][kDataHeaderBytes];
const std::uint8_t zeros[kMaxSendBytes] = {};
// Two vectors per datagram, so a full message of 64 segments uses 128.
iovec pieces[2 * kMaxDatagramsPerCall];

// Points `vectors` at `datagrams` datagrams from `first` on, each its header
// and the shared zeros; returns the number of vectors used.
int StampDatagrams(const SendSocket& sock, int first, int datagrams, std::uint64_t first_sequence) {
  iovec* piece = pieces + 2 * first;
  for (int i = 0; i < datagrams; ++i) {
    std::uint8_t* header = headers[first + i];
    DataMessage message{.session_id = sock.session_id,
                        .sequence = first_sequence + static_cast<std::uint64_t>(i),
                        .version = sock.data_version,
                        .cookie = sock.cookie};
    // Cut to the payload size, because the zeros fill payload less header, and that unsigned
    // difference would wrap if the header were longer.
    std::span<std::uint8_t> room(header, std::min(kDataHeaderBytes, sock.payload_bytes));
    size_t length = EncodeData(message, room);
    if (length == 0)
      length = EncodeData({.session_id = message.session_id, .sequence = message.sequence}, room);
    *piece++ = iovec{header, length};
    *piece++ = iovec{const_cast<std::uint8_t*>(zeros), sock.payload_bytes - length};
  }
  return 2 * datagrams;
}

Failure Fail(SendSocket& sock, int code, std::string text) {
  CloseSendSocket(sock);
  return Failure{.text = std::move(text), .code = code};
}

}  // namespace

Result<> OpenSendSocket(SendSocket& sock, const std::string& nic, const UdpAddress& sink, int mtu) {
  sock.fd = socket(sink.any.sa_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock.fd < 0) {
    return Fail(sock, kSystemError, "cannot open a UDP socket: " + ErrorText(errno));
  }
  if (setsockopt(sock.fd, SOL_SOCKET, SO_BINDTODEVICE, nic.data(), static_cast<socklen_t>(nic.size())) != 0) {
    // Saved at once, since building the message may change errno.
    int error = errno;
    if (error == EPERM || error == EACCES) {
      return Fail(sock, kNoPermission,
                  "no permission to bind a socket to interface \"" + nic +
                      "\" (needs CAP_NET_RAW): " + ErrorText(error));
    }
    if (error == ENODEV) {
      return Fail(sock, kUnknownInterface, "interface \"" + nic + "\" does not exist");
    }
    return Fail(sock, kSystemError, "cannot bind to interface \"" + nic + "\": " + ErrorText(error));
  }
  // Connecting a UDP socket sends nothing: it fixes the peer, looks up the route, and lets a
  // port-unreachable answer surface as ECONNREFUSED on a later call. The device binding comes
  // before it so that the lookup keeps to that interface.
  if (connect(sock.fd, &sink.any, AddressLength(sink)) != 0) {
    int error = errno;
    return Fail(sock, kNoRouteToSink,
                "no route to the sink " + FormatUdpAddress(sink) + " out of interface \"" + nic +
                    "\": " + ErrorText(error));
  }
  sock.ipv6 = sink.any.sa_family == AF_INET6;
  sock.header_bytes = (sock.ipv6 ? 40 : 20) + 8;
  long payload = static_cast<long>(mtu) - sock.header_bytes;
  // An MTU of 1500 over IPv4 gives 1500 - 28 = 1472 bytes; loopback's 65536 gives 65508, cut to
  // 65507. A tiny MTU is raised to the smallest data message, even if that no longer fits it.
  sock.payload_bytes = static_cast<size_t>(
      std::clamp(payload, static_cast<long>(kDataMinBytes), static_cast<long>(kMaxSendBytes)));
  sock.segments_per_send = 1;
  return Done{};
}

int SegmentsPerFullSend(const SendSocket& sock) {
  // Rounds down so that a full message stays within one UDP payload: at 1472 bytes, 65507 / 1472
  // gives 44 segments.
  return std::max(1, std::min<int>(kMaxSegments, static_cast<int>(kMaxSendBytes / sock.payload_bytes)));
}

bool EnableSegmentation(SendSocket& sock) {
  int segments = SegmentsPerFullSend(sock);
  if (segments < 2) return false;
  int size = static_cast<int>(sock.payload_bytes);
  if (setsockopt(sock.fd, SOL_UDP, UDP_SEGMENT, &size, sizeof size) != 0) return false;
  sock.segments_per_send = segments;
  return true;
}

void DisableSegmentation(SendSocket& sock) {
  int size = 0;
  // The result can be ignored: with one datagram per message there is nothing left to split.
  setsockopt(sock.fd, SOL_UDP, UDP_SEGMENT, &size, sizeof size);
  sock.segments_per_send = 1;
}

long SendDatagrams(SendSocket& sock, long count, int& error) {
  mmsghdr messages[kMessagesPerCall];
  int per_message[kMessagesPerCall];
  int used = 0;
  int stamped = 0;
  std::uint64_t sequence = sock.datagrams_sent;
  for (long left = count; left > 0 && used < kMessagesPerCall; ++used) {
    int datagrams = static_cast<int>(std::min<long>(left, sock.segments_per_send));
    per_message[used] = datagrams;
    int vectors = StampDatagrams(sock, stamped, datagrams, sequence);
    messages[used] = mmsghdr{};
    messages[used].msg_hdr.msg_iov = pieces + 2 * stamped;
    messages[used].msg_hdr.msg_iovlen = static_cast<size_t>(vectors);
    stamped += datagrams;
    sequence += static_cast<std::uint64_t>(datagrams);
    left -= datagrams;
  }
  int sent = sendmmsg(sock.fd, messages, static_cast<unsigned>(used), MSG_DONTWAIT);
  if (sent < 0) {
    error = errno;
    return -1;
  }
  long datagrams = 0;
  for (int i = 0; i < sent; ++i) datagrams += per_message[i];
  sock.datagrams_sent += static_cast<std::uint64_t>(datagrams);
  sock.ip_bytes_sent += static_cast<std::uint64_t>(datagrams) * IpBytesPerDatagram(sock);
  if (datagrams > 0) sock.last_sent_ns = Now();
  return datagrams;
}

std::uint64_t IpBytesPerDatagram(const SendSocket& sock) {
  return IpBytesOfDatagram(sock.payload_bytes, sock.ipv6);
}

long QueuedBytes(const SendSocket& sock) {
  int queued = 0;
  // A failed query reads as an empty queue, so that review does not judge the link slower.
  if (ioctl(sock.fd, SIOCOUTQ, &queued) != 0) return 0;
  return queued;
}

void CloseSendSocket(SendSocket& sock) {
  if (sock.fd >= 0) close(sock.fd);
  sock.fd = -1;
}

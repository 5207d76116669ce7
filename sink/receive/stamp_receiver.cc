#include "stamp_receiver.h"

#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "answer_route.h"
#include "base/monotonic_clock.h"
#include "receive_batch.h"

namespace {

constexpr unsigned kBatch = 16;
constexpr std::size_t kControlBytes =
    kPacketInfoBytes + CMSG_SPACE(sizeof(int)) + CMSG_SPACE(sizeof(timespec));

using Batch = ReceiveBatch<kBatch, kStampMostBytes, kControlBytes>;

bool SetInt(int fd, int level, int name, int value) {
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

// The TTL or hop limit and the arrival time in a message's control data.
void ReadArrival(msghdr& header, StampPacket& packet) {
  bool stamped = false;
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
    if ((c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) ||
        (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_HOPLIMIT)) {
      int ttl = 0;
      std::memcpy(&ttl, CMSG_DATA(c), sizeof ttl);
      packet.ttl = static_cast<std::uint8_t>(ttl);
    } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec at{};
      std::memcpy(&at, CMSG_DATA(c), sizeof at);
      packet.receive_ntp = NtpTimestampOf(at);
      stamped = true;
    }
  }
  if (!stamped) packet.receive_ntp = NtpNow();
}

bool Wait(StampReceiver& receiver) {
  int error = 0;
  if (WaitReadable(receiver.fd, receiver.stop_fd, error)) return true;
  if (error != 0) receiver.error = error;
  return false;
}

// The number read, 0 when the queue is empty, -1 when the socket failed.
int ReadBatch(StampReceiver& receiver, Batch& batch) {
  int error = 0;
  int count = ReadBatch(receiver.fd, batch, error);
  if (count < 0) receiver.error = error;
  return count;
}

void HandleBatch(StampReceiver& receiver, Batch& batch, unsigned count) {
  std::uint64_t now = MonotonicNs();
  std::uint8_t answer[kStampMostBytes];
  for (unsigned i = 0; i < count; ++i) {
    msghdr& header = batch.messages[i].msg_hdr;
    StampPacket packet;
    packet.bytes = batch.messages[i].msg_len;
    packet.head = std::span<const std::uint8_t>(batch.data[i], std::min(packet.bytes, kStampMostBytes));
    packet.peer = batch.peers[i];
    Destination to = DestinationOf(header);
    packet.to_unicast = IsUnicast(to, receiver.ipv6);
    ReadArrival(header, packet);
    std::size_t bytes = ReflectStamp(receiver.reflector, packet, now, NtpNow(), answer);
    if (bytes > 0 && !SendAnswer(receiver.fd, packet.peer, to, receiver.ipv6,
                                 std::span<const std::uint8_t>(answer, bytes))) {
      ++receiver.answers_failed;
    }
  }
}

void Publish(StampReceiver& receiver) {
  std::lock_guard lock(receiver.published_mutex);
  receiver.published = receiver.reflector.counts;
}

}  // namespace

bool PrepareStampSocket(int fd, bool ipv6) {
  bool ttl = ipv6 ? SetInt(fd, IPPROTO_IPV6, IPV6_RECVHOPLIMIT, 1) : SetInt(fd, IPPROTO_IP, IP_RECVTTL, 1);
  return ttl && SetInt(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

StampCounts PublishedStampCounts(const StampReceiver& receiver) {
  std::lock_guard lock(receiver.published_mutex);
  return receiver.published;
}

void RunStampReceiver(StampReceiver& receiver) {
  pthread_setname_np(pthread_self(), "np-stamp");
  auto owned = std::make_unique<Batch>();  // 24 KiB: off the thread's stack
  while (Wait(receiver)) {
    for (;;) {
      int count = ReadBatch(receiver, *owned);
      if (count < 0) return;
      if (count == 0) break;
      HandleBatch(receiver, *owned, static_cast<unsigned>(count));
    }
    Publish(receiver);
  }
}

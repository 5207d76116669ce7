#include "receiver.h"

#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "answer_route.h"
#include "base/monotonic_clock.h"
#include "receive_batch.h"

namespace {

constexpr unsigned kBatch = 64;
// Long enough for a batch to gather at a few hundred Mbit/s, short enough
// that a report waits no longer and the receive buffer holds what arrives
// meanwhile at any rate a link has.
constexpr long kPauseNs = 2000000;
using Batch = ReceiveBatch<kBatch, kHeadBytes, kPacketInfoBytes>;

// Under a flood most lookups miss the cache: start them all before the
// first is needed.
void PrefetchSessions(const Receiver& receiver, const Batch& batch, unsigned count) {
  for (unsigned i = 0; i < count; ++i) {
    Header header;
    std::span<const std::uint8_t> head(batch.data[i],
                                       std::min<std::size_t>(batch.messages[i].msg_len, kHeadBytes));
    if (DecodeHeader(head, header) == WireError::kNone) PrefetchSlot(*receiver.table, header.session_id);
  }
}

void HandleBatch(Receiver& receiver, Batch& batch, unsigned count) {
  std::uint64_t now = MonotonicNs();  // all of them were queued by now
  PrefetchSessions(receiver, batch, count);
  std::uint8_t answer[kMaxRequestBytes];
  for (unsigned i = 0; i < count; ++i) {
    msghdr& header = batch.messages[i].msg_hdr;
    Datagram datagram;
    datagram.bytes = batch.messages[i].msg_len;  // the whole payload: read with MSG_TRUNC
    datagram.head = std::span<const std::uint8_t>(batch.data[i], std::min(datagram.bytes, kHeadBytes));
    datagram.ipv6 = receiver.ipv6;
    datagram.peer = batch.peers[i];
    Destination to = DestinationOf(header);
    datagram.to_unicast = IsUnicast(to, receiver.ipv6);
    std::size_t bytes = HandleDatagram(*receiver.table, receiver.gate, datagram, now, receiver.drops, answer);
    if (bytes > 0 && !SendAnswer(receiver.fd, datagram.peer, to, receiver.ipv6,
                                 std::span<const std::uint8_t>(answer, bytes))) {
      ++receiver.drops.answers_failed;
    }
  }
}

// Waits until the socket has something or the sink stops; false to stop.
bool Wait(Receiver& receiver) {
  int error = 0;
  if (WaitReadable(receiver.fd, receiver.stop_fd, error)) return true;
  if (error != 0) receiver.error = error;
  return false;
}

void Pause() {
  timespec pause{0, kPauseNs};
  nanosleep(&pause, nullptr);  // an interruption only shortens it
}

// Reads one batch; the number read, 0 when the queue is empty, -1 when the
// socket failed for good.
int ReadBatch(Receiver& receiver, Batch& batch) {
  int error = 0;
  int count = ReadBatch(receiver.fd, batch, error);
  if (count < 0) receiver.error = error;
  return count;
}

// Often enough for a scrape, rare enough to cost nothing at full rate.
constexpr unsigned kBatchesPerPublish = 256;

void PublishDrops(Receiver& receiver) {
  std::lock_guard lock(receiver.published_mutex);
  receiver.published = receiver.drops;
}

}  // namespace

DropCounts PublishedDrops(const Receiver& receiver) {
  std::lock_guard lock(receiver.published_mutex);
  return receiver.published;
}

void RunReceiver(Receiver& receiver) {
  // Named, so that top, perf and the benches tell the counting apart.
  pthread_setname_np(pthread_self(), "np-recv");
  auto owned = std::make_unique<Batch>();  // 20 KiB: off the thread's stack
  Batch& batch = *owned;
  unsigned batches_since_publish = 0;
  while (Wait(receiver)) {
    // While traffic flows, a short pause after a sparse batch lets the next
    // one fill: a wakeup per batch instead of one per datagram. A batch at
    // least half full means the traffic is heavy enough to read on at once;
    // an empty read means the flow has paused, and the thread sleeps in Wait
    // until it resumes.
    while (!receiver.stopping->load(std::memory_order_relaxed)) {
      int count = ReadBatch(receiver, batch);
      if (count < 0) return;
      if (count == 0) {
        PublishDrops(receiver);
        break;
      }
      HandleBatch(receiver, batch, static_cast<unsigned>(count));
      if (++batches_since_publish >= kBatchesPerPublish) {
        PublishDrops(receiver);
        batches_since_publish = 0;
      }
      if (static_cast<unsigned>(count) < kBatch / 2) Pause();
    }
  }
}

/*
 * Reads one interface's transmitted bytes by exchanging rtnetlink messages with the kernel.
 * OpenNicCounter prepares the socket and stores the interface index; each ReadTxBytes then sends
 * one statistics request and hands the messages that come back to TakeReply until one settles the
 * result. The counter's sequence number ties a reply to its request, and a receive timeout bounds
 * each wait. An interface that has gone is reported apart from other errors.
 */
#include "nic_counter.h"

#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error_text.h"

int OpenNicCounter(NicCounter& counter, unsigned index) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return errno;
  counter.fd = fd;
  // A reply never takes long; the bound keeps the run's end on time even if
  // it did.
  timeval timeout{0, 200000};
  // 200000 microseconds is 0.2 s. When it runs out, recv fails with EAGAIN and ReadTxBytes returns
  // kFailed.
  setsockopt(counter.fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  counter.index = index;
  return 0;
}

namespace {

CounterRead Failed(int error) { return CounterRead{CounterStatus::kFailed, 0, error}; }

// Returns true when `message` answered the request and filled `result`.
bool TakeReply(const nlmsghdr* message, uint32_t sequence, CounterRead& result) {
  // A reply that arrives after its own request timed out is still queued on the socket; skipping
  // it keeps an old count from passing for the current one.
  if (message->nlmsg_seq != sequence) return false;
  if (message->nlmsg_type == NLMSG_ERROR) {
    const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
    // The kernel sends errno values negated: -ENODEV becomes ENODEV here and means the interface
    // is gone.
    int code = -error->error;
    result = code == ENODEV ? CounterRead{CounterStatus::kVanished, 0, code} : Failed(code);
    return true;
  }
  if (message->nlmsg_type != RTM_NEWSTATS) return false;
  const auto* header = static_cast<const if_stats_msg*>(NLMSG_DATA(message));
  // What remains after the netlink header and the aligned if_stats_msg; RTA_OK and RTA_NEXT use it
  // to stay inside the message.
  int attributes_length = static_cast<int>(message->nlmsg_len) - NLMSG_LENGTH(NLMSG_ALIGN(sizeof *header));
  const auto* attribute =
      reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(header) + NLMSG_ALIGN(sizeof *header));
  for (; RTA_OK(attribute, attributes_length); attribute = RTA_NEXT(attribute, attributes_length)) {
    // A payload shorter than the structure is passed over, since the copy below would read beyond
    // it.
    if (attribute->rta_type == IFLA_STATS_LINK_64 && RTA_PAYLOAD(attribute) >= sizeof(rtnl_link_stats64)) {
      rtnl_link_stats64 stats;
      // Netlink aligns attributes to 4 bytes only, while the structure holds 64-bit fields, so it
      // is copied rather than read in place.
      std::memcpy(&stats, RTA_DATA(attribute), sizeof stats);
      result = CounterRead{CounterStatus::kOk, stats.tx_bytes, 0};
      return true;
    }
  }
  // The right reply without a usable attribute still ends the wait: no second answer will come for
  // this request.
  result = Failed(EPROTO);
  return true;
}

}  // namespace

CounterRead ReadTxBytes(NicCounter& counter) {
  struct {
    nlmsghdr header;
    if_stats_msg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof request.body);
  request.header.nlmsg_type = RTM_GETSTATS;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  // Raised before each request, so that no two successive requests share a number.
  request.header.nlmsg_seq = ++counter.sequence;
  request.body.family = AF_UNSPEC;
  request.body.ifindex = counter.index;
  request.body.filter_mask = IFLA_STATS_FILTER_BIT(IFLA_STATS_LINK_64);
  if (send(counter.fd, &request, request.header.nlmsg_len, 0) < 0) return Failed(errno);

  alignas(nlmsghdr) char buffer[8192];
  for (;;) {
    ssize_t length = recv(counter.fd, buffer, sizeof buffer, 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      return Failed(errno);
    }
    auto left = static_cast<unsigned int>(length);
    // One recv can return several messages; if none settles the request, the outer loop receives
    // again.
    for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      CounterRead result;
      if (TakeReply(message, request.header.nlmsg_seq, result)) return result;
    }
  }
}

void CloseNicCounter(NicCounter& counter) {
  if (counter.fd >= 0) close(counter.fd);
  // Makes a second close do nothing, as with a counter that was never opened.
  counter.fd = -1;
}

#include "stamp_service.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "base/error_text.h"

namespace {

UdpAddress WithPort(UdpAddress address, std::uint16_t port) {
  if (address.any.sa_family == AF_INET6) {
    address.v6.sin6_port = htons(port);
  } else {
    address.v4.sin_port = htons(port);
  }
  return address;
}

// The same address and port; port 0 never the same, each is picked anew.
bool SameAddress(const UdpAddress& a, const UdpAddress& b) {
  return FormatUdpAddress(a) == FormatUdpAddress(b) && !FormatUdpAddress(a).ends_with(":0");
}

Failure Abandon(StampService& service, std::string text) {
  for (Listener& listener : service.listeners) CloseListener(listener);
  service.listeners.clear();
  return Failure{std::move(text)};
}

}  // namespace

Result<std::unique_ptr<StampService>> StartStamp(const SinkArgs& args, const std::vector<Listener>& measuring,
                                                 std::uint64_t hash_key) {
  if (args.stamp_port == 0) return std::unique_ptr<StampService>();
  auto service = std::make_unique<StampService>(hash_key);
  std::vector<UdpAddress> addresses;
  for (const Listener& listener : measuring) {
    bool picked = !args.stamp_port_given && listener.picked_port;
    UdpAddress address = WithPort(listener.bound, picked ? 0 : args.stamp_port);
    bool seen = std::any_of(addresses.begin(), addresses.end(),
                            [&](const UdpAddress& other) { return SameAddress(other, address); });
    if (!seen) addresses.push_back(address);
  }
  for (const UdpAddress& address : addresses) {
    Result<Listener> listener = OpenListener(address, 1);
    if (!listener) return Abandon(*service, "STAMP: " + listener.error());
    service->listeners.push_back(*listener);
    bool ipv6 = address.any.sa_family == AF_INET6;
    if (!PrepareStampSocket(listener->fds[0], ipv6))
      return Abandon(*service, "STAMP: cannot set up " + FormatUdpAddress(address) + ": " + ErrorText(errno));
  }
  service->stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (service->stop_fd < 0) return Abandon(*service, "eventfd: " + ErrorText(errno));
  for (const Listener& listener : service->listeners) {
    auto receiver = std::make_unique<StampReceiver>(&service->sources, &service->vouched, hash_key);
    receiver->fd = listener.fds[0];
    receiver->ipv6 = listener.bound.any.sa_family == AF_INET6;
    receiver->stop_fd = service->stop_fd;
    service->receivers.push_back(std::move(receiver));
  }
  for (const auto& receiver : service->receivers)
    service->threads.emplace_back(RunStampReceiver, std::ref(*receiver));
  return service;
}

std::vector<std::string> StampListeningLines(const StampService& service) {
  std::vector<std::string> lines;
  for (const Listener& listener : service.listeners)
    lines.push_back("reflecting STAMP test packets on " + FormatUdpAddress(listener.bound));
  return lines;
}

void RefreshStampBudgets(StampService& service, SessionTable& table) {
  PublishVouchedSources(service.vouched, CountVouchedSources(table));
}

void StartStampBudgets(StampService& service, SessionTable& table) {
  RefreshStampBudgets(service, table);
  service.budgets = std::thread([&service, &table] {
    pthread_setname_np(pthread_self(), "np-stamp-budget");
    constexpr int kRefreshMs = 250;
    for (;;) {
      pollfd stop{service.stop_fd, POLLIN, 0};
      int ready = poll(&stop, 1, kRefreshMs);
      if (ready > 0 || (ready < 0 && errno != EINTR)) return;
      RefreshStampBudgets(service, table);
    }
  });
}

StampCounts StampTotals(const StampService& service) {
  StampCounts total;
  for (const auto& receiver : service.receivers) {
    StampCounts counts = PublishedStampCounts(*receiver);
    total.reflected += counts.reflected;
    total.short_packets += counts.short_packets;
    total.unanswerable += counts.unanswerable;
    total.source_limited += counts.source_limited;
    total.thread_limited += counts.thread_limited;
    total.senders_replaced += counts.senders_replaced;
  }
  return total;
}

void StopStamp(StampService& service) {
  if (service.stop_fd >= 0) {
    std::uint64_t one = 1;
    (void)!write(service.stop_fd, &one, sizeof one);
  }
  for (std::thread& thread : service.threads) thread.join();
  service.threads.clear();
  if (service.budgets.joinable()) service.budgets.join();
  for (const auto& receiver : service.receivers) {
    std::lock_guard lock(receiver->published_mutex);
    receiver->published = receiver->reflector.counts;
  }
  for (Listener& listener : service.listeners) CloseListener(listener);
  service.listeners.clear();
  if (service.stop_fd >= 0) close(service.stop_fd);
  service.stop_fd = -1;
}

std::string StampStopLine(const StampCounts& counts) {
  return "STAMP: " + std::to_string(counts.reflected) +
         " test packets reflected; not answered: " + std::to_string(counts.short_packets) + " short, " +
         std::to_string(counts.unanswerable) + " to no unicast address, " +
         std::to_string(counts.source_limited) + " beyond their source's budget, " +
         std::to_string(counts.thread_limited) + " beyond the reflector's; " +
         std::to_string(counts.senders_replaced) + " senders' counts given to new ones";
}

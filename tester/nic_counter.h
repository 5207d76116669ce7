// The interface's own transmit byte counter, read over rtnetlink.
#pragma once

#include <cstdint>
#include <string>

// Reads the transmit byte counter of one interface by index through
// rtnetlink (RTM_GETSTATS), so the counter always belongs to the interface
// the socket is bound to, in this network namespace.
struct NicCounter {
  int fd = -1;
  unsigned index = 0;
  uint32_t sequence = 0;
};

enum class CounterStatus { kOk, kVanished, kFailed };

struct CounterRead {
  CounterStatus status = CounterStatus::kFailed;
  uint64_t tx_bytes = 0;
  int error = 0;  // errno when kFailed
};

// 0, or the errno of the netlink socket that could not be opened.
int OpenNicCounter(NicCounter& counter, unsigned index);
CounterRead ReadTxBytes(NicCounter& counter);
void CloseNicCounter(NicCounter& counter);

// One reflecting thread's loop over one STAMP socket.
#pragma once

#include <atomic>
#include <mutex>

#include "stamp_reflector.h"

struct StampReceiver {
  StampReceiver(SourceLimits* sources, VouchedSources* vouched, std::uint64_t hash_key)
      : reflector(sources, vouched, hash_key) {}
  int fd = -1;
  bool ipv6 = false;
  int stop_fd = -1;  // readable once the sink is stopping
  StampReflector reflector;
  std::uint64_t answers_failed = 0;
  std::atomic<int> error{0};  // errno of a failure that ended the loop early
  mutable std::mutex published_mutex;
  StampCounts published;  // a copy of the reflector's counts for other threads
};

// Asks the kernel for what an answer needs besides the destination: the
// arrival time and the TTL or hop limit. False, with errno, when it refuses.
bool PrepareStampSocket(int fd, bool ipv6);

StampCounts PublishedStampCounts(const StampReceiver& receiver);

// Reflects test packets until the sink stops.
void RunStampReceiver(StampReceiver& receiver);

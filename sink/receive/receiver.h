// One receiving thread's loop over one listening socket.
#pragma once

#include <atomic>
#include <mutex>

#include "datagram.h"
#include "session_table.h"

struct Receiver {
  int fd = -1;
  bool ipv6 = false;
  int stop_fd = -1;                             // readable once the sink is stopping
  const std::atomic<bool>* stopping = nullptr;  // set then, for a thread that is busy
  SessionTable* table = nullptr;
  CookieMaker cookies;        // this thread's
  Gate gate;                  // its cookies, the shared source limits, its own answer budget
  DropCounts drops;           // this thread's own; read after it has ended
  std::atomic<int> error{0};  // errno of a failure that ended the loop early
  // A copy of drops for other threads (the metrics), made when the socket
  // runs dry and every few hundred batches while it does not.
  mutable std::mutex published_mutex;
  DropCounts published;
};

// The latest copy of a receiving thread's drops.
DropCounts PublishedDrops(const Receiver& receiver);

// Receives in batches, counts, answers requests from the address they were
// sent to, until the sink stops.
void RunReceiver(Receiver& receiver);

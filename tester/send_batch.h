// Handing datagrams to the kernel in batches, and what the sends came to.
#pragma once

#include "pace_clock.h"
#include "send_socket.h"

// What the sends of a whole run came to, for pacing and for the verdict.
struct SendTally {
  double handed_bytes = 0;  // estimated counter bytes of every accepted datagram
  Nanos error_since = -1;   // first hard error since the last accepted send
  int last_error = 0;
  bool saw_unreachable = false;
};

// Sends `count` datagrams of `wire_bytes` each (as the counter should see
// them), stopping early at backpressure, at an error or at `deadline`.
// True when the kernel pushed back: the socket's buffer was full, or the
// qdisc dropped a datagram.
bool SendBatch(SendSocket& sock, long count, double wire_bytes, Nanos deadline, SendTally& tally);

// Called once the link has shown to be slower than the commitment. A qdisc
// that splits 64 KB super-packets (tbf) drops their tails while its queue is
// nearly full and falls short of its own rate; fed datagram by datagram it
// stays full.
void StopSegmentingForSlowLink(SendSocket& sock);

// No route, or the neighbour never answered.
bool IsUnreachable(int error);

#include "send_batch.h"

#include <cerrno>

bool IsUnreachable(int error) { return error == EHOSTUNREACH || error == ENETUNREACH || error == EHOSTDOWN; }

void StopSegmentingForSlowLink(SendSocket& sock) {
  if (sock.segments_per_send > 1) DisableSegmentation(sock);
}

bool SendBatch(SendSocket& sock, long count, double wire_bytes, Nanos deadline, SendTally& tally) {
  int refused = 0;
  bool pushed_back = false;
  while (count > 0) {
    int error = 0;
    long sent = SendDatagrams(sock, count, error);
    if (sent > 0) {
      count -= sent;
      tally.handed_bytes += static_cast<double>(sent) * wire_bytes;
      tally.error_since = -1;
      // A sender that cannot keep up must still look at the clock, or a
      // large deficit would carry it past the end of the run.
      if (count > 0 && Now() >= deadline) return pushed_back;
      continue;
    }
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS) {
      StopSegmentingForSlowLink(sock);
      pushed_back = true;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The send buffer is full of packets waiting in the qdisc: the link is
      // slower than the commitment. Wait for room rather than spin.
      if (WaitWritable(sock.fd, deadline)) continue;
      return pushed_back;
    }
    // The qdisc dropped the packet: nothing was sent, try again next tick.
    if (error == ENOBUFS) return pushed_back;
    // A port-unreachable answer from the sink, reported on the next send.
    if (error == ECONNREFUSED && ++refused < 8) continue;
    if ((error == EIO || error == EINVAL) && sock.segments_per_send > 1) {
      // The device path cannot take segmentation offload after all.
      DisableSegmentation(sock);
      continue;
    }
    if (error == ECONNREFUSED) return pushed_back;
    tally.last_error = error;
    if (IsUnreachable(error)) tally.saw_unreachable = true;
    if (tally.error_since < 0) tally.error_since = Now();
    return pushed_back;
  }
  return pushed_back;
}

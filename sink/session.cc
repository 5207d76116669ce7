#include "session.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kWords = kSequenceWindow / 64;

bool TestAndSet(Session& session, std::uint64_t sequence) {
  std::uint64_t& word = session.Seen[(sequence / 64) % kWords];
  std::uint64_t bit = std::uint64_t{1} << (sequence % 64);
  bool was_set = (word & bit) != 0;
  word |= bit;
  return was_set;
}

// Moves the window up so that it ends at new_end: the sequence numbers that
// enter it have not arrived yet.
void Advance(Session& session, std::uint64_t new_end) {
  std::uint64_t from = session.Counts.SequenceEnd;
  if (new_end - from >= kSequenceWindow) {
    std::fill(std::begin(session.Seen), std::end(session.Seen), 0);
    return;
  }
  for (std::uint64_t s = from; s < new_end; ++s) {
    if (s % 64 == 0 && new_end - s >= 64) {  // a whole word at a time
      session.Seen[(s / 64) % kWords] = 0;
      s += 63;
    } else {
      session.Seen[(s / 64) % kWords] &= ~(std::uint64_t{1} << (s % 64));
    }
  }
}

void CountNew(SessionCounts& counts, std::uint64_t ip_bytes, std::uint64_t now_ns) {
  // Receiving threads read the clock once per batch each, so arrivals seen
  // by two of them may come slightly out of order.
  counts.FirstArrivalNs = counts.Datagrams == 0 ? now_ns : std::min(counts.FirstArrivalNs, now_ns);
  counts.LastArrivalNs = std::max(counts.LastArrivalNs, now_ns);
  ++counts.Datagrams;
  counts.IpBytes += ip_bytes;
}

}  // namespace

void CountData(Session& session, std::uint64_t sequence, std::uint64_t ip_bytes, std::uint64_t now_ns) {
  SessionCounts& counts = session.Counts;
  session.LastActivityNs = std::max(session.LastActivityNs, now_ns);
  if (sequence >= counts.SequenceEnd) {
    Advance(session, sequence + 1);
    counts.SequenceEnd = sequence + 1;
    TestAndSet(session, sequence);
    CountNew(counts, ip_bytes, now_ns);
    return;
  }
  // Below the highest: a late datagram or a second copy. The window tells
  // which for the latest numbers; older ones are taken as late. Either way
  // the count never passes SequenceEnd: once every number below it has been
  // counted, anything more can only be a copy.
  bool in_window = counts.SequenceEnd - sequence <= kSequenceWindow;
  bool seen = in_window && TestAndSet(session, sequence);
  if (seen || counts.Datagrams >= counts.SequenceEnd) {
    ++counts.Duplicated;
    return;
  }
  ++counts.Reordered;
  CountNew(counts, ip_bytes, now_ns);
}

void CountRequest(Session& session, const ReportRequest& request) {
  SessionCounts& counts = session.Counts;
  if (request.RequestNumber >= counts.LatestRequest) {
    counts.LatestRequest = request.RequestNumber;
    counts.DatagramsSent = request.DatagramsSent;
  }
}

std::uint64_t Lost(const SessionCounts& counts) {
  return std::max(counts.DatagramsSent, counts.SequenceEnd) - counts.Datagrams;
}

Report MakeReport(const SessionCounts* counts, const ReportRequest& request) {
  Report report;
  report.SessionId = request.SessionId;
  report.RequestNumber = request.RequestNumber;
  if (counts == nullptr) return report;
  report.Flags = kReportSessionKnown;
  report.DatagramsReceived = counts->Datagrams;
  report.IpBytesReceived = counts->IpBytes;
  report.FirstArrivalNs = counts->FirstArrivalNs;
  report.LastArrivalNs = counts->LastArrivalNs;
  report.Lost = Lost(*counts);
  report.Reordered = counts->Reordered;
  report.Duplicated = counts->Duplicated;
  report.SequenceEnd = counts->SequenceEnd;
  return report;
}

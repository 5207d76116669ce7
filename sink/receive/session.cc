#include "session.h"

#include <algorithm>

namespace {

constexpr std::uint64_t kWords = kSequenceWindow / 64;

bool TestAndSet(Session& session, std::uint64_t sequence) {
  std::uint64_t& word = session.seen[(sequence / 64) % kWords];
  std::uint64_t bit = std::uint64_t{1} << (sequence % 64);
  bool was_set = (word & bit) != 0;
  word |= bit;
  return was_set;
}

// Moves the window up so that it ends at new_end: the sequence numbers that
// enter it have not arrived yet.
void Advance(Session& session, std::uint64_t new_end) {
  std::uint64_t from = session.counts.sequence_end;
  if (new_end - from >= kSequenceWindow) {
    std::fill(std::begin(session.seen), std::end(session.seen), 0);
    return;
  }
  for (std::uint64_t s = from; s < new_end; ++s) {
    if (s % 64 == 0 && new_end - s >= 64) {  // a whole word at a time
      session.seen[(s / 64) % kWords] = 0;
      s += 63;
    } else {
      session.seen[(s / 64) % kWords] &= ~(std::uint64_t{1} << (s % 64));
    }
  }
}

void CountNew(SessionCounts& counts, std::uint64_t ip_bytes, std::uint64_t now_ns) {
  // Receiving threads read the clock once per batch each, so arrivals seen
  // by two of them may come slightly out of order.
  counts.first_arrival_ns = counts.datagrams == 0 ? now_ns : std::min(counts.first_arrival_ns, now_ns);
  counts.last_arrival_ns = std::max(counts.last_arrival_ns, now_ns);
  ++counts.datagrams;
  counts.ip_bytes += ip_bytes;
}

}  // namespace

void CountData(Session& session, std::uint64_t sequence, std::uint64_t ip_bytes, std::uint64_t now_ns) {
  SessionCounts& counts = session.counts;
  session.last_activity_ns = std::max(session.last_activity_ns, now_ns);
  session.story.lowest_sequence = std::min(session.story.lowest_sequence, sequence);
  if (sequence >= counts.sequence_end) {
    Advance(session, sequence + 1);
    counts.sequence_end = sequence + 1;
    TestAndSet(session, sequence);
    CountNew(counts, ip_bytes, now_ns);
    if (sequence < counts.counted_from) ++counts.early;
    return;
  }
  // Below the highest: a late datagram or a second copy. The window tells
  // which for the latest numbers; older ones are taken as late. Either way
  // the count never passes sequence_end: once every number below it has been
  // counted, anything more can only be a copy.
  bool in_window = counts.sequence_end - sequence <= kSequenceWindow;
  bool seen = in_window && TestAndSet(session, sequence);
  if (seen || counts.datagrams >= counts.sequence_end) {
    ++counts.duplicated;
    return;
  }
  ++counts.reordered;
  CountNew(counts, ip_bytes, now_ns);
  if (sequence < counts.counted_from) ++counts.early;
}

namespace {

bool HasLabels(const Labels& labels) {
  return labels.box_name.size > 0 || labels.box_id.size > 0 || labels.interface.size > 0 ||
         labels.committed_bitps > 0 || labels.send_duration_ms > 0 || labels.measured_alone > 0 ||
         labels.run_id != 0;
}

}  // namespace

void CountRequest(Session& session, const ReportRequest& request) {
  SessionCounts& counts = session.counts;
  SessionStory& story = session.story;
  if (story.first_request == 0 || request.request_number < story.first_request)
    story.first_request = request.request_number;
  story.version = std::max(story.version, request.version);
  if (request.request_number >= counts.latest_request) {
    counts.latest_request = request.request_number;
    counts.datagrams_sent = request.datagrams_sent;
    story.ip_bytes_sent = request.ip_bytes_sent;
    if (HasLabels(request.labels)) story.labels = request.labels;
  }
}

std::uint64_t Lost(const SessionCounts& counts) {
  std::uint64_t not_counted = counts.counted_from - std::min(counts.early, counts.counted_from);
  std::uint64_t missing = std::max(counts.datagrams_sent, counts.sequence_end) - counts.datagrams;
  return missing - std::min(missing, not_counted);
}

Report MakeReport(const SessionCounts* counts, const ReportRequest& request) {
  Report report;
  report.session_id = request.session_id;
  report.request_number = request.request_number;
  report.version = request.version;
  if (counts == nullptr) return report;
  report.flags = kReportSessionKnown;
  report.datagrams_received = counts->datagrams;
  report.ip_bytes_received = counts->ip_bytes;
  report.first_arrival_ns = counts->first_arrival_ns;
  report.last_arrival_ns = counts->last_arrival_ns;
  report.lost = Lost(*counts);
  report.reordered = counts->reordered;
  report.duplicated = counts->duplicated;
  report.sequence_end = counts->sequence_end;
  return report;
}

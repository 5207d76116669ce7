#include "session_row.h"

#include <time.h>

#include <algorithm>
#include <limits>

#include "base/label_text.h"
#include "base/monotonic_clock.h"

namespace {

std::int64_t UnixMsAt(std::uint64_t monotonic_ns, const RowClock& clock) {
  // Arrivals lie in the past of the clock's reading, never its future.
  std::uint64_t ago_ns = clock.monotonic_ns > monotonic_ns ? clock.monotonic_ns - monotonic_ns : 0;
  return clock.unix_ms - static_cast<std::int64_t>(ago_ns / 1'000'000);
}

double DeliveredBitps(const SessionCounts& counts, std::uint64_t send_duration_ms) {
  double window =
      counts.datagrams == 0 ? 0 : static_cast<double>(counts.last_arrival_ns - counts.first_arrival_ns) / 1e9;
  double seconds = std::max(window, static_cast<double>(send_duration_ms) / 1e3);
  return seconds > 0 ? static_cast<double>(counts.ip_bytes) * 8 / seconds : 0;
}

// Neither the session's first request nor its first datagram reached this
// sink, or the session ended without its final request: another sink (a
// NAT rebinding behind a balancer) may hold the rest.
// A version-1 tester never says which request is its last, so for its
// sessions only the first half tells.
bool IsPartial(const SessionStory& story, RowEnding ending) {
  // A start this sink's own cookie saw but had no room for is not another
  // sink's part.
  bool missed_start = story.first_request > 1 && story.lowest_sequence > 0 && !story.counted_from_cookie;
  if (story.version == kWireVersion1) return missed_start;
  return missed_start || ending != RowEnding::kFinal;
}

void PutRates(const FinishedSession& session, const RowClock& clock, RecordRow& row) {
  if (!session.has_series) return;
  RateFigures figures = RatesOf(session);
  row.rates_told = figures.told;
  if (figures.told) {
    row.sustained_bitps = figures.sustained_bitps;
    row.peak_bitps = figures.peak_bitps;
    row.boost_bytes = figures.boost_bytes;
    row.boost_ms = figures.boost_ms;
  }
  row.arrivals = SeriesBytes(session.series);
  // The buckets' edges are multiples of their width on the sink's clock;
  // on the wall clock, where sinks sharing a record meet, they are put on
  // multiples of it too, so that series of one run can be summed.
  auto width_ms = static_cast<std::int64_t>(BucketWidthNs(session.series_clock.shift) / 1'000'000);
  std::int64_t start = UnixMsAt(SeriesStartNs(session.series_clock), clock);
  row.arrivals_start_ms = (start + width_ms / 2) / width_ms * width_ms;
  row.arrivals_bucket_ms = width_ms;
}

std::optional<double> Milliseconds(std::uint32_t us) {
  if (us == kNoRoundTrip) return std::nullopt;
  return static_cast<double>(us) / 1000;
}

// Figures that came unsigned are not kept beside a final request that was
// signed: anyone could have sent them.
void PutProbes(const FinishedSession& session, RecordRow& row) {
  const ProbeFigures& probes = session.probes;
  if (session.story.authenticated && !session.probes_signed) return;
  if (probes.told) {
    row.idle_min_ms = Milliseconds(probes.idle_min_us);
    row.idle_median_ms = Milliseconds(probes.idle_median_us);
    row.loaded_median_ms = Milliseconds(probes.loaded_median_us);
    row.loaded_p95_ms = Milliseconds(probes.loaded_p95_us);
    row.jitter_ms = Milliseconds(probes.jitter_us);
    if (row.idle_median_ms && row.loaded_median_ms)
      row.added_latency_ms = *row.loaded_median_ms - *row.idle_median_ms;
  }
  if (probes.counted) {
    row.probes_sent = probes.sent;
    row.probes_lost_forward = probes.lost_forward;
    row.probes_lost_back = probes.lost_back;
  }
}

}  // namespace

RowClock ReadRowClock() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return RowClock{.monotonic_ns = MonotonicNs(),
                  .unix_ms = static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000};
}

RecordRow RowOf(const FinishedSession& session, RowEnding ending, const std::string& sink_id,
                const RowClock& clock) {
  const SessionCounts& counts = session.counts;
  const Labels& labels = session.story.labels;
  RecordRow row;
  row.sink_id = sink_id;
  row.session_id = session.id;
  std::uint64_t first = counts.datagrams > 0 ? counts.first_arrival_ns : session.story.started_ns;
  std::uint64_t last = counts.datagrams > 0 ? counts.last_arrival_ns : session.last_activity_ns;
  row.start_unix_ms = UnixMsAt(first, clock);
  row.end_unix_ms = std::max(row.start_unix_ms, UnixMsAt(last, clock));
  row.box_name = CleanLabel(labels.box_name.text(), kBoxNameMaxBytes);
  row.box_id = CleanLabel(labels.box_id.text(), kBoxIdMaxBytes);
  row.interface = CleanLabel(labels.interface.text(), kInterfaceMaxBytes);
  row.committed_bitps = labels.committed_bitps;
  row.send_duration_ms = labels.send_duration_ms;
  if (labels.run_id != 0) row.run_id = labels.run_id;
  row.datagrams_sent = counts.datagrams_sent;
  row.ip_bytes_sent = session.story.ip_bytes_sent;
  row.datagrams_received = counts.datagrams;
  row.ip_bytes_received = counts.ip_bytes;
  row.lost = Lost(counts);
  row.reordered = counts.reordered;
  row.duplicated = counts.duplicated;
  row.delivered_bitps = DeliveredBitps(counts, labels.send_duration_ms);
  row.far_end_loss =
      counts.datagrams_sent > 0
          ? std::min(1.0, static_cast<double>(row.lost) / static_cast<double>(counts.datagrams_sent))
          : 0;
  row.peer = FormatUdpAddress(session.peer);
  row.protocol_version = session.story.version;
  row.authenticated = session.story.authenticated;
  row.ending = ending;
  row.partial = IsPartial(session.story, ending);
  row.measured_alone = MeasuredAlone(session);
  PutRates(session, clock, row);
  row.own_loss = OwnLossOf(session);
  PutProbes(session, row);
  return row;
}

bool MeasuredAlone(const FinishedSession& session) { return session.story.labels.measured_alone == 1; }

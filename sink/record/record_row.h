// One finished measurement session as the record keeps it: what the tester
// said of the link, what the sink counted, and how the session ended. The
// same columns in SQLite and PostgreSQL; every number a number, counts
// rather than ratios wherever a reader may want to add them up.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// How the session's row came to be written.
enum class RowEnding : std::uint8_t {
  kFinal,        // the tester's final request was answered
  kExpired,      // it went idle after a report exchange, without a final request
  kSinkStopped,  // the sink stopped while it was being counted
};

// "final", "expired", "sink stopped": the words stored in the record.
const char* RowEndingName(RowEnding ending);
// Back from a stored word; a word this program does not know reads as
// kFinal.
RowEnding EndingFromName(std::string_view name);

struct RecordRow {
  // Who wrote the row, and which session of that sink it is. Together the
  // row's key: a retried batch never doubles a row. The session id is stored
  // as the signed 64-bit integer with the same bits (neither database has an
  // unsigned one).
  std::string sink_id;
  std::uint64_t session_id = 0;

  // Milliseconds since the Unix epoch, UTC: the first and the last datagram
  // the sink counted (the request's arrival when none was).
  std::int64_t start_unix_ms = 0;
  std::int64_t end_unix_ms = 0;

  // The tester's labels: checked, printable UTF-8, bounded. Empty when the
  // tester did not send them (protocol version 1, or an older version 2).
  std::string box_name;
  std::string box_id;
  std::string interface;
  std::uint64_t committed_bitps = 0;  // 0: not told
  std::uint64_t send_duration_ms = 0;
  // The run the tester was part of: links of one box measured together
  // share it. Absent when not told (an older tester, an older row).
  std::optional<std::uint64_t> run_id;

  // What the tester says it sent.
  std::uint64_t datagrams_sent = 0;
  std::uint64_t ip_bytes_sent = 0;
  // What the sink counted.
  std::uint64_t datagrams_received = 0;
  std::uint64_t ip_bytes_received = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;

  // The sink's IP bytes x 8 over the longer of its arrival window and the
  // send duration, as the tester computes its far-end figure.
  double delivered_bitps = 0;
  double far_end_loss = 0;  // lost / datagrams sent, 0..1; 0 when none were sent

  std::string peer;  // ADDR:PORT, or [ADDR]:PORT, as last heard from
  std::uint8_t protocol_version = 1;
  bool authenticated = false;  // its final request carried a valid fleet signature
  RowEnding ending = RowEnding::kFinal;
  // The sink saw only part of the session (a NAT rebinding behind a
  // balancer can split one over two sinks): a reader merges such rows by
  // session id.
  bool partial = false;
  // The tester said no other link of its box was measured meanwhile (the
  // router's retest of a link that fell short together with others).
  bool measured_alone = false;

  // Read from what arrived per sub-interval (sink/README.md has the
  // definitions). rates_told: absent for a session the sink did not count
  // per sub-interval (not vouched for, or an older row); false when the run
  // was too short to tell, and then the rates are absent too.
  std::optional<bool> rates_told;
  std::optional<double> sustained_bitps;
  std::optional<double> peak_bitps;
  std::optional<std::uint64_t> boost_bytes;
  std::optional<std::uint64_t> boost_ms;
  // The link's own loss: lost over sent in the later half of the run, once
  // the tester follows what arrives (its overdrive before is not the
  // link's); absent without an in-run request in that half.
  std::optional<double> own_loss;
  // The sub-intervals themselves: each one's IP bytes and datagrams, 4
  // bytes each, big-endian, from arrivals_start_ms (UTC, a multiple of the
  // width) arrivals_bucket_ms apart.
  std::optional<std::string> arrivals;
  std::optional<std::int64_t> arrivals_start_ms;
  std::optional<std::int64_t> arrivals_bucket_ms;

  // The tester's STAMP probes (its README has the definitions), in
  // milliseconds: the round trip idle (minimum, median) and under load
  // (median, 95th percentile), the latency under load added (loaded median
  // less idle median) and the jitter over the loaded round trips. Absent
  // when no probe of that part was answered ("no latency"), or the figures
  // came unsigned beside a signed final request.
  std::optional<double> idle_min_ms;
  std::optional<double> idle_median_ms;
  std::optional<double> loaded_median_ms;
  std::optional<double> loaded_p95_ms;
  std::optional<double> added_latency_ms;
  std::optional<double> jitter_ms;
  std::optional<std::uint64_t> probes_sent;
  std::optional<std::uint64_t> probes_lost_forward;  // on the way to the reflector
  std::optional<std::uint64_t> probes_lost_back;     // on the way back
};

// The record's one definition of a link that falls short, shared by every
// view and both stores: its sustained rate (its delivered rate when the
// row has none: an older row, a run too short to tell) below 90% of the
// commitment, or far-end loss above 1%. The stores ask it in SQL, from
// ShortSql, where a query picks short rows; everything else asks IsShort.
// The loss is the link's own when the row has it, else the far-end loss.
inline constexpr double kShortDeliveredShare = 0.9;
inline constexpr double kShortLossShare = 0.01;
bool IsShort(const RecordRow& row);
// The two figures that rule reads, which every view shows beside it: what
// the link keeps (the sustained rate, else the delivered one), and its loss
// (its own, else the far-end loss).
double KeptBitps(const RecordRow& row);
double LinkLoss(const RecordRow& row);
// IsShort as an SQL condition over the results table's columns, the shares
// bound where the two placeholders stand ("?1", or "$6::float8"); a record
// of an older schema, without the sustained_bitps column, is asked about
// the delivered rate.
std::string ShortSql(std::string_view delivered_share, std::string_view loss_share, bool has_sustained);

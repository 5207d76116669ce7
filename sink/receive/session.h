// What the sink knows of one measurement session, and how a datagram of it
// changes that. Fixed size: nothing here allocates.
#pragma once

#include <cstdint>

#include "arrival_series.h"
#include "base/udp_address.h"
#include "base/wire.h"
#include "token_bucket.h"

// How far behind the highest sequence number the sink still tells a late
// datagram from a duplicate. A datagram older than that is taken as a late
// new one (reordered) as long as fewer datagrams than highest+1 have been
// counted, and as a duplicate once all of them have.
inline constexpr std::uint64_t kSequenceWindow = 4096;

struct SessionCounts {
  std::uint64_t datagrams = 0;  // distinct sequence numbers
  std::uint64_t ip_bytes = 0;   // of those distinct datagrams
  std::uint64_t first_arrival_ns = 0;
  std::uint64_t last_arrival_ns = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t sequence_end = 0;    // highest sequence number seen + 1
  std::uint64_t datagrams_sent = 0;  // as the latest report request says
  std::uint32_t latest_request = 0;  // number of that request; 0 before any
  // A session whose first datagrams (sent before its tester had the cookie)
  // found the room of sessions without one full is counted from its first
  // datagram with the cookie, or from the request that showed it: the
  // datagrams sent before are not its losses. 0: counted from the start.
  std::uint64_t counted_from = 0;
  std::uint64_t early = 0;  // of those sent before, the ones that arrived all the same
};

// What the record keeps of a session besides its counts.
struct SessionStory {
  Labels labels{};                  // as the latest request that carried them said, unchecked
  std::uint64_t ip_bytes_sent = 0;  // as the latest request says
  std::uint64_t started_ns = 0;
  std::uint64_t lowest_sequence = UINT64_MAX;  // of the datagrams counted
  std::uint32_t first_request = 0;             // number of the first one answered; 0 before any
  std::uint8_t version = kWireVersion1;        // the highest its requests spoke
  bool authenticated = false;                  // its final request carried the fleet's signature
                                               // (told by whoever checks it, outside the table)
  bool recorded = false;                       // its final request was answered: its row is written
  std::uint8_t series_shift = 0;               // how often its arrival series' buckets were merged
  bool counted_from_cookie = false;            // its start went uncounted for want of room (counted_from)
};

struct Session {
  std::uint64_t id = 0;
  SessionCounts counts;
  SessionStory story;
  std::uint64_t last_activity_ns = 0;  // any datagram of the session
  UdpAddress peer;                     // the latest one heard from
  bool exchanged = false;              // a report request of it was answered
  bool vouched = false;                // its sender showed the sink's cookie
  std::uint16_t series_place = 0;      // a vouched one's arrival series, in the table's pool
  TokenBucket answers;                 // the answers it may still be given
  // Bit (s % kSequenceWindow) tells whether sequence s, one of the
  // kSequenceWindow below sequence_end, has arrived.
  std::uint64_t seen[kSequenceWindow / 64] = {};
};

void CountData(Session& session, std::uint64_t sequence, std::uint64_t ip_bytes, std::uint64_t now_ns);

// A request with a lower number than one already counted arrived late and
// does not replace the sent counts or labels of the later one.
void CountRequest(Session& session, const ReportRequest& request);

// Datagrams sent, as far as the sink can know, that did not arrive (of
// those sent from counted_from on, with those before that arrived).
std::uint64_t Lost(const SessionCounts& counts);

// How often one session's requests are answered: enough for a tester's
// probes and its final requests (8 within two seconds), and no more, so that
// a session cannot be used to reflect traffic.
inline constexpr BucketRate kSessionAnswers{8, 16};
// How often a vouched session's in-run requests (a tester following what
// arrives, one every 100 ms at most) are answered, from a bucket of their
// own: they never use up kSessionAnswers, which keeps the final requests'.
inline constexpr BucketRate kInRunAnswers{12, 16};

// The answer to a request, in the request's version; counts is null for a
// session the sink is not counting (no kReportSessionKnown flag).
Report MakeReport(const SessionCounts* counts, const ReportRequest& request);

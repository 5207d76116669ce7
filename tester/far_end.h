// Asking the sink what arrived. Data datagrams carry the session and their
// sequence numbers from the first one on. A report request goes out
// alongside the first data, in the sink's newer version and in version 1,
// so that within one round trip it is known whether a sink answers and
// which version it speaks. A version-2 sink answers with its admission
// cookie; the tester then registers its session with it and shows it in its
// data, which gets the session counted even while a flood fills the room
// of senders without one. At the end a request of its own (repeated, since
// the link may be lossy) carries what was sent, so that loss at the tail
// counts too; only its answer decides the figure. Every version-2 request
// carries the link's labels; the final ones are signed with the fleet key
// when there is one. A sink or a path that does not answer the labelled
// requests (a middlebox that drops long datagrams) gets version 1, as an
// older sink does.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/fleet_key.h"
#include "base/wire.h"
#include "pace_clock.h"
#include "send_socket.h"
#include "tester_args.h"

struct FarEnd {
  SinkReports mode = SinkReports::kAuto;
  std::string sink;  // for messages
  std::uint32_t next_request = 1;
  std::uint32_t final_from = 0;  // the first request that carried the final counts
  Nanos next_probe = 0;
  bool heard = false;             // the sink answered at least once
  std::uint8_t sink_version = 0;  // the newest version it answered in; 0 before any answer
  std::uint64_t cookie = 0;       // from a version-2 answer
  bool registered = false;        // a version-2 sink said it counts the session
  int newer_asked_of_older = 0;   // version-2 requests since a version-1 answer
  std::optional<Report> final_report;
  // In-run: what the sink said had arrived, at its answers, so that the
  // pace can follow a link that carries less than the commitment.
  Nanos next_in_run = 0;
  std::uint64_t in_run_at_sent = 0;  // datagrams sent at the latest in-run request
  // The IP bytes sent when each of the latest requests went out (by
  // request number): a request waits behind the data sent before it, so
  // its answer counts what of those arrived.
  std::array<std::uint64_t, 64> sent_at_request{};
  std::array<Nanos, 64> sent_ns_at_request{};  // when the data before each went out
  struct Arrived {
    std::uint64_t ip_bytes = 0;
    std::uint64_t sent = 0;
    std::uint64_t last_arrival_ns = 0;  // the sink's clock
    Nanos sent_ns = 0;                  // this host's clock
  };
  std::optional<Arrived> arrived_from;    // where the latest rate was measured from
  std::optional<Arrived> arrived;         // the latest answer's
  std::optional<double> arrival_bitps;    // what arrived between the two, bit/s
  std::optional<double> delivered_share;  // of what was sent between them
  // How much longer the arrivals took than their sending, as a share of
  // the sending's time: a queue on the way that grew (a share of 0.01 over
  // 300 ms: 3 ms more of queue). Clocks apart cancel: only spans count.
  std::optional<double> queue_growth;
  std::uint32_t arrival_readings = 0;  // how many were measured so far
  Labels labels;                       // on every version-2 request
  const FleetKey* key = nullptr;       // signs the version-2 final requests when set
  // The fill part: the sequence number of its first datagram (0: none),
  // named in the final requests; from then on no in-run request is sent and
  // none is followed.
  std::uint32_t fill_from = 0;
  bool filling = false;
  // The probes' figures, asked for once the data is sent and told to the
  // sink in a latency request before the final ones; null: no probes.
  std::function<const ProbeFigures*()> probe_figures;
  std::uint32_t latency_request = 0;  // its number; 0 before it was sent
  bool latency_answered = false;
};

// A random, non-zero session identifier.
std::uint64_t NewSessionId();

// Asks the sink, every half second, until it has answered in version 2
// (version 1 too, until any answer), and once the cookie is known, until
// the session is registered. A sink that answers only version 1 is asked in
// version 2 twice more, then taken for what it is.
void KeepAsking(SendSocket& sock, FarEnd& far, Nanos now);

// Reads every answer waiting on the socket. Answers for another session,
// or to a request older than the latest that mattered, are ignored. A
// version-2 answer's cookie goes into the data from then on.
void ReadAnswers(SendSocket& sock, FarEnd& far);

// The fill part begins: an in-run request marks where (the sink reads the
// link's own figures up to it), and the final requests will name it.
void StartFill(SendSocket& sock, FarEnd& far);

// Sends the final counts and waits for their answer, asking again a few
// times, for at most about two seconds in all.
std::optional<Report> AskFinalReport(SendSocket& sock, FarEnd& far);

// Why a final report gives no far-end figure: the sink did not count the
// session, or its counts cannot be (more received than sent). Empty when
// the figure stands. `Why` is the short word for the JSON result, `words`
// the sentence for a failure.
struct Untrusted {
  std::string why;
  std::string words;
};
std::optional<Untrusted> WhyUntrusted(const Report& report, const SendSocket& sock);

// Asking the sink what arrived. Data datagrams carry the session and their
// sequence numbers from the first one on; a report request, alongside the
// first data, finds out within one round trip whether a sink answers, and
// one at the end (repeated, since the link may be lossy) carries what was
// sent, so that loss at the tail counts too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pace_clock.h"
#include "send_socket.h"
#include "sink/wire.h"
#include "tester_args.h"

struct FarEnd {
  SinkReports mode = SinkReports::kAuto;
  std::string sink;  // for messages
  std::uint32_t next_request = 1;
  std::uint32_t final_from = 0;  // the first request that carried the final counts
  Nanos next_probe = 0;
  bool heard = false;  // the sink answered at least once
  std::optional<Report> final_report;
};

// A random, non-zero session identifier.
std::uint64_t NewSessionId();

// While the sink has not been heard: asks it again every half second.
void ProbeWhileUnheard(SendSocket& sock, FarEnd& far, Nanos now);

// Reads every answer waiting on the socket. Answers for another session,
// or to a request older than the latest that mattered, are ignored.
void ReadAnswers(SendSocket& sock, FarEnd& far);

// Sends the final counts and waits for their answer, asking again a few
// times, for at most about two seconds in all.
std::optional<Report> AskFinalReport(SendSocket& sock, FarEnd& far);

// The lines nicprobe-sink writes on standard error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receive/datagram.h"
#include "receive/session_table.h"

// "finished session=0123456789abcdef peer=192.0.2.7:40000 bytes=... datagrams=...
// lost=... reordered=... duplicated=... rate=93.52Mbit/s": bytes are IP bytes
// of the distinct datagrams, the rate is theirs over the time from the first
// arrival to the last ("rate=-" when that time is zero).
std::string FormatFinished(const FinishedSession& session);

// "dropped short=0 magic=2 ... table-full=0 unanswerable=0 answers-failed=0"
std::string FormatDrops(const DropCounts& drops);

// "finished 40000 sessions without a report exchange, from 3 sources": the
// sessions that never took part in a report exchange (junk, floods), in one
// line instead of one line each. Sources are peer addresses, ports aside.
std::string FormatUnexchanged(std::uint64_t sessions, std::uint64_t sources);

// "table full (65536 sessions): 1234 new sessions refused in the last 1.0 s"
std::string FormatRefused(std::uint64_t refused, std::size_t max_sessions, double seconds);

// The peer addresses, ports aside, that the sessions without a report
// exchange came from: exact, as a batch of finished sessions is bounded by
// the table.
std::uint64_t CountUnexchangedSources(const std::vector<FinishedSession>& sessions);

// "finished 30000 version-2 sessions never vouched for by the cookie, from
// 200 sources", or with the fleet's key required "finished 30000 unsigned
// sessions, kept out of the record, from 200 sources": sessions that took
// part in a report exchange but that no real tester of the fleet makes (a
// spoofed sender never sees the cookie, and cannot sign).
std::string FormatUnvouched(std::uint64_t sessions, std::uint64_t sources, bool require_key);

// Whether a finished session gets a line of its own: it took part in a
// report exchange and, with the fleet's key required, was signed; without,
// was vouched for by the cookie, signed, or spoke version 1 (which has no
// cookie, so a version-1 tester cannot be told from a spoofed one).
bool HasOwnLine(const FinishedSession& session, bool require_key);

// What one batch of finished sessions is logged as: a finished line for each
// session that HasOwnLine, one FormatUnvouched line for the other ones with a
// report exchange, and one FormatUnexchanged line for the rest, when there
// are any.
std::vector<std::string> FinishedLines(const std::vector<FinishedSession>& sessions,
                                       bool require_key = false);

// Logs "nicprobe-sink: " + text as one line on standard error, cut to fit in
// PIPE_BUF bytes so that it is written in one piece. While the log writer
// runs, the line goes through its queue and LogLine never waits for the
// reader; before, it is written at once, waiting a second at most.
void LogLine(std::string_view text);

// From here on, LogLine queues for a writer thread of its own. Call it with
// the stop signals blocked, so that the writer inherits their mask.
void StartLogWriter();

// Lets the writer write what is queued for at most kLogFlushBudget, then
// ends it. A writer stuck in a write is left behind, never waited for.
void StopLogWriter();

// The log writer's run over a scope: every return from it flushes the log.
struct LogWriterRun {
  LogWriterRun() { StartLogWriter(); }
  ~LogWriterRun() { StopLogWriter(); }
  LogWriterRun(const LogWriterRun&) = delete;
  LogWriterRun& operator=(const LogWriterRun&) = delete;
};

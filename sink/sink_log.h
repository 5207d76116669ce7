// The lines nicprobe-sink writes on standard error.
#pragma once

#include <string>
#include <string_view>

#include "datagram.h"
#include "session_table.h"

// "finished session=0123456789abcdef peer=192.0.2.7:40000 bytes=... datagrams=...
// lost=... reordered=... duplicated=... rate=93.52Mbit/s": bytes are IP bytes
// of the distinct datagrams, the rate is theirs over the time from the first
// arrival to the last ("rate=-" when that time is zero).
std::string FormatFinished(const FinishedSession& session);

// "dropped short=0 magic=2 ... table-full=0 unanswerable=0 answers-failed=0"
std::string FormatDrops(const DropCounts& drops);

// Writes "nicprobe-sink: " + text + "\n" to standard error in one write, so
// that lines from several threads never mix.
void LogLine(std::string_view text);

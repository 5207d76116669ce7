// `nicprobe-sink history`: the record read back in a terminal, a
// spreadsheet or a script, newest first, committed beside delivered.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"

// args: what follows "history" on the command line. Returns the exit
// status: 0, 1 when the record cannot be read, 2 for a bad option.
int RunHistory(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A time on the command line: ISO 8601 (2026-12-15, 2026-12-15T10:00,
// with seconds and a fraction, Z or +02:00 / -0500; UTC when no zone is
// given) or a span back from now_unix_ms (90m, 24h, 7d; s and w too).
Result<std::int64_t> ParseHistoryTime(const std::string& text, std::int64_t now_unix_ms);

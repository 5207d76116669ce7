// Times as the record's readers write and read them: ISO 8601 in UTC, and
// spans back from now, for `history`, the JSON API and the pages' queries.
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"

// Milliseconds since the Unix epoch by the system clock.
std::int64_t NowUnixMs();

// "2026-12-15T17:25:38.123Z".
std::string IsoUtc(std::int64_t unix_ms);

// "2026-12-15 17:25:38": to the second, for a table.
std::string TableUtc(std::int64_t unix_ms);

// ISO 8601 (2026-12-15, 2026-12-15T10:00, with seconds and a fraction, Z or
// +02:00 / -0500; UTC when no zone is given) or a span back from
// now_unix_ms (90m, 24h, 7d; s and w too), in milliseconds since the epoch.
Result<std::int64_t> ParseTimeOrSpan(const std::string& text, std::int64_t now_unix_ms);

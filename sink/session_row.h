// A finished session turned into the record's row: the tester's labels made
// fit to keep, the counts, and the rate worked out as the tester works out
// its far-end figure.
#pragma once

#include <cstdint>
#include <string>

#include "receive/session_table.h"
#include "record/record_row.h"

// Both clocks read at one moment, so that the sink's monotonic arrival times
// can be told as wall-clock times.
struct RowClock {
  std::uint64_t monotonic_ns = 0;
  std::int64_t unix_ms = 0;
};

RowClock ReadRowClock();

// Whether the tester said it measured its link alone (the wire's
// kMeasuredAlone); the row's measured_alone.
bool MeasuredAlone(const FinishedSession& session);

RecordRow RowOf(const FinishedSession& session, RowEnding ending, const std::string& sink_id,
                const RowClock& clock);

// Finished sessions on their way to the record: the sessions that owe a row
// become one, unless the fleet's key is required and they lack it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "receive/session_table.h"
#include "record/record_writer.h"
#include "session_row.h"

struct RecordFeed {
  RecordWriter* writer = nullptr;  // null: no record is kept
  std::string sink_id;
  bool require_key = false;
  std::atomic<std::uint64_t> offered{0};
  std::atomic<std::uint64_t> unsigned_refused{0};  // answered, but kept out for want of the key
};

void FeedRow(RecordFeed& feed, const FinishedSession& session, RowEnding ending, const RowClock& clock);

// The sessions that expired or were taken at the stop and still owe a row.
void FeedRows(RecordFeed& feed, const std::vector<FinishedSession>& sessions, RowEnding ending);

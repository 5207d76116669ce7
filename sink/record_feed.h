// Finished sessions on their way to the record: the sessions that owe a row
// become one, unless they lack the fleet's signature and either the key is
// required or the budget of unsigned rows is spent.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "receive/session_table.h"
#include "record/record_writer.h"
#include "session_row.h"
#include "unsigned_budget.h"

struct RecordFeed {
  RecordWriter* writer = nullptr;  // null: no record is kept
  std::string sink_id;
  bool require_key = false;
  std::atomic<std::uint64_t> offered{0};
  std::atomic<std::uint64_t> unsigned_refused{0};  // answered, but kept out for want of the key
  UnsignedBudget unsigned_budget;
  std::atomic<std::uint64_t> unsigned_over_budget{0};  // counted, but kept out: over the budget
};

void FeedRow(RecordFeed& feed, const FinishedSession& session, RowEnding ending, const RowClock& clock);

// The sessions that expired or were taken at the stop and still owe a row.
void FeedRows(RecordFeed& feed, const std::vector<FinishedSession>& sessions, RowEnding ending);

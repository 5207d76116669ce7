// The sink's own counters as /metrics shows them: a copy the main loop
// refreshes once a second from what the receiving threads, the session
// table and the record's writer publish, read by the web server's thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "receive/datagram.h"
#include "receive/stamp_reflector.h"
#include "record/record_writer.h"

struct SinkStats {
  std::uint64_t sessions_open = 0;
  std::uint64_t sessions_vouched = 0;      // of the open ones, admitted by the cookie
  std::uint64_t sessions_refused = 0;      // new sessions turned away for want of room
  std::uint64_t sessions_recorded = 0;     // offered to the record as rows
  std::uint64_t unsigned_refused = 0;      // answered, kept out of the record for want of the fleet's key
  std::uint64_t unsigned_over_budget = 0;  // counted, kept out of the record: over the unsigned rows' budget
  DropCounts drops;
  bool record_kept = false;
  RecordWriterCounts record;
  bool stamp_on = false;  // the STAMP reflector runs
  StampCounts stamp;
};

class SinkStatsBoard {
 public:
  void Publish(const SinkStats& stats) {
    std::lock_guard lock(mutex_);
    stats_ = stats;
  }
  SinkStats Read() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }

 private:
  mutable std::mutex mutex_;
  SinkStats stats_;
};

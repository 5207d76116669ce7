#include "record_feed.h"

void FeedRow(RecordFeed& feed, const FinishedSession& session, RowEnding ending, const RowClock& clock) {
  if (feed.writer == nullptr) return;
  if (feed.require_key && !session.story.authenticated) {
    feed.unsigned_refused.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!session.story.authenticated &&
      !TakeUnsignedRow(feed.unsigned_budget, session.peer, clock.monotonic_ns)) {
    feed.unsigned_over_budget.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  feed.offered.fetch_add(1, std::memory_order_relaxed);
  feed.writer->Offer(RowOf(session, ending, feed.sink_id, clock));
}

void FeedRows(RecordFeed& feed, const std::vector<FinishedSession>& sessions, RowEnding ending) {
  if (feed.writer == nullptr) return;
  RowClock clock = ReadRowClock();
  for (const FinishedSession& session : sessions) {
    if (OwesRow(session)) FeedRow(feed, session, ending, clock);
  }
}

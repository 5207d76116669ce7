#include "session_table.h"

namespace {

// splitmix64's finalizer: every input bit reaches every output bit.
std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

TableShard& ShardOf(SessionTable& table, std::uint64_t session_id) {
  // The top bits pick the shard; the map's buckets use the bottom ones.
  return table.Shards[table.Hash(session_id) >> 58];
}
static_assert(kShards == 64, "ShardOf takes 6 bits");

FinishedSession Finish(const Session& session) {
  return FinishedSession{session.Id, session.Counts, session.Peer};
}

template <typename Predicate>
void TakeIf(SessionTable& table, Predicate finished, std::vector<FinishedSession>& out) {
  for (TableShard& shard : table.Shards) {
    std::lock_guard lock(shard.Mutex);
    for (auto it = shard.Sessions.begin(); it != shard.Sessions.end();) {
      if (finished(it->second)) {
        out.push_back(Finish(it->second));
        it = shard.Sessions.erase(it);
        table.Count.fetch_sub(1, std::memory_order_relaxed);
      } else {
        ++it;
      }
    }
  }
}

}  // namespace

std::size_t KeyedHash::operator()(std::uint64_t id) const { return Mix(id ^ Key); }

SessionTable::SessionTable(std::size_t max_sessions, std::uint64_t idle_ns, std::uint64_t hash_key)
    : MaxSessions(max_sessions), IdleNs(idle_ns), Hash{hash_key} {
  for (TableShard& shard : Shards) shard.Sessions = decltype(shard.Sessions)(0, Hash);
}

bool AddData(SessionTable& table, const DataMessage& data, std::uint64_t ip_bytes,
             const UdpAddress& peer, std::uint64_t now_ns) {
  TableShard& shard = ShardOf(table, data.SessionId);
  std::lock_guard lock(shard.Mutex);
  auto it = shard.Sessions.find(data.SessionId);
  if (it == shard.Sessions.end()) {
    if (table.Count.fetch_add(1, std::memory_order_relaxed) >= table.MaxSessions) {
      table.Count.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    it = shard.Sessions.try_emplace(data.SessionId).first;
    it->second.Id = data.SessionId;
  }
  Session& session = it->second;
  session.Peer = peer;
  CountData(session, data.Sequence, ip_bytes, now_ns);
  return true;
}

Report AnswerRequest(SessionTable& table, const ReportRequest& request, const UdpAddress& peer,
                     std::uint64_t now_ns) {
  TableShard& shard = ShardOf(table, request.SessionId);
  std::lock_guard lock(shard.Mutex);
  auto it = shard.Sessions.find(request.SessionId);
  if (it == shard.Sessions.end()) return MakeReport(nullptr, request);
  Session& session = it->second;
  session.Peer = peer;
  session.LastActivityNs = std::max(session.LastActivityNs, now_ns);
  CountRequest(session, request);
  return MakeReport(&session.Counts, request);
}

std::vector<FinishedSession> ExpireIdle(SessionTable& table, std::uint64_t now_ns) {
  std::vector<FinishedSession> finished;
  TakeIf(table, [&](const Session& s) {
    // A receiving thread's clock reading may be a little ahead of ours.
    return now_ns >= s.LastActivityNs && now_ns - s.LastActivityNs >= table.IdleNs;
  }, finished);
  return finished;
}

std::vector<FinishedSession> TakeAll(SessionTable& table) {
  std::vector<FinishedSession> finished;
  TakeIf(table, [](const Session&) { return true; }, finished);
  return finished;
}

bool LookUp(SessionTable& table, std::uint64_t session_id, FinishedSession& out) {
  TableShard& shard = ShardOf(table, session_id);
  std::lock_guard lock(shard.Mutex);
  auto it = shard.Sessions.find(session_id);
  if (it == shard.Sessions.end()) return false;
  out = Finish(it->second);
  return true;
}

#include "session_table.h"

#include <algorithm>

namespace {

// splitmix64's finalizer: every input bit reaches every output bit.
std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

TableShard& ShardOf(SessionTable& table, std::uint64_t session_id) {
  // The top bits pick the shard; the bottom ones the slot within it.
  return table.Shards[table.Hash(session_id) >> 58];
}
static_assert(kShards == 64, "ShardOf takes 6 bits");

constexpr std::size_t kNotFound = ~std::size_t{0};
constexpr std::size_t kFirstSlots = 16;

std::size_t Home(const SessionTable& table, const TableShard& shard, std::uint64_t id) {
  return table.Hash(id) & (shard.Slots.size() - 1);
}

std::size_t Find(const SessionTable& table, const TableShard& shard, std::uint64_t id) {
  if (shard.Slots.empty()) return kNotFound;
  std::size_t mask = shard.Slots.size() - 1;
  for (std::size_t i = Home(table, shard, id);; i = (i + 1) & mask) {
    if (shard.Slots[i].Id == id) return i;
    if (shard.Slots[i].Id == 0) return kNotFound;
  }
}

void Place(const SessionTable& table, TableShard& shard, SessionSlot slot) {
  std::size_t mask = shard.Slots.size() - 1;
  std::size_t i = Home(table, shard, slot.Id);
  while (shard.Slots[i].Id != 0) i = (i + 1) & mask;
  shard.Slots[i] = std::move(slot);
}

// Makes room for one more, keeping the slots at most half full.
void Reserve(const SessionTable& table, TableShard& shard) {
  if ((shard.Used + 1) * 2 <= shard.Slots.size()) return;
  std::vector<SessionSlot> old = std::move(shard.Slots);
  shard.Slots = std::vector<SessionSlot>(std::max(kFirstSlots, old.size() * 2));
  for (SessionSlot& slot : old) {
    if (slot.Id != 0) Place(table, shard, std::move(slot));
  }
}

// Empties slot i and moves later slots of the same run back into the hole,
// so that every lookup still finds its session before an empty slot.
void Erase(const SessionTable& table, TableShard& shard, std::size_t i) {
  std::size_t mask = shard.Slots.size() - 1;
  for (std::size_t j = (i + 1) & mask; shard.Slots[j].Id != 0; j = (j + 1) & mask) {
    std::size_t home = Home(table, shard, shard.Slots[j].Id);
    // Slot j may move to i unless its home lies cyclically in (i, j].
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      shard.Slots[i] = std::move(shard.Slots[j]);
      i = j;
    }
  }
  shard.Slots[i] = SessionSlot{};
  --shard.Used;
}

FinishedSession Finish(const Session& session) {
  return FinishedSession{session.Id, session.Counts, session.Peer};
}

template <typename Predicate>
void TakeIf(SessionTable& table, Predicate finished, std::vector<FinishedSession>& out) {
  std::vector<std::uint64_t> ids;
  for (TableShard& shard : table.Shards) {
    std::lock_guard lock(shard.Mutex);
    ids.clear();
    for (const SessionSlot& slot : shard.Slots) {
      if (slot.Id != 0 && finished(*slot.Entry)) ids.push_back(slot.Id);
    }
    for (std::uint64_t id : ids) {
      std::size_t i = Find(table, shard, id);
      out.push_back(Finish(*shard.Slots[i].Entry));
      Erase(table, shard, i);
      table.Count.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

std::size_t KeyedHash::operator()(std::uint64_t id) const { return Mix(id ^ Key); }

SessionTable::SessionTable(std::size_t max_sessions, std::uint64_t idle_ns, std::uint64_t hash_key)
    : MaxSessions(max_sessions), IdleNs(idle_ns), Hash{hash_key} {}

bool AddData(SessionTable& table, const DataMessage& data, std::uint64_t ip_bytes, const UdpAddress& peer,
             std::uint64_t now_ns) {
  TableShard& shard = ShardOf(table, data.SessionId);
  std::lock_guard lock(shard.Mutex);
  std::size_t i = Find(table, shard, data.SessionId);
  Session* session = i == kNotFound ? nullptr : shard.Slots[i].Entry.get();
  if (session == nullptr) {
    if (table.Count.fetch_add(1, std::memory_order_relaxed) >= table.MaxSessions) {
      table.Count.fetch_sub(1, std::memory_order_relaxed);
      return false;
    }
    Reserve(table, shard);
    auto entry = std::make_unique<Session>();
    entry->Id = data.SessionId;
    session = entry.get();
    Place(table, shard, SessionSlot{data.SessionId, std::move(entry)});
    ++shard.Used;
  }
  session->Peer = peer;
  CountData(*session, data.Sequence, ip_bytes, now_ns);
  return true;
}

Report AnswerRequest(SessionTable& table, const ReportRequest& request, const UdpAddress& peer,
                     std::uint64_t now_ns) {
  TableShard& shard = ShardOf(table, request.SessionId);
  std::lock_guard lock(shard.Mutex);
  std::size_t i = Find(table, shard, request.SessionId);
  if (i == kNotFound) return MakeReport(nullptr, request);
  Session& session = *shard.Slots[i].Entry;
  session.Peer = peer;
  session.LastActivityNs = std::max(session.LastActivityNs, now_ns);
  CountRequest(session, request);
  return MakeReport(&session.Counts, request);
}

std::vector<FinishedSession> ExpireIdle(SessionTable& table, std::uint64_t now_ns) {
  std::vector<FinishedSession> finished;
  TakeIf(
      table,
      [&](const Session& s) {
        // A receiving thread's clock reading may be a little ahead of ours.
        return now_ns >= s.LastActivityNs && now_ns - s.LastActivityNs >= table.IdleNs;
      },
      finished);
  return finished;
}

std::vector<FinishedSession> TakeAll(SessionTable& table) {
  std::vector<FinishedSession> finished;
  TakeIf(
      table, [](const Session&) { return true; }, finished);
  return finished;
}

bool LookUp(SessionTable& table, std::uint64_t session_id, FinishedSession& out) {
  TableShard& shard = ShardOf(table, session_id);
  std::lock_guard lock(shard.Mutex);
  std::size_t i = Find(table, shard, session_id);
  if (i == kNotFound) return false;
  out = Finish(*shard.Slots[i].Entry);
  return true;
}

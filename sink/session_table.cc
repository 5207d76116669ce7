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
  return table.Shards[table.hash(session_id) >> 58];
}
static_assert(kShards == 64, "ShardOf takes 6 bits");

constexpr std::size_t kNotFound = ~std::size_t{0};
constexpr std::size_t kFirstSlots = 16;

std::size_t Home(const SessionTable& table, const TableShard& shard, std::uint64_t id) {
  return table.hash(id) & (shard.slots.size() - 1);
}

std::size_t Find(const SessionTable& table, const TableShard& shard, std::uint64_t id) {
  if (shard.slots.empty()) return kNotFound;
  std::size_t mask = shard.slots.size() - 1;
  for (std::size_t i = Home(table, shard, id);; i = (i + 1) & mask) {
    if (shard.slots[i].id == id) return i;
    if (shard.slots[i].id == 0) return kNotFound;
  }
}

void Place(const SessionTable& table, TableShard& shard, SessionSlot slot) {
  std::size_t mask = shard.slots.size() - 1;
  std::size_t i = Home(table, shard, slot.id);
  while (shard.slots[i].id != 0) i = (i + 1) & mask;
  shard.slots[i] = std::move(slot);
}

// Makes room for one more, keeping the slots at most half full.
void Reserve(const SessionTable& table, TableShard& shard) {
  if ((shard.used + 1) * 2 <= shard.slots.size()) return;
  std::vector<SessionSlot> old = std::move(shard.slots);
  shard.slots = std::vector<SessionSlot>(std::max(kFirstSlots, old.size() * 2));
  for (SessionSlot& slot : old) {
    if (slot.id != 0) Place(table, shard, std::move(slot));
  }
}

// Empties slot i and moves later slots of the same run back into the hole,
// so that every lookup still finds its session before an empty slot.
void Erase(const SessionTable& table, TableShard& shard, std::size_t i) {
  std::size_t mask = shard.slots.size() - 1;
  for (std::size_t j = (i + 1) & mask; shard.slots[j].id != 0; j = (j + 1) & mask) {
    std::size_t home = Home(table, shard, shard.slots[j].id);
    // Slot j may move to i unless its home lies cyclically in (i, j].
    bool stays = i <= j ? (i < home && home <= j) : (i < home || home <= j);
    if (!stays) {
      shard.slots[i] = std::move(shard.slots[j]);
      i = j;
    }
  }
  shard.slots[i] = SessionSlot{};
  --shard.used;
}

FinishedSession Finish(const Session& session) {
  return FinishedSession{session.id, session.counts, session.peer, session.exchanged};
}

template <typename Predicate>
void TakeIf(SessionTable& table, Predicate finished, std::vector<FinishedSession>& out) {
  std::vector<std::uint64_t> ids;
  for (TableShard& shard : table.Shards) {
    std::lock_guard lock(shard.mutex);
    ids.clear();
    for (const SessionSlot& slot : shard.slots) {
      if (slot.id != 0 && finished(*slot.entry)) ids.push_back(slot.id);
    }
    for (std::uint64_t id : ids) {
      std::size_t i = Find(table, shard, id);
      out.push_back(Finish(*shard.slots[i].entry));
      Erase(table, shard, i);
      table.count.fetch_sub(1, std::memory_order_relaxed);
    }
  }
}

}  // namespace

std::size_t KeyedHash::operator()(std::uint64_t id) const { return Mix(id ^ key); }

SessionTable::SessionTable(std::size_t max_sessions, std::uint64_t idle_ns, std::uint64_t hash_key)
    : max_sessions(max_sessions), idle_ns(idle_ns), hash{hash_key} {}

bool AddData(SessionTable& table, const DataMessage& data, std::uint64_t ip_bytes, const UdpAddress& peer,
             std::uint64_t now_ns) {
  TableShard& shard = ShardOf(table, data.session_id);
  std::lock_guard lock(shard.mutex);
  std::size_t i = Find(table, shard, data.session_id);
  Session* session = i == kNotFound ? nullptr : shard.slots[i].entry.get();
  if (session == nullptr) {
    if (table.count.fetch_add(1, std::memory_order_relaxed) >= table.max_sessions) {
      table.count.fetch_sub(1, std::memory_order_relaxed);
      table.refused.fetch_add(1, std::memory_order_relaxed);
      return false;
    }
    Reserve(table, shard);
    auto entry = std::make_unique<Session>();
    entry->id = data.session_id;
    session = entry.get();
    Place(table, shard, SessionSlot{data.session_id, std::move(entry)});
    ++shard.used;
  }
  session->peer = peer;
  CountData(*session, data.sequence, ip_bytes, now_ns);
  return true;
}

Report AnswerRequest(SessionTable& table, const ReportRequest& request, const UdpAddress& peer,
                     std::uint64_t now_ns) {
  TableShard& shard = ShardOf(table, request.session_id);
  std::lock_guard lock(shard.mutex);
  std::size_t i = Find(table, shard, request.session_id);
  if (i == kNotFound) return MakeReport(nullptr, request);
  Session& session = *shard.slots[i].entry;
  session.peer = peer;
  session.last_activity_ns = std::max(session.last_activity_ns, now_ns);
  CountRequest(session, request);
  session.exchanged = true;
  return MakeReport(&session.counts, request);
}

std::vector<FinishedSession> ExpireIdle(SessionTable& table, std::uint64_t now_ns) {
  std::vector<FinishedSession> finished;
  TakeIf(
      table,
      [&](const Session& s) {
        // A receiving thread's clock reading may be a little ahead of ours.
        return now_ns >= s.last_activity_ns && now_ns - s.last_activity_ns >= table.idle_ns;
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
  std::lock_guard lock(shard.mutex);
  std::size_t i = Find(table, shard, session_id);
  if (i == kNotFound) return false;
  out = Finish(*shard.slots[i].entry);
  return true;
}

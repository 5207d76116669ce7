#include "session_table.h"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <stdexcept>

namespace {

// splitmix64's finalizer: every input bit reaches every output bit.
std::uint64_t Mix(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

TableShard& ShardOf(SessionTable& table, std::uint64_t session_id) {
  // The top bits pick the shard; the bottom ones the slot within it.
  return table.shards[table.hash(session_id) >> 58];
}
static_assert(kShards == 64, "ShardOf takes 6 bits");

constexpr std::size_t kNotFound = ~std::size_t{0};
constexpr std::size_t kLeastShardSlots = 16;

// Slots per shard: room for twice its share of both kinds of session, so
// that the keyed hash's spread never fills one before the table is full.
std::size_t ShardSlots(std::size_t max_sessions) {
  std::size_t share = 2 * 2 * max_sessions / kShards + 1;
  std::size_t slots = kLeastShardSlots;
  while (slots < share) slots *= 2;
  return slots;
}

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

// Whether one more keeps the slots at most three quarters full, so that
// runs stay short.
bool HasRoom(const TableShard& shard) { return (shard.used + 1) * 4 <= shard.slots.size() * 3; }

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

ArrivalSeries& SeriesAt(SessionTable& table, const Session& session) {
  return table.series.parts[session.series_place].series;
}

FinishedSession Finish(SessionTable& table, const Session& session) {
  FinishedSession finished{.id = session.id,
                           .counts = session.counts,
                           .story = session.story,
                           .last_activity_ns = session.last_activity_ns,
                           .peer = session.peer,
                           .exchanged = session.exchanged,
                           .vouched = session.vouched};
  if (session.vouched) {
    finished.has_series = true;
    finished.series = SeriesAt(table, session);
    finished.series_clock = SeriesClock{session.story.started_ns, session.story.series_shift};
    const VouchedPart& part = table.series.parts[session.series_place];
    finished.later_half = part.later_half;
    finished.latest_in_run = part.latest_in_run;
    finished.fill_from = part.fill_from;
    finished.probes = part.probes;
    finished.probes_signed = part.probes_signed;
  }
  return finished;
}

// The session's series: it has one from the moment it is vouched for.
void TakeSeries(SessionTable& table, Session& session) {
  SeriesPool& pool = table.series;
  std::lock_guard lock(pool.mutex);
  std::uint32_t place = 0;
  if (pool.given_back != 0) {
    place = pool.given_back - 1;
    VouchedPart& part = pool.parts[place];
    pool.given_back = part.series.buckets[0].ip_bytes;
    part = VouchedPart{};
  } else {
    place = pool.unused++;
  }
  session.series_place = static_cast<std::uint16_t>(place);
}

void GiveBackSeries(SessionTable& table, const Session& session) {
  if (!session.vouched) return;
  SeriesPool& pool = table.series;
  std::lock_guard lock(pool.mutex);
  pool.parts[session.series_place].series.buckets[0].ip_bytes = pool.given_back;
  pool.given_back = std::uint32_t{session.series_place} + 1;
}

void NoteLaterHalf(SessionTable& table, const Session& session, std::uint64_t now_ns) {
  LaterHalf& half = table.series.parts[session.series_place].later_half;
  const SessionCounts& counts = session.counts;
  table.series.parts[session.series_place].latest_in_run =
      InRunMark{.seen = true, .sent = counts.datagrams_sent, .received = counts.datagrams, .at_ns = now_ns};
  std::uint64_t send_ns = std::uint64_t{session.story.labels.send_duration_ms} * 1'000'000;
  if (half.seen || send_ns == 0 || counts.datagrams == 0 || now_ns < counts.first_arrival_ns + send_ns / 2)
    return;
  half = LaterHalf{.seen = true, .sent = counts.datagrams_sent, .received = counts.datagrams};
}

void CountArrival(SessionTable& table, Session& session, std::uint64_t now_ns, std::uint64_t ip_bytes,
                  std::uint64_t datagrams) {
  if (!session.vouched) return;
  SeriesClock clock{session.story.started_ns, session.story.series_shift};
  AddArrival(SeriesAt(table, session), clock, now_ns, ip_bytes, datagrams);
  session.story.series_shift = clock.shift;
}

Session* FindSession(const SessionTable& table, const TableShard& shard, std::uint64_t id) {
  std::size_t i = Find(table, shard, id);
  return i == kNotFound ? nullptr : shard.slots[i].entry.get();
}

std::atomic<std::size_t>& KindCount(SessionTable& table, bool vouched) {
  return vouched ? table.vouched : table.plain;
}

// Takes one place of the kind, when one is left. A full kind is seen
// without writing to the shared counter, which every receiving thread
// would otherwise pull to its own core for each datagram of a flood.
bool Admit(SessionTable& table, bool vouched) {
  std::atomic<std::size_t>& kind = KindCount(table, vouched);
  bool full = kind.load(std::memory_order_relaxed) >= table.max_sessions;
  if (!full && kind.fetch_add(1, std::memory_order_relaxed) >= table.max_sessions) {
    kind.fetch_sub(1, std::memory_order_relaxed);
    full = true;
  }
  if (full) {
    table.refused.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  table.count.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void Release(SessionTable& table, bool vouched) {
  KindCount(table, vouched).fetch_sub(1, std::memory_order_relaxed);
  table.count.fetch_sub(1, std::memory_order_relaxed);
}

// A new session of the kind; null when its kind has no room.
Session* StartSession(SessionTable& table, TableShard& shard, std::uint64_t id, bool vouched,
                      std::uint64_t now_ns) {
  if (!HasRoom(shard)) {
    table.refused.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  if (!Admit(table, vouched)) return nullptr;
  auto entry = std::make_unique<Session>();
  entry->id = id;
  entry->vouched = vouched;
  entry->story.started_ns = now_ns;
  if (vouched) TakeSeries(table, *entry);
  Session* session = entry.get();
  Place(table, shard, SessionSlot{id, std::move(entry)});
  ++shard.used;
  return session;
}

// A session vouched for from its first datagram on, while the plain room is
// full: its tester's datagrams sent before the cookie reached it (a round
// trip's worth) most likely found no room there, so it is counted from
// `first` on, the first sequence number it shows or what its tester had
// sent by the request that showed the cookie.
void CountFromCookie(SessionTable& table, Session& session, std::uint64_t first) {
  if (table.plain.load(std::memory_order_relaxed) < table.max_sessions) return;
  session.counts.counted_from = first;
  session.story.counted_from_cookie = true;
}

// A plain session that has shown the cookie moves to the vouched room,
// when there is space there; it is counted on either way.
void Promote(SessionTable& table, Session& session) {
  if (table.vouched.fetch_add(1, std::memory_order_relaxed) >= table.max_sessions) {
    table.vouched.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  table.plain.fetch_sub(1, std::memory_order_relaxed);
  session.vouched = true;
  // What arrived before the cookie did (a round trip's worth) goes into
  // the bucket of its last arrival.
  TakeSeries(table, session);
  if (session.counts.datagrams > 0)
    CountArrival(table, session, session.counts.last_arrival_ns, session.counts.ip_bytes,
                 session.counts.datagrams);
}

template <typename Predicate>
void TakeIf(SessionTable& table, Predicate finished, std::vector<FinishedSession>& out) {
  std::vector<std::uint64_t> ids;
  for (TableShard& shard : table.shards) {
    std::lock_guard lock(shard.mutex);
    ids.clear();
    for (const SessionSlot& slot : shard.slots) {
      if (slot.id != 0 && finished(*slot.entry)) ids.push_back(slot.id);
    }
    for (std::uint64_t id : ids) {
      std::size_t i = Find(table, shard, id);
      out.push_back(Finish(table, *shard.slots[i].entry));
      GiveBackSeries(table, *shard.slots[i].entry);
      Release(table, shard.slots[i].entry->vouched);
      Erase(table, shard, i);
    }
  }
}

ArrivalRates ReportedRates(const FinishedSession& session) {
  ArrivalRates rates;
  if (!session.has_series) return rates;
  rates.flags = kRatesCounted;
  if (std::optional<double> own = OwnLossOf(session)) {
    rates.flags |= kOwnLossTold;
    rates.own_loss_ppm = static_cast<std::uint32_t>(*own * 1e6 + 0.5);
  }
  RateFigures figures = RatesOf(session);
  if (!figures.told) return rates;
  rates.flags |= kRatesTold;
  rates.sustained_bitps = static_cast<std::uint64_t>(figures.sustained_bitps + 0.5);
  rates.peak_bitps = static_cast<std::uint64_t>(figures.peak_bitps + 0.5);
  rates.boost_bytes = figures.boost_bytes;
  rates.boost_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(figures.boost_ms, UINT32_MAX));
  return rates;
}

}  // namespace

bool EndsBeforeFill(const FinishedSession& session) {
  const InRunMark& mark = session.latest_in_run;
  return session.has_series && session.fill_from != 0 && mark.seen && mark.sent <= session.fill_from &&
         session.later_half.seen && mark.sent > session.later_half.sent &&
         mark.at_ns > session.counts.first_arrival_ns;
}

RunWindow RunWindowOf(const FinishedSession& session) {
  const SessionCounts& counts = session.counts;
  if (counts.datagrams == 0) return {};
  if (EndsBeforeFill(session)) return RunWindow{counts.first_arrival_ns, session.latest_in_run.at_ns};
  std::uint64_t window = counts.last_arrival_ns - counts.first_arrival_ns;
  std::uint64_t send_ns = std::uint64_t{session.story.labels.send_duration_ms} * 1'000'000;
  return RunWindow{counts.first_arrival_ns, counts.first_arrival_ns + std::max(window, send_ns)};
}

std::optional<double> OwnLossOf(const FinishedSession& session) {
  const LaterHalf& half = session.later_half;
  const SessionCounts& counts = session.counts;
  if (!session.has_series || !half.seen) return std::nullopt;
  bool before_fill = EndsBeforeFill(session);
  std::uint64_t sent_by_end = before_fill ? session.latest_in_run.sent : counts.datagrams_sent;
  std::uint64_t received_by_end = before_fill ? session.latest_in_run.received : counts.datagrams;
  if (sent_by_end <= half.sent) return std::nullopt;
  double sent = static_cast<double>(sent_by_end - half.sent);
  double received = static_cast<double>(received_by_end - std::min(received_by_end, half.received));
  return std::clamp(1 - received / sent, 0.0, 1.0);
}

RateFigures RatesOf(const FinishedSession& session) {
  if (!session.has_series) return {};
  return FiguresOf(session.series, session.series_clock, RunWindowOf(session));
}

std::size_t KeyedHash::operator()(std::uint64_t id) const { return Mix(id ^ key); }

SlotArena::SlotArena(std::size_t slot_count) : count(slot_count) {
  constexpr std::size_t kHugePage = 2 << 20;
  constexpr std::size_t kPage = 4096;
  std::size_t wanted = count * sizeof(SessionSlot);
  std::size_t unit = wanted >= kHugePage ? kHugePage : kPage;  // a small table stays small
  bytes = (wanted + unit - 1) / unit * unit;
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  madvise(block, bytes, MADV_HUGEPAGE);  // a hint: small pages work too
  slots = static_cast<SessionSlot*>(block);
  for (std::size_t i = 0; i < count; ++i) new (&slots[i]) SessionSlot();
}

SlotArena::~SlotArena() {
  for (std::size_t i = 0; i < count; ++i) slots[i].~SessionSlot();
  munmap(slots, bytes);
}

SeriesPool::SeriesPool(std::size_t places) : count(places) {
  if (count > kMaxSessionsOfAKind) throw std::invalid_argument("more sessions of a kind than series places");
  bytes = std::max<std::size_t>(1, count) * sizeof(VouchedPart);
  // Anonymous pages are zeros and take no memory until written.
  void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (block == MAP_FAILED) throw std::bad_alloc();
  parts = static_cast<VouchedPart*>(block);
}

SeriesPool::~SeriesPool() { munmap(parts, bytes); }

SessionTable::SessionTable(std::size_t max_sessions, std::uint64_t idle_ns, std::uint64_t hash_key)
    : max_sessions(max_sessions),
      idle_ns(idle_ns),
      hash{hash_key},
      arena(ShardSlots(max_sessions) * kShards),
      series(max_sessions) {
  std::size_t per_shard = ShardSlots(max_sessions);
  for (std::size_t i = 0; i < kShards; ++i)
    shards[i].slots = std::span(arena.slots + i * per_shard, per_shard);
}

bool Vouches(const CookieCheck& check, std::uint64_t session_id) {
  return check.maker != nullptr && check.presented != 0 &&
         check.presented == CookieOf(*check.maker, session_id);
}

bool AddData(SessionTable& table, const DataMessage& data, std::uint64_t ip_bytes, const UdpAddress& peer,
             std::uint64_t now_ns, const CookieCheck& check) {
  TableShard& shard = ShardOf(table, data.session_id);
  std::lock_guard lock(shard.mutex);
  Session* session = FindSession(table, shard, data.session_id);
  if (session == nullptr) {
    session = StartSession(table, shard, data.session_id, Vouches(check, data.session_id), now_ns);
    if (session == nullptr) return false;
    if (session->vouched) CountFromCookie(table, *session, data.sequence);
  } else if (!session->vouched && check.presented != 0 && Vouches(check, data.session_id)) {
    Promote(table, *session);
  }
  session->peer = peer;
  std::uint64_t counted = session->counts.datagrams;
  CountData(*session, data.sequence, ip_bytes, now_ns);
  if (session->counts.datagrams != counted) CountArrival(table, *session, now_ns, ip_bytes, 1);
  return true;
}

Answer AnswerRequest(SessionTable& table, const ReportRequest& request, const UdpAddress& peer,
                     std::uint64_t now_ns, const CookieCheck& check, bool probes_signed) {
  TableShard& shard = ShardOf(table, request.session_id);
  std::lock_guard lock(shard.mutex);
  Session* session = FindSession(table, shard, request.session_id);
  bool shows_cookie =
      check.presented != 0 && (session == nullptr || !session->vouched) && Vouches(check, request.session_id);
  bool registers = shows_cookie && (request.flags & kRequestFinal) == 0;
  if (session == nullptr && registers) {
    session = StartSession(table, shard, request.session_id, true, now_ns);
    if (session != nullptr) CountFromCookie(table, *session, request.datagrams_sent);
  }
  if (session == nullptr) {
    if (request.version == kWireVersion1) return Answer{Withheld::kUnknownVersion1, false, false, {}};
    Report report = MakeReport(nullptr, request);
    if (shows_cookie && table.vouched.load(std::memory_order_relaxed) >= table.max_sessions) {
      report.flags |= kReportSessionRefused;
    }
    return Answer{Withheld::kNo, false, false, report};
  }
  // An in-run request of a vouched session: a tester following what
  // arrives. Its answers come from a bucket of their own.
  // A latency request is answered from the same bucket, but marks nothing.
  bool latency = session->vouched && (request.flags & kRequestLatency) != 0 && session->exchanged;
  bool in_run =
      session->vouched && (request.flags & (kRequestFinal | kRequestLatency)) == 0 && session->exchanged;
  TokenBucket& bucket =
      in_run || latency ? table.series.parts[session->series_place].in_run_answers : session->answers;
  if (!TakeToken(bucket, in_run || latency ? kInRunAnswers : kSessionAnswers, now_ns))
    return Answer{Withheld::kSessionLimit, false, false, {}};
  if (shows_cookie && !session->vouched) Promote(table, *session);
  session->peer = peer;
  session->last_activity_ns = std::max(session->last_activity_ns, now_ns);
  session->exchanged = true;
  CountRequest(*session, request);
  if (in_run) NoteLaterHalf(table, *session, now_ns);
  if (session->vouched) {
    VouchedPart& part = table.series.parts[session->series_place];
    if (latency && (request.probes.told || request.probes.counted)) {
      part.probes = request.probes;
      part.probes_signed = probes_signed;
    }
    if ((request.flags & kRequestFinal) != 0 && request.fill_from != 0 && !session->story.recorded)
      part.fill_from = request.fill_from;
  }
  Answer answer{
      .vouched = session->vouched, .in_run = in_run, .report = MakeReport(&session->counts, request)};
  if ((request.flags & kRequestFinal) == 0) return answer;
  FinishedSession finished = Finish(table, *session);
  answer.report.rates = ReportedRates(finished);
  if (!session->story.recorded) {
    session->story.recorded = true;
    answer.final_row = std::move(finished);
  }
  return answer;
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

void PrefetchSlot(const SessionTable& table, std::uint64_t session_id) {
  std::size_t hash = table.hash(session_id);
  const TableShard& shard = table.shards[hash >> 58];
  // The shard's span is fixed from construction on, so reading it unlocked is safe.
  __builtin_prefetch(&shard.slots[hash & (shard.slots.size() - 1)]);
}

bool LookUp(SessionTable& table, std::uint64_t session_id, FinishedSession& out) {
  TableShard& shard = ShardOf(table, session_id);
  std::lock_guard lock(shard.mutex);
  std::size_t i = Find(table, shard, session_id);
  if (i == kNotFound) return false;
  out = Finish(table, *shard.slots[i].entry);
  return true;
}

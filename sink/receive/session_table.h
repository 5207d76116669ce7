// Every session the sink is counting, shared by the receiving threads:
// sharded by session id, one mutex per shard. Bounded in number, and a
// session that stays idle is finished and forgotten.
//
// Sessions are of two kinds, each with room of its own: vouched for, whose
// sender showed the sink's cookie, and plain (version-1 testers, and a
// version-2 tester's first datagrams before the cookie reaches it). A flood
// of made-up sessions from spoofed addresses never sees a cookie, so it can
// fill only the plain room; a version-2 tester always finds room among the
// vouched. A plain session that shows the cookie later moves over.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/monotonic_clock.h"
#include "base/wire.h"
#include "cookie.h"
#include "session.h"

inline constexpr std::size_t kDefaultMaxSessions = 65536;
inline constexpr std::size_t kMaxSessionsOfAKind = 65536;  // a session's series place is 16 bits
inline constexpr std::uint64_t kDefaultIdleSeconds = 30;

// The session id keyed with a secret chosen at start, so that no sender can
// pick ids that pile up in one shard or one bucket.
struct KeyedHash {
  std::uint64_t key = 0;
  std::size_t operator()(std::uint64_t id) const;
};

// Open addressing with linear probing: a lookup, done for every datagram,
// touches one slot and then the session, not a chain of nodes.
struct SessionSlot {
  std::uint64_t id = 0;  // 0: empty (no session has id 0)
  std::unique_ptr<Session> entry;
};

struct TableShard {
  std::mutex mutex;
  std::span<SessionSlot> slots;  // a power of two in size, at most three quarters full
  std::size_t used = 0;
};

inline constexpr std::size_t kShards = 64;

// Every shard's slots in one block, allocated once at its largest and backed
// by huge pages where the kernel has them: a flood's lookups of sessions
// that do not exist land all over the slots, and on small pages each would
// cost a page walk, which a virtual machine makes slower than the lookup.
struct SlotArena {
  explicit SlotArena(std::size_t slots);
  ~SlotArena();
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;
  SessionSlot* slots = nullptr;
  std::size_t count = 0;
  std::size_t bytes = 0;
};

// Where the later half of a run began, as the first in-run request to
// arrive in it saw it: what its tester had sent by then, and what had
// arrived (a request waits behind the data sent before it).
struct LaterHalf {
  bool seen = false;
  std::uint32_t pad = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// The latest in-run request as it found the session: what its tester had
// sent, what had arrived, and when. A tester asks at the start of its fill
// part (the commitment whatever arrives) and not after, so that this is
// where the part the link's own figures are read over ends.
struct InRunMark {
  bool seen = false;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t at_ns = 0;
};

// What only vouched sessions have: their arrivals per sub-interval and
// the answers to their in-run requests, apart from those every session
// gets (kSessionAnswers), so that in-run requests never use up a final
// request's.
struct VouchedPart {
  ArrivalSeries series;
  TokenBucket in_run_answers;
  LaterHalf later_half;
  InRunMark latest_in_run;
  std::uint32_t fill_from = 0;  // as the final request names it
  bool probes_signed = false;   // the latency request carried the fleet's signature
  ProbeFigures probes;          // from the latency request
};

// The vouched sessions' parts, one place each, set aside once and touched
// only as sessions take places (640 bytes each: 32 MiB of series,
// 2.5 MiB of answer buckets and later halves, and 5.5 MiB of in-run marks,
// fill starts and probes' figures for a full vouched room of 65536). Places given back are kept in a list
// threaded through their first word.
struct SeriesPool {
  explicit SeriesPool(std::size_t places);
  ~SeriesPool();
  SeriesPool(const SeriesPool&) = delete;
  SeriesPool& operator=(const SeriesPool&) = delete;
  std::mutex mutex;
  VouchedPart* parts = nullptr;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::uint32_t unused = 0;      // places from here on were never taken
  std::uint32_t given_back = 0;  // 1 + the first place given back; 0: none
};

struct SessionTable {
  SessionTable(std::size_t max_sessions, std::uint64_t idle_ns, std::uint64_t hash_key);

  const std::size_t max_sessions;  // of each kind
  const std::uint64_t idle_ns;
  const KeyedHash hash;
  std::atomic<std::size_t> count{0};  // of both kinds
  std::atomic<std::size_t> plain{0};
  std::atomic<std::size_t> vouched{0};
  SlotArena arena;
  SeriesPool series;
  std::atomic<std::uint64_t> refused{0};  // new sessions turned away for want of room
  TableShard shards[kShards];
};

// A session as it is when it ends, without its window.
struct FinishedSession {
  std::uint64_t id = 0;
  SessionCounts counts;
  SessionStory story;
  std::uint64_t last_activity_ns = 0;
  UdpAddress peer;
  bool exchanged = false;   // took part in a report exchange; junk never does
  bool vouched = false;     // its sender showed the sink's cookie
  bool has_series = false;  // it was vouched for, and counted per sub-interval
  ArrivalSeries series{};
  SeriesClock series_clock{};
  LaterHalf later_half{};
  InRunMark latest_in_run{};
  std::uint32_t fill_from = 0;
  ProbeFigures probes{};
  bool probes_signed = false;
};

// The link's own loss: the share lost of what was sent over the later half
// of the run, once the rate has settled (a tester that overdrove the link
// at first has followed what arrives by then); none when no in-run request
// arrived in that half, or nothing was sent in it.
std::optional<double> OwnLossOf(const FinishedSession& session);

// Whether the run had a fill part that the link's own figures leave out:
// the final request named where it began, and an in-run request came at or
// before it, after the later half began.
bool EndsBeforeFill(const FinishedSession& session);

// The run its rates are read over, and the rates; not told without a series.
RunWindow RunWindowOf(const FinishedSession& session);
RateFigures RatesOf(const FinishedSession& session);

// Whether a finished session still owes the record its row: it took part in
// a report exchange, and no final request of it was answered (which wrote
// the row then).
inline bool OwesRow(const FinishedSession& session) { return session.exchanged && !session.story.recorded; }

// The cookie a datagram shows, checked only when it matters (a session not
// yet vouched for), since working it out costs more than counting.
struct CookieCheck {
  CookieMaker* maker = nullptr;  // null: nothing is ever vouched for
  std::uint64_t presented = 0;   // 0: none shown
};

bool Vouches(const CookieCheck& check, std::uint64_t session_id);

// Counts a data datagram, starting the session when it is new. False, and
// nothing counted, when it is new and its kind has no room left.
bool AddData(SessionTable& table, const DataMessage& data, std::uint64_t ip_bytes, const UdpAddress& peer,
             std::uint64_t now_ns, const CookieCheck& check = {});

enum class Withheld : std::uint8_t {
  kNo,
  kUnknownVersion1,  // a version-1 tester takes any answer for the truth,
                     // so a session the sink is not counting gets none
  kSessionLimit,     // the session asked more often than kSessionAnswers, or kInRunAnswers
};

struct Answer {
  Withheld withheld = Withheld::kNo;
  bool vouched = false;  // about a session vouched for
  bool in_run = false;   // to an in-run request of a session vouched for
  Report report;
  // The session as its first answered final request leaves it: what its
  // row keeps. Later repeats of that request write nothing.
  std::optional<FinishedSession> final_row{};
};

// The answer to a request. A request starts a session only when it shows
// the cookie and is not the final one (a tester registering before its data
// arrives, so that a dead upstream reads as 0); otherwise requests cannot
// fill the table. For a session the sink is not counting the answer has no
// counts and no kReportSessionKnown flag, and kReportSessionRefused when
// the vouched room is full.
// A latency request of a vouched session leaves its probes' figures, told
// whether its signature was checked good.
Answer AnswerRequest(SessionTable& table, const ReportRequest& request, const UdpAddress& peer,
                     std::uint64_t now_ns, const CookieCheck& check = {}, bool probes_signed = false);

// Removes and returns the sessions idle for at least the table's idle_ns.
std::vector<FinishedSession> ExpireIdle(SessionTable& table, std::uint64_t now_ns);

// Removes and returns every session: when the sink stops.
std::vector<FinishedSession> TakeAll(SessionTable& table);

// Starts fetching the slot where a lookup of the session begins, so that a
// receiving thread can look up a whole batch with the memory's latencies
// overlapped instead of one after the other. Takes no lock: a hint only.
void PrefetchSlot(const SessionTable& table, std::uint64_t session_id);

// A copy of one session's counts, for tests and checks; false when unknown.
bool LookUp(SessionTable& table, std::uint64_t session_id, FinishedSession& out);

#include "sink_log.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "log_queue.h"

namespace {

std::string Hex64(std::uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

std::string Rate(const SessionCounts& counts) {
  std::uint64_t window_ns = counts.last_arrival_ns - counts.first_arrival_ns;
  if (counts.datagrams < 2 || window_ns == 0) return "-";
  double mbit_per_s = static_cast<double>(counts.ip_bytes) * 8 * 1e3 / static_cast<double>(window_ns);
  char text[32];
  std::snprintf(text, sizeof text, "%.2fMbit/s", mbit_per_s);
  return text;
}

std::string Counted(std::uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

// A peer address without its port, IPv4 and IPv6 apart.
using SourceKey = std::array<std::uint8_t, 17>;

SourceKey SourceOf(const UdpAddress& peer) {
  SourceKey key{};
  key[0] = static_cast<std::uint8_t>(peer.any.sa_family == AF_INET6 ? 6 : 4);
  if (peer.any.sa_family == AF_INET6) {
    std::memcpy(&key[1], &peer.v6.sin6_addr, sizeof peer.v6.sin6_addr);
  } else {
    std::memcpy(&key[1], &peer.v4.sin_addr, sizeof peer.v4.sin_addr);
  }
  return key;
}

// Lines longer than this could be split by a pipe and mix with another
// process's writes to the same standard error.
constexpr std::size_t kMaxLineBytes = PIPE_BUF;
constexpr std::chrono::milliseconds kUnqueuedPatience{1000};

std::atomic<LogQueue*> running_queue{nullptr};
std::thread writer;
// The queue of a writer stuck in a write when the sink ends: never freed,
// as that writer still holds it; the process ends around both.
LogQueue* left_behind = nullptr;

}  // namespace

std::string FormatFinished(const FinishedSession& session) {
  const SessionCounts& c = session.counts;
  return "finished session=" + Hex64(session.id) + " peer=" + FormatUdpAddress(session.peer) +
         " bytes=" + std::to_string(c.ip_bytes) + " datagrams=" + std::to_string(c.datagrams) +
         " lost=" + std::to_string(Lost(c)) + " reordered=" + std::to_string(c.reordered) +
         " duplicated=" + std::to_string(c.duplicated) + " rate=" + Rate(c);
}

std::string FormatDrops(const DropCounts& drops) {
  std::string line = "dropped";
  for (std::size_t i = 1; i < kWireErrorCount; ++i) {
    line += std::string(" ") + WireErrorName(static_cast<WireError>(i)) + "=" +
            std::to_string(drops.malformed[i]);
  }
  line += " table-full=" + std::to_string(drops.table_full);
  line += " unanswerable=" + std::to_string(drops.unanswerable);
  line += " answers-failed=" + std::to_string(drops.answers_failed);
  line += " unknown-v1=" + std::to_string(drops.unknown_version1);
  line += " session-limited=" + std::to_string(drops.session_limited);
  line += " source-limited=" + std::to_string(drops.source_limited);
  return line;
}

std::string FormatUnexchanged(std::uint64_t sessions, std::uint64_t sources) {
  return "finished " + Counted(sessions, "session", "sessions") + " without a report exchange, from " +
         Counted(sources, "source", "sources");
}

std::string FormatRefused(std::uint64_t refused, std::size_t max_sessions, double seconds) {
  char interval[32];
  std::snprintf(interval, sizeof interval, "%.1f", seconds);
  return "table full (" + std::to_string(max_sessions) +
         " sessions): " + Counted(refused, "new session", "new sessions") + " refused in the last " +
         interval + " s";
}

namespace {

template <typename Pick>
std::uint64_t CountSources(const std::vector<FinishedSession>& sessions, const Pick& pick) {
  std::vector<SourceKey> sources;
  for (const FinishedSession& session : sessions) {
    if (pick(session)) sources.push_back(SourceOf(session.peer));
  }
  std::sort(sources.begin(), sources.end());
  return static_cast<std::uint64_t>(std::unique(sources.begin(), sources.end()) - sources.begin());
}

}  // namespace

std::uint64_t CountUnexchangedSources(const std::vector<FinishedSession>& sessions) {
  return CountSources(sessions, [](const FinishedSession& session) { return !session.exchanged; });
}

std::string FormatUnvouched(std::uint64_t sessions, std::uint64_t sources, bool require_key) {
  const std::string from = ", from " + Counted(sources, "source", "sources");
  if (require_key)
    return "finished " + Counted(sessions, "unsigned session", "unsigned sessions") +
           ", kept out of the record" + from;
  return "finished " + Counted(sessions, "version-2 session", "version-2 sessions") +
         " never vouched for by the cookie" + from;
}

bool HasOwnLine(const FinishedSession& session, bool require_key) {
  if (!session.exchanged) return false;
  if (require_key) return session.story.authenticated;
  return session.vouched || session.story.authenticated || session.story.version == kWireVersion1;
}

std::vector<std::string> FinishedLines(const std::vector<FinishedSession>& sessions, bool require_key) {
  std::vector<std::string> lines;
  std::uint64_t unexchanged = 0;
  std::uint64_t unvouched = 0;
  for (const FinishedSession& session : sessions) {
    if (HasOwnLine(session, require_key)) {
      lines.push_back(FormatFinished(session));
    } else if (session.exchanged) {
      ++unvouched;
    } else {
      ++unexchanged;
    }
  }
  if (unvouched > 0) {
    const std::uint64_t sources = CountSources(sessions, [&](const FinishedSession& session) {
      return session.exchanged && !HasOwnLine(session, require_key);
    });
    lines.push_back(FormatUnvouched(unvouched, sources, require_key));
  }
  if (unexchanged > 0) lines.push_back(FormatUnexchanged(unexchanged, CountUnexchangedSources(sessions)));
  return lines;
}

void LogLine(std::string_view text) {
  std::string line(kLogPrefix);
  line.append(text.substr(0, kMaxLineBytes - line.size() - 1));
  line += '\n';
  if (LogQueue* queue = running_queue.load(std::memory_order_acquire)) {
    QueueLine(*queue, std::move(line));
  } else {
    WriteLineWithin(STDERR_FILENO, line, kUnqueuedPatience);
  }
}

void StartLogWriter() {
  auto* queue = new LogQueue(kLogQueueLines, kLogQueueBytes);
  writer = std::thread(RunLogWriter, std::ref(*queue), STDERR_FILENO);
  running_queue.store(queue, std::memory_order_release);
}

void StopLogWriter() {
  LogQueue* queue = running_queue.exchange(nullptr, std::memory_order_acq_rel);
  if (queue == nullptr) return;
  if (CloseLogQueue(*queue, kLogFlushBudget)) {
    writer.join();
    delete queue;
  } else {
    // Stuck in a write that no signal interrupts: left behind, with the
    // queue it holds, so that the sink still exits at once with its status
    // (no need for _exit: nothing the exit frees is the writer's); the
    // process's end takes the thread with it.
    writer.detach();
    left_behind = queue;
  }
}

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

std::uint64_t CountUnexchangedSources(const std::vector<FinishedSession>& sessions) {
  std::vector<SourceKey> sources;
  for (const FinishedSession& session : sessions) {
    if (!session.exchanged) sources.push_back(SourceOf(session.peer));
  }
  std::sort(sources.begin(), sources.end());
  return static_cast<std::uint64_t>(std::unique(sources.begin(), sources.end()) - sources.begin());
}

std::vector<std::string> FinishedLines(const std::vector<FinishedSession>& sessions) {
  std::vector<std::string> lines;
  std::uint64_t unexchanged = 0;
  for (const FinishedSession& session : sessions) {
    if (session.exchanged) {
      lines.push_back(FormatFinished(session));
    } else {
      ++unexchanged;
    }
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

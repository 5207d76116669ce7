// nicprobe-sink: receives the testers' traffic and counts it per session.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error_text.h"
#include "base/monotonic_clock.h"
#include "http/server.h"
#include "receive/cookie.h"
#include "receive/listener.h"
#include "receive/receiver.h"
#include "receive/session_table.h"
#include "receive/source_limit.h"
#include "record/history.h"
#include "record/open_store.h"
#include "record/waiting_store.h"
#include "record_feed.h"
#include "record_setup.h"
#include "sink_args.h"
#include "sink_log.h"
#include "sink_stats.h"
#include "stamp_service.h"

namespace {

// Also what ParseSinkArgs failures return, while setup and receiving failures return 1, so a
// caller can tell a bad command line from a sink that could not run.
constexpr int kUsageStatus = 2;

// Draws eight bytes from the kernel's random source. main calls it once for the session table and
// once for the source limits, so the two do not share a key.
std::uint64_t RandomKey() {
  std::uint64_t key = 0;
  // A signal can interrupt the call before it has filled the key; only that case is tried again.
  while (getrandom(&key, sizeof key, 0) < 0 && errno == EINTR) {
  }
  return key;
}

void LogFinished(const std::vector<FinishedSession>& sessions, const RecordFeed& feed) {
  for (const std::string& line : FinishedLines(sessions, feed.require_key)) LogLine(line);
}

// The table's count of refused new sessions as last looked at, so that each
// line tells of one interval.
struct RefusedSeen {
  std::uint64_t refused = 0;
  // Monotonic nanoseconds, not wall time, so a clock change cannot distort the interval.
  std::uint64_t at_ns = 0;
};

// Turns the table's running total into a count for one interval. With 100 seen before and 130 now,
// two seconds later, the line tells of 30 refusals in 2.0 seconds.
void LogRefused(const SessionTable& table, RefusedSeen& seen, std::uint64_t now_ns) {
  std::uint64_t refused = table.refused.load(std::memory_order_relaxed);
  if (refused > seen.refused) {
    // Both sides become doubles before the division, so an interval of 1.5 seconds is not cut to
    // 1.
    double seconds = static_cast<double>(now_ns - seen.at_ns) / static_cast<double>(kNanosPerSecond);
    LogLine(FormatRefused(refused - seen.refused, table.max_sessions, seconds));
  }
  // Moved on even when nothing was refused. Otherwise the next line would spread its count over
  // all the quiet time before it.
  seen = RefusedSeen{refused, now_ns};
}

// How long the writer may go on writing queued rows once the sink stops.
constexpr auto kRecordStopPatience = std::chrono::milliseconds(800);

// Requiring the key is tested first because it is the stronger statement; the other two endings
// only tell whether signed sessions can be recognised.
std::string RecordingLine(const RecordSetup& record, bool require_key) {
  std::string line = "recording to " + record.where + " as sink " + record.sink_id;
  if (require_key) return line + "; only sessions signed with the fleet's key";
  return line + (record.fleet_key ? "; the fleet's key marks signed sessions" : "; no fleet key");
}

std::string FormatRecordStop(const RecordStopReport& stopped, std::uint64_t unsigned_refused,
                             std::uint64_t over_budget) {
  std::string line = "record: " + std::to_string(stopped.written) + " rows written";
  if (stopped.lost > 0) line += ", " + std::to_string(stopped.lost) + " still queued at the stop and lost";
  if (!stopped.writer_ended) line += ", the database did not answer in time";
  if (unsigned_refused > 0) line += ", " + std::to_string(unsigned_refused) + " unsigned sessions kept out";
  if (over_budget > 0)
    line += ", " + std::to_string(over_budget) + " unsigned sessions over the budget, not kept";
  return line;
}

// What the main loop publishes for /metrics once a second.
SinkStats CollectStats(const SessionTable& table, const std::vector<std::unique_ptr<Receiver>>& receivers,
                       const RecordFeed& feed) {
  SinkStats stats;
  stats.sessions_open = table.count.load(std::memory_order_relaxed);
  stats.sessions_vouched = table.vouched.load(std::memory_order_relaxed);
  stats.sessions_refused = table.refused.load(std::memory_order_relaxed);
  stats.sessions_recorded = feed.offered.load(std::memory_order_relaxed);
  stats.unsigned_refused = feed.unsigned_refused.load(std::memory_order_relaxed);
  stats.unsigned_over_budget = feed.unsigned_over_budget.load(std::memory_order_relaxed);
  for (const auto& receiver : receivers) AddDrops(stats.drops, PublishedDrops(*receiver));
  if (feed.writer != nullptr) {
    stats.record_kept = true;
    stats.record = feed.writer->Counts();
  }
  return stats;
}

HttpSettings HttpSettingsOf(const SinkArgs& args, const RecordSetup& record) {
  HttpSettings settings;
  settings.address = *args.http;
  settings.tls_cert = args.http_tls_cert;
  settings.tls_key = args.http_tls_key;
  settings.users = args.http_users;
  settings.fleet.silent_after_ms = static_cast<std::int64_t>(args.silent_after_hours) * 3600 * 1000;
  settings.fleet.retire_after_ms = static_cast<std::int64_t>(args.retire_after_days) * 86400 * 1000;
  settings.fleet.incident_links = args.incident_links;
  settings.fleet.bloat_after_ms = static_cast<double>(args.bloat_after_ms);
  settings.metrics.max_links = args.metrics_links;
  settings.metrics.max_boxes = args.metrics_boxes;
  // Sinks sharing a PostgreSQL database each export their own links.
  if (record.open_where.starts_with("postgres")) settings.metrics.own_sink_id = record.sink_id;
  return settings;
}

// The first case that fits decides. A loopback address gets no warning without authentication,
// since only this host can reach it; any other address does.
std::string ServingLine(const HttpServer& server, const UdpAddress& address) {
  std::string line = "serving the record's pages on " + server.Url();
  if (server.Authenticated()) return line + " (TLS, basic authentication)";
  if (IsLoopback(address)) return line + (server.Encrypted() ? " (TLS)" : "");
  return line + (server.Encrypted() ? " (TLS)" : "") +
         "; unauthenticated: anyone who reaches it can read the record (read-only; see --http-users)";
}

Result<std::unique_ptr<HttpServer>> StartPages(const SinkArgs& args, const RecordSetup& record,
                                               const SinkStatsBoard& stats) {
  // Connections of its own, read-only: a slow page never holds the writer.
  // One that cannot be opened yet answers with the reason until it can.
  OpenRecordReader open_reader = [where = record.open_where]() -> Result<std::unique_ptr<RecordStore>> {
    std::string why;
    return OpenRecordStoreOrWait(where, StoreMode::kReadOnly, why);
  };
  HttpSettings settings = HttpSettingsOf(args, record);
  settings.log = [](const std::string& line) { LogLine(line); };
  return StartHttpServer(settings, std::move(open_reader), &stats);
}

// sigtimedwait returns -1 on a timeout or an interruption. That matches none of these, so Serve
// goes on with its tick.
bool IsStopSignal(int signal) { return signal == SIGTERM || signal == SIGINT || signal == SIGHUP; }

std::string Listening(const Listener& listener) {
  // Halved for the reason given below: a reported 8,388,608 bytes prints as 4096 KiB.
  std::string line = "listening on " + FormatUdpAddress(listener.bound) + ", " +
                     std::to_string(listener.fds.size()) + " receiving threads, receive buffer " +
                     std::to_string(listener.receive_buffer_bytes / 2 / 1024) + " KiB each";
  // The kernel reports twice what it grants; less than asked means that
  // net.core.rmem_max capped it and there was no CAP_NET_ADMIN to pass it.
  if (listener.receive_buffer_bytes / 2 < kReceiveBufferBytes) {
    line += " (of " + std::to_string(kReceiveBufferBytes / 1024) + " KiB asked: raise net.core.rmem_max)";
  }
  return line;
}

// Waits for SIGTERM, SIGINT or SIGHUP, finishing idle sessions once a
// second. Nothing here waits for the log's reader, so a signal is taken
// within a second whatever the log does. Returns the exit status: 0 when a
// signal ended the run.
int Serve(SessionTable& table, const std::vector<std::unique_ptr<Receiver>>& receivers,
          const sigset_t& stop_signals, RefusedSeen& refused, RecordFeed& feed, SinkStatsBoard& stats,
          StampService* stamp) {
  const timespec tick{1, 0};
  for (;;) {
    int signal = sigtimedwait(&stop_signals, nullptr, &tick);
    if (IsStopSignal(signal)) return 0;
    std::uint64_t now = MonotonicNs();
    std::vector<FinishedSession> expired = ExpireIdle(table, now);
    LogFinished(expired, feed);
    FeedRows(feed, expired, RowEnding::kExpired);
    LogRefused(table, refused, now);
    SinkStats collected = CollectStats(table, receivers, feed);
    if (stamp != nullptr) {
      collected.stamp_on = true;
      collected.stamp = StampTotals(*stamp);
    }
    stats.Publish(collected);
    for (const auto& receiver : receivers) {
      if (int error = receiver->error.load(); error != 0) {
        LogLine("receiving failed: " + ErrorText(error));
        return 1;
      }
    }
  }
}

// Blocked before any thread starts, so that only sigtimedwait takes them.
sigset_t BlockStopSignals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGHUP);  // the terminal went away: stop as cleanly
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

Result<std::vector<Listener>> OpenListeners(const SinkArgs& args) {
  std::vector<Listener> listeners;
  for (const UdpAddress& address : args.listen) {
    Result<Listener> listener = OpenListener(address, SocketsPerAddress());
    // A host without IPv6 still gets a sink from the default pair.
    if (!listener && listener.error_code() == EAFNOSUPPORT && args.default_listen) {
      LogLine(listener.error() + "; going on without it");
      continue;
    }
    if (!listener) return Failure{listener.error()};
    listeners.push_back(*listener);
  }
  return listeners;
}

// The receiving threads, one for each listening socket, and how they are
// told to stop. It stays where it was made: each receiver points into it.
struct Receiving {
  int stop_fd = -1;  // made readable for the stop, which wakes every thread
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Receiver>> receivers;
  std::vector<std::thread> threads;
};

// What every receiving thread shares.
struct ReceiveShared {
  SessionTable* table = nullptr;
  SourceLimits* sources = nullptr;
  RecordFeed* feed = nullptr;
  const FleetKey* fleet_key = nullptr;
};

std::unique_ptr<Receiver> MakeReceiver(int fd, const Listener& listener, const CookieKey& cookie_key,
                                       const ReceiveShared& shared, Receiving& receiving) {
  auto receiver = std::make_unique<Receiver>();
  receiver->fd = fd;
  receiver->ipv6 = listener.bound.any.sa_family == AF_INET6;
  receiver->stop_fd = receiving.stop_fd;
  receiver->stopping = &receiving.stopping;
  receiver->table = shared.table;
  if (!OpenCookieMaker(receiver->cookies, cookie_key)) return nullptr;
  receiver->gate.cookies = &receiver->cookies;
  receiver->gate.sources = shared.sources;
  if (shared.feed->writer != nullptr) {
    receiver->gate.fleet_key = shared.fleet_key;
    receiver->gate.finished = [feed = shared.feed](FinishedSession&& session) {
      FeedRow(*feed, session, RowEnding::kFinal, ReadRowClock());
    };
  }
  return receiver;
}

// Sets up a receiver for every socket of every listener, then starts their
// threads: a failure leaves no thread to join.
Result<> StartReceivers(const std::vector<Listener>& listeners, const ReceiveShared& shared,
                        Receiving& receiving) {
  receiving.stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (receiving.stop_fd < 0) return Failure{"eventfd: " + ErrorText(errno)};
  CookieKey cookie_key = NewCookieKey();
  for (const Listener& listener : listeners) {
    for (int fd : listener.fds) {
      std::unique_ptr<Receiver> receiver = MakeReceiver(fd, listener, cookie_key, shared, receiving);
      if (receiver == nullptr) return Failure{"cannot set up AES-128 for the admission cookies"};
      receiving.receivers.push_back(std::move(receiver));
    }
  }
  for (const auto& receiver : receiving.receivers)
    receiving.threads.emplace_back(RunReceiver, std::ref(*receiver));
  return Done{};
}

// Wakes every receiving thread and waits for it to end.
void StopReceivers(Receiving& receiving) {
  receiving.stopping = true;
  std::uint64_t one = 1;
  while (write(receiving.stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  for (std::thread& thread : receiving.threads) thread.join();
  receiving.threads.clear();
  close(receiving.stop_fd);
}

// Once the receivers have ended: the sessions still open are finished,
// logged and recorded, the record's writer gets its last moment, and the
// refused sessions and the drops are told.
void LogTheStop(SessionTable& table, const Receiving& receiving, RecordFeed& feed, RecordWriter* writer,
                RefusedSeen& refused) {
  std::vector<FinishedSession> left = TakeAll(table);
  LogFinished(left, feed);
  FeedRows(feed, left, RowEnding::kSinkStopped);
  if (writer != nullptr) {
    // Within the second a stop is given: what is still queued then is lost.
    RecordStopReport stopped = writer->Stop(RecordClock::now() + kRecordStopPatience);
    LogLine(FormatRecordStop(stopped, feed.unsigned_refused.load(), feed.unsigned_over_budget.load()));
  }
  LogRefused(table, refused, MonotonicNs());
  DropCounts drops;
  for (const auto& receiver : receiving.receivers) AddDrops(drops, receiver->drops);
  LogLine(FormatDrops(drops));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "history") {
    return RunHistory(std::vector<std::string>(argv + 2, argv + argc), std::cout, std::cerr);
  }
  Result<SinkArgs> parsed = ParseSinkArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!parsed) {
    LogLine(parsed.error());
    std::fputs(SinkUsage().c_str(), stderr);
    return kUsageStatus;
  }
  if (parsed->help) {
    std::fputs(SinkUsage().c_str(), stdout);
    return 0;
  }

  const sigset_t stop_signals = BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);  // a log reader that went away must not end the sink
  LogWriterRun log_writer;   // every return below flushes the log, for a bounded time

  Result<std::vector<Listener>> listeners = OpenListeners(*parsed);
  if (!listeners) {
    LogLine(listeners.error());
    return 1;
  }
  // The reflector's ports are bound with the measurement's, before the
  // record is opened (which can take a while): a tester that finds port 9
  // open finds its probes answered from the first.
  Result<std::unique_ptr<StampService>> stamp = StartStamp(*parsed, *listeners, RandomKey());
  if (!stamp) {
    LogLine(stamp.error());
    return 1;
  }
  Result<RecordSetup> record = SetUpRecord(*parsed, [](std::string line) { LogLine(line); });
  if (!record) {
    LogLine(record.error());
    if (*stamp) StopStamp(**stamp);
    return 1;
  }
  RecordFeed feed;
  feed.writer = record->writer.get();
  feed.sink_id = record->sink_id;
  feed.require_key = parsed->require_key;
  if (feed.writer != nullptr) LogLine(RecordingLine(*record, parsed->require_key));
  if (!record->unavailable.empty()) {
    LogLine(record->unavailable +
            "; counting goes on without it, and the record is taken up as soon as it can be opened");
  }

  auto table = std::make_unique<SessionTable>(kDefaultMaxSessions, parsed->idle_seconds * kNanosPerSecond,
                                              RandomKey());
  auto sources = std::make_unique<SourceLimits>(RandomKey());
  if (*stamp) StartStampBudgets(**stamp, *table);
  Receiving receiving;
  ReceiveShared shared{.table = table.get(),
                       .sources = sources.get(),
                       .feed = &feed,
                       .fleet_key = record->fleet_key ? &*record->fleet_key : nullptr};
  if (Result<> started = StartReceivers(*listeners, shared, receiving); !started) {
    LogLine(started.error());
    if (*stamp) StopStamp(**stamp);
    return 1;
  }
  for (const Listener& listener : *listeners) LogLine(Listening(listener));
  if (*stamp) {
    for (const std::string& line : StampListeningLines(**stamp)) LogLine(line);
  }

  SinkStatsBoard stats;
  stats.Publish(CollectStats(*table, receiving.receivers, feed));
  std::unique_ptr<HttpServer> pages;
  if (parsed->http) {
    Result<std::unique_ptr<HttpServer>> started = StartPages(*parsed, *record, stats);
    if (!started) {
      LogLine(started.error());
      StopReceivers(receiving);
      if (*stamp) StopStamp(**stamp);
      return 1;
    }
    pages = std::move(*started);
    LogLine(ServingLine(*pages, *parsed->http));
  }

  RefusedSeen refused{0, MonotonicNs()};
  int status = Serve(*table, receiving.receivers, stop_signals, refused, feed, stats, stamp->get());
  pages.reset();  // before the record's writer goes
  if (*stamp) {
    StopStamp(**stamp);
    LogLine(StampStopLine(StampTotals(**stamp)));
  }
  StopReceivers(receiving);
  LogTheStop(*table, receiving, feed, record->writer.get(), refused);
  for (Listener& listener : *listeners) CloseListener(listener);
  return status;
}

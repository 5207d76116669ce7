// How long the sink's web server takes to answer /metrics and /api/overview
// for a fleet of N links (synthesised rows in an SQLite record, or in the
// PostgreSQL database of NICPROBE_PG_URL when it is set), each request after
// the one-second fleet cache has expired, so that every figure includes
// reading each link's latest row from the record.
//
//   build/bench/http_fleet [LINKS [ROWS_PER_LINK [FOLDER]]]   (default 10000 10 /tmp)
//   tests/sink/pg_server.py run --durable -- build/bench/http_fleet LINKS ROWS_PER_LINK
//
// The rows are written as sinks write them: each link's results oldest
// first, one round of the fleet after the other. NICPROBE_BENCH_SHAPE=version1
// makes every link a short version-1 link (no box id, its key its peer), as
// a spoofed flood leaves them, and writes each link's rows newest first, so
// that every row after a link's first is a late one.
//
// Prints the median and the slowest of 5 requests of each, and the parts:
// reading the latest rows, the fleet's rules, the exposition.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/api.h"
#include "http/fleet.h"
#include "http/measured_together.h"
#include "http/metrics.h"
#include "http/server.h"
#include "record/open_store.h"
#include "record/record_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// Wall-clock time since the epoch, for the rows' timestamps; durations use the steady Clock, which
// clock adjustments cannot bend.
std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

RecordRow MadeUp(std::uint64_t link, int age, std::int64_t now_ms) {
  // A link in 50 falls short; so does every link of a box in 10, behind an
  // upstream that carries 1 Gbit/s for its 20 links measured together.
  const bool shared = link / 20 % 10 == 0;
  const std::uint64_t stagger = shared ? link - link % 20 : link;
  RecordRow row;
  row.sink_id = "bench";
  row.session_id = link * 1000 + static_cast<std::uint64_t>(age);
  row.end_unix_ms = now_ms - 60000 - static_cast<std::int64_t>(age) * 4 * 3600 * 1000 -
                    static_cast<std::int64_t>(stagger % 3600) * 1000;
  row.start_unix_ms = row.end_unix_ms - 10000;
  row.box_name = "shop-" + std::to_string(link / 20);
  row.box_id = "4f1c2a9e0b7d4c3e" + std::to_string(link / 20);
  row.interface = "ppp" + std::to_string(link % 20);
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 87500;
  row.datagrams_received = 87400;
  row.lost = 100;
  row.delivered_bitps = shared ? 50e6 : link % 50 == 0 ? 40e6 : 96e6;
  // Each round of a box's links is one run, its series 50 sub-intervals of
  // 200 ms; behind the shared upstream their shares trade it.
  row.run_id = link / 20 * 1000 + static_cast<std::uint64_t>(age) + 1;
  row.arrivals_bucket_ms = 200;
  row.arrivals_start_ms = row.start_unix_ms / 200 * 200;
  row.arrivals.emplace();
  for (std::uint64_t k = 0; k < 50; ++k) {
    // Phases spread evenly over the box's links: the swings add up to 0.
    const double phase = 2 * M_PI * (static_cast<double>(k) / 10 + static_cast<double>(link % 20) / 20);
    const double swing = shared ? 0.3 * std::cos(phase) : 0;
    const double sub_interval = row.delivered_bitps / 8 * 0.2 * (1 + swing);
    const auto ip_bytes = static_cast<std::uint32_t>(sub_interval), datagrams = ip_bytes / 1428;
    for (std::uint32_t value : {ip_bytes, datagrams}) {
      for (int shift = 24; shift >= 0; shift -= 8) *row.arrivals += static_cast<char>(value >> shift & 0xFF);
    }
  }
  row.far_end_loss = 100.0 / 87500;
  row.peer = "198." + std::to_string(51 + link / 65536 % 100) + "." + std::to_string(link / 256 % 256) + "." +
             std::to_string(link % 256) + ":40000";
  row.protocol_version = 2;
  return row;
}

// A short version-1 link, its key the peer's address.
RecordRow Version1(std::uint64_t link, int age, std::int64_t now_ms) {
  RecordRow row = MadeUp(link, age, now_ms);
  row.box_name.clear();
  row.box_id.clear();
  row.interface.clear();
  row.committed_bitps = 0;
  row.delivered_bitps = 4480;
  row.protocol_version = 1;
  row.peer = "10." + std::to_string(link >> 16 & 255) + "." + std::to_string(link >> 8 & 255) + "." +
             std::to_string(link & 255) + ":" + std::to_string(1024 + link % 60000);
  return row;
}

// One GET over a fresh connection: milliseconds until the whole answer is in.
double Get(int port, const char* path, std::size_t& bytes) {
  // Started before the socket exists, so the figure includes connecting.
  Clock::time_point start = Clock::now();
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  // HTTP/1.0 without keep-alive has the server close after its answer; the read loop below depends
  // on that to end. The bytes counted include the response headers.
  std::string request = std::string("GET ") + path + " HTTP/1.0\r\nHost: bench\r\n\r\n";
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) std::exit(1);
  char buffer[65536];
  bytes = 0;
  ssize_t got = 0;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) bytes += static_cast<std::size_t>(got);
  close(fd);
  return Ms(Clock::now() - start);
}

// Takes the times by value, so sorting leaves the caller's order alone. Needs at least one; of
// five, index 2 is the median.
void PrintTimes(const char* what, std::vector<double> times, std::size_t bytes) {
  std::sort(times.begin(), times.end());
  std::printf("%-16s median %7.1f ms, slowest %7.1f ms, %zu bytes\n", what, times[times.size() / 2],
              times.back(), bytes);
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t links = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10000;
  const int rows_per_link = argc > 2 ? std::atoi(argv[2]) : 10;
  const std::string parent = argc > 3 ? argv[3] : "/tmp";
  std::string pattern = parent + "/nicprobe-http-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) return 1;
  const char* postgres = std::getenv("NICPROBE_PG_URL");
  const std::string path = postgres != nullptr && *postgres != '\0' ? postgres : pattern + "/record.sqlite";

  Result<std::unique_ptr<RecordStore>> writer = OpenRecordStore(path, StoreMode::kWrite);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().c_str());
    return 1;
  }
  const std::int64_t now = NowMs();
  std::vector<RecordRow> batch;
  const std::uint64_t batch_rows = std::min<std::uint64_t>(links, 20000);
  const char* shape = std::getenv("NICPROBE_BENCH_SHAPE");
  const bool version1 = shape != nullptr && std::string(shape) == "version1";
  Clock::time_point write_start = Clock::now();
  for (int round = 0; round < rows_per_link; ++round) {
    const int age = version1 ? round : rows_per_link - 1 - round;
    for (std::uint64_t link = 0; link < links; ++link) {
      batch.push_back(version1 ? Version1(link, age, now) : MadeUp(link, age, now));
      if (batch.size() >= batch_rows) {
        if (Result<> written = (*writer)->Write(batch); !written) {
          std::fprintf(stderr, "%s\n", written.error().c_str());
          return 1;
        }
        batch.clear();
      }
    }
  }
  const double write_s = Ms(Clock::now() - write_start) / 1000;
  std::printf("written: %.0f rows/s\n", static_cast<double>(links) * rows_per_link / write_s);
  std::printf("%llu links, %d rows each, in %s\n", static_cast<unsigned long long>(links), rows_per_link,
              path.c_str());

  Result<std::unique_ptr<RecordStore>> reader = OpenRecordStore(path, StoreMode::kReadOnly);
  if (!reader) return 1;
  // Once to warm the file's pages, as a server that has been up a while has them.
  if (!(*reader)->LatestPerLink()) return 1;
  Clock::time_point start = Clock::now();
  Result<std::vector<LinkLatest>> latest = (*reader)->LatestPerLink();
  const double read_ms = Ms(Clock::now() - start);
  if (!latest) return 1;
  start = Clock::now();
  Fleet fleet = BuildFleet(*latest, NowMs(), FleetSettings{});
  const double rules_ms = Ms(Clock::now() - start);
  // Of the rules, the grouping of links measured together alone.
  std::vector<TogetherLink> together_links;
  for (const FleetLink& link : fleet.links)
    together_links.push_back(TogetherLink{link.box_id, &link.latest, link.state == LinkState::kShort});
  start = Clock::now();
  const std::size_t groups = FindMeasuredTogether(together_links).size();
  const double together_ms = Ms(Clock::now() - start);
  start = Clock::now();
  std::string text = MetricsText(fleet, MetricsSettings{}, SinkStats{});
  const double metrics_ms = Ms(Clock::now() - start);
  start = Clock::now();
  std::string json = OverviewJson(fleet, FleetSettings{});
  const double json_ms = Ms(Clock::now() - start);
  std::printf(
      "parts: latest rows %.1f ms, rules %.1f ms (%zu incidents; of them measured together %.1f ms, %zu "
      "groups), exposition %.1f ms, overview JSON %.1f ms\n",
      read_ms, rules_ms, fleet.incidents.size(), together_ms, groups, metrics_ms, json_ms);

  HttpSettings settings;
  settings.address.v4.sin_family = AF_INET;
  settings.address.v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SinkStatsBoard stats;
  reader->reset();
  OpenRecordReader open_reader = [path] { return OpenRecordStore(path, StoreMode::kReadOnly); };
  Result<std::unique_ptr<HttpServer>> server = StartHttpServer(settings, open_reader, &stats);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().c_str());
    return 1;
  }
  const int port = std::atoi((*server)->Url().substr((*server)->Url().rfind(':') + 1).c_str());
  for (const char* path_of : {"/metrics", "/api/overview"}) {
    std::vector<double> times;
    std::size_t bytes = 0;
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the fleet cache
      times.push_back(Get(port, path_of, bytes));
    }
    PrintTimes(path_of, times, bytes);
  }
  server->reset();
  std::filesystem::remove_all(pattern);  // the database goes with its server
  return 0;
}

// How many finished sessions a second the record's writer takes into an
// SQLite file: N made-up rows offered from one thread as fast as the queue
// takes them, timed from the first offer until the last row is committed.
//
//   build/bench/record_writer [ROWS [FOLDER]]     (default 200000, /tmp)
//
// The offering thread backs off while the queue is more than half full, so
// that the figure is the writer's pace and no row is dropped; the time an
// offer costs the offering thread is printed too.
#include "record/record_writer.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "record/open_store.h"
#include "record/record_store.h"

namespace {

RecordRow MadeUp(std::uint64_t session, std::int64_t now_ms) {
  RecordRow row;
  row.sink_id = "bench";
  row.session_id = session;
  row.start_unix_ms = now_ms - 10000 + static_cast<std::int64_t>(session % 1000);
  row.end_unix_ms = row.start_unix_ms + 10000;
  row.box_name = "router-" + std::to_string(session % 2000);
  row.box_id = "4f1c2a9e0b7d4c3e8a6f" + std::to_string(session % 2000);
  row.interface = "ppp" + std::to_string(session % 100);
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 87500;
  row.ip_bytes_sent = 124950000;
  row.datagrams_received = 87400;
  row.ip_bytes_received = 124807200;
  row.lost = 100;
  row.delivered_bitps = 99845760;
  row.far_end_loss = 100.0 / 87500;
  row.peer = "198.51.100." + std::to_string(session % 250) + ":40000";
  row.protocol_version = 2;
  row.authenticated = true;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t rows = argc > 1 ? std::stoull(argv[1]) : 200000;
  std::string folder_pattern = std::string(argc > 2 ? argv[2] : "/tmp") + "/nicprobe-record-bench-XXXXXX";
  if (mkdtemp(folder_pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string path = folder_pattern + "/record.sqlite";
  Result<std::unique_ptr<RecordStore>> store = OpenRecordStore(path, StoreMode::kWrite);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().c_str());
    return 1;
  }
  RecordWriterSettings settings;
  RecordWriter writer(
      std::move(store.value()), [](std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); },
      settings);
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
  using Clock = std::chrono::steady_clock;
  Clock::duration offering{};
  const Clock::time_point start = Clock::now();
  for (std::uint64_t i = 0; i < rows; ++i) {
    while (i % 1024 == 0 && writer.Counts().waiting > settings.max_rows / 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    RecordRow row = MadeUp(i + 1, now_ms);
    Clock::time_point before = Clock::now();
    writer.Offer(std::move(row));
    offering += Clock::now() - before;
  }
  RecordStopReport report = writer.Stop(Clock::now() + std::chrono::minutes(10));
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double offer_ns =
      std::chrono::duration<double, std::nano>(offering).count() / static_cast<double>(rows);
  std::printf("rows %llu written %llu dropped %llu in %.2f s: %.0f rows/s; an offer costs %.0f ns\n",
              static_cast<unsigned long long>(rows), static_cast<unsigned long long>(report.written),
              static_cast<unsigned long long>(writer.Counts().dropped), seconds,
              static_cast<double>(report.written) / seconds, offer_ns);
  std::printf("file: %s, %.1f MiB\n", path.c_str(),
              static_cast<double>(std::filesystem::file_size(path)) / (1024.0 * 1024.0));
  std::filesystem::remove_all(folder_pattern);
  return report.written == rows ? 0 : 1;
}

// Rows per second into the record's PostgreSQL store: N made-up sessions'
// rows written in batches, as the sink's writer thread writes them, into
// the database of NICPROBE_PG_URL (as tests/sink/pg_server.py gives it).
//
//   pg_server.py run --durable -- record_pg [ROWS [BATCH]]
//
// Defaults: 200000 rows in batches of 2000. Prints one line of key=value
// figures; exits 1 when the database does not hold every row exactly once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "record/postgres_store.h"

namespace {

RecordRow MadeUpRow(std::uint64_t n, std::int64_t now_ms) {
  RecordRow row;
  row.sink_id = "bench-sink";
  row.session_id = 0x9E3779B97F4A7C15ULL * (n + 1);  // spread like random ids
  row.start_unix_ms = now_ms - static_cast<std::int64_t>(n % 86400) * 1000;
  row.end_unix_ms = row.start_unix_ms + 10000;
  row.box_name = "router-" + std::to_string(n % 1000);
  row.box_id = "0f3c9a7e21b84d6c" + std::to_string(n % 1000);
  row.interface = "wan" + std::to_string(n % 48);
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 89000 + n % 1000;
  row.ip_bytes_sent = row.datagrams_sent * 1428;
  row.datagrams_received = row.datagrams_sent - n % 97;
  row.ip_bytes_received = row.datagrams_received * 1428;
  row.lost = n % 97;
  row.reordered = n % 7;
  row.delivered_bitps = static_cast<double>(row.ip_bytes_received) * 8 / 10;
  row.far_end_loss = static_cast<double>(row.lost) / static_cast<double>(row.datagrams_sent);
  row.peer = "198.51.100." + std::to_string(n % 250) + ":" + std::to_string(20000 + n % 40000);
  row.protocol_version = 2;
  row.authenticated = true;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  const char* url = std::getenv("NICPROBE_PG_URL");
  if (!url) {
    std::fprintf(stderr, "record_pg: NICPROBE_PG_URL is not set (run it through tests/sink/pg_server.py)\n");
    return 2;
  }
  const long rows = argc > 1 ? std::atol(argv[1]) : 200000;
  const long batch = argc > 2 ? std::atol(argv[2]) : 2000;
  if (rows <= 0 || batch <= 0) {
    std::fprintf(stderr, "usage: record_pg [ROWS [BATCH]]\n");
    return 2;
  }
  Result<std::unique_ptr<RecordStore>> store = OpenPostgresStore(url, StoreMode::kWrite);
  if (!store) {
    std::fprintf(stderr, "record_pg: %s\n", store.error().c_str());
    return 1;
  }
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const std::int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  std::vector<RecordRow> all;
  all.reserve(rows);
  for (long n = 0; n < rows; ++n) all.push_back(MadeUpRow(n, now_ms));

  const auto start = std::chrono::steady_clock::now();
  for (long first = 0; first < rows; first += batch) {
    const std::size_t count = std::min(batch, rows - first);
    Result<> written = store.value()->Write(std::span<const RecordRow>(all).subspan(first, count));
    if (!written) {
      std::fprintf(stderr, "record_pg: %s\n", written.error().c_str());
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The same rows once more: a retried batch must leave nothing doubled.
  if (!store.value()->Write(std::span<const RecordRow>(all).first(std::min(batch, rows)))) return 1;
  Result<std::vector<RecordRow>> read = store.value()->Read(HistoryQuery{});
  const bool exact = read && static_cast<long>(read->size()) == rows;
  std::printf("rows=%ld batch=%ld seconds=%.3f rows_per_second=%.0f stored=%zu exact=%s\n", rows, batch,
              seconds, static_cast<double>(rows) / seconds, read ? read->size() : 0, exact ? "yes" : "no");
  return exact ? 0 : 1;
}

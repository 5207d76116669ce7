// A record writer driven line by line from standard input, for the tests
// that change the file system under it (a read-only bind mount, a full
// tmpfs) and for filling records that `nicprobe-sink history` reads.
//
//   record_helper PATH [MAX_ROWS]
//   offer N        N made-up rows, each a session of its own
//   row JSON       one row: any of the row's fields by name; labels also
//                  as NAME_hex for bytes that JSON cannot carry
//   counts         "counts written=W dropped=D waiting=N"
//   stop MS        lets the writer finish for MS milliseconds, says
//                  "stopped written=W lost=L ended=0|1", and exits
// The writer's log lines come out as "log LINE". Quick retries and a log
// line a second, so that a test sees both within seconds.
#include <sys/random.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "record/open_store.h"
#include "record/record_writer.h"

namespace {

std::mutex output_mutex;

void Say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

RecordRow MadeUp(std::uint64_t session, std::int64_t now) {
  RecordRow row;
  row.sink_id = "helper";
  row.session_id = session;
  row.start_unix_ms = now - 10000;
  row.end_unix_ms = now;
  row.box_name = "box-" + std::to_string(session % 100);
  row.box_id = "id-" + std::to_string(session % 100);
  row.interface = "eth" + std::to_string(session % 7);
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 1000;
  row.datagrams_received = 1000;
  row.delivered_bitps = 95e6;
  row.peer = "192.0.2.1:5000";
  row.protocol_version = 2;
  return row;
}

RecordRow FromJson(const nlohmann::json& in, std::uint64_t session) {
  RecordRow row = MadeUp(session, NowMs());
  auto text = [&](const char* name, std::string& field) {
    if (in.contains(name)) field = in[name].get<std::string>();
    if (in.contains(std::string(name) + "_hex"))
      field = FromHex(in[std::string(name) + "_hex"].get<std::string>());
  };
  text("sink_id", row.sink_id);
  text("box_name", row.box_name);
  text("box_id", row.box_id);
  text("interface", row.interface);
  text("peer", row.peer);
  row.session_id = in.value("session_id", row.session_id);
  row.start_unix_ms = in.value("start_ms", row.start_unix_ms);
  row.end_unix_ms = in.value("end_ms", row.end_unix_ms);
  row.committed_bitps = in.value("committed_bitps", row.committed_bitps);
  row.send_duration_ms = in.value("send_duration_ms", row.send_duration_ms);
  row.datagrams_sent = in.value("datagrams_sent", row.datagrams_sent);
  row.ip_bytes_sent = in.value("ip_bytes_sent", row.ip_bytes_sent);
  row.datagrams_received = in.value("datagrams_received", row.datagrams_received);
  row.ip_bytes_received = in.value("ip_bytes_received", row.ip_bytes_received);
  row.lost = in.value("lost", row.lost);
  row.reordered = in.value("reordered", row.reordered);
  row.duplicated = in.value("duplicated", row.duplicated);
  row.delivered_bitps = in.value("delivered_bitps", row.delivered_bitps);
  row.far_end_loss = in.value("far_end_loss", row.far_end_loss);
  row.protocol_version = in.value("protocol_version", row.protocol_version);
  row.authenticated = in.value("authenticated", row.authenticated);
  row.partial = in.value("partial", row.partial);
  auto optional = [&](const char* name, auto& field) {
    if (in.contains(name))
      field = in[name].get<typename std::remove_reference_t<decltype(field)>::value_type>();
  };
  optional("rates_told", row.rates_told);
  optional("sustained_bitps", row.sustained_bitps);
  optional("own_loss", row.own_loss);
  optional("idle_median_ms", row.idle_median_ms);
  optional("loaded_median_ms", row.loaded_median_ms);
  std::string ending = in.value("ending", std::string("final"));
  row.ending = ending == "expired"        ? RowEnding::kExpired
               : ending == "sink stopped" ? RowEnding::kSinkStopped
                                          : RowEnding::kFinal;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: record_helper PATH [MAX_ROWS]\n", stderr);
    return 2;
  }
  Result<std::unique_ptr<RecordStore>> store = OpenRecordStore(argv[1], StoreMode::kWrite);
  if (!store) {
    Say("open-failed " + store.error());
    return 1;
  }
  RecordWriterSettings settings;
  if (argc > 2) settings.max_rows = std::stoul(argv[2]);
  settings.batch_wait = std::chrono::milliseconds(10);
  settings.first_retry = std::chrono::milliseconds(50);
  settings.longest_retry = std::chrono::milliseconds(200);
  settings.log_interval = std::chrono::milliseconds(1000);
  RecordWriter writer(
      std::move(store.value()), [](std::string line) { Say("log " + line); }, settings);
  std::uint64_t session = 0;
  while (getrandom(&session, sizeof session, 0) != sizeof session) {
  }
  session >>= 8;  // room to count up
  Say("ready");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::string command = line.substr(0, line.find(' '));
    std::string rest = line.size() > command.size() ? line.substr(command.size() + 1) : "";
    if (command == "offer") {
      std::int64_t now = NowMs();
      for (unsigned long i = 0, n = std::stoul(rest); i < n; ++i) writer.Offer(MadeUp(++session, now));
      Say("ok");
    } else if (command == "row") {
      writer.Offer(FromJson(nlohmann::json::parse(rest), ++session));
      Say("ok");
    } else if (command == "counts") {
      RecordWriterCounts counts = writer.Counts();
      Say("counts written=" + std::to_string(counts.written) + " dropped=" + std::to_string(counts.dropped) +
          " waiting=" + std::to_string(counts.waiting));
    } else if (command == "stop") {
      RecordStopReport report = writer.Stop(
          RecordClock::now() + std::chrono::milliseconds(std::stol(rest.empty() ? "1000" : rest)));
      Say("stopped written=" + std::to_string(report.written) + " lost=" + std::to_string(report.lost) +
          " ended=" + (report.writer_ended ? "1" : "0"));
      return 0;
    } else {
      Say("unknown " + command);
    }
  }
  writer.Stop(RecordClock::now() + std::chrono::seconds(1));
  return 0;
}

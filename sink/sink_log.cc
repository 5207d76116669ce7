#include "sink_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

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
            std::to_string(drops.Malformed[i]);
  }
  line += " table-full=" + std::to_string(drops.table_full);
  line += " unanswerable=" + std::to_string(drops.unanswerable);
  line += " answers-failed=" + std::to_string(drops.answers_failed);
  line += " unknown-v1=" + std::to_string(drops.unknown_version1);
  line += " session-limited=" + std::to_string(drops.session_limited);
  line += " source-limited=" + std::to_string(drops.source_limited);
  return line;
}

void LogLine(std::string_view text) {
  std::string line = "nicprobe-sink: ";
  line.append(text);
  line += '\n';
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = write(STDERR_FILENO, rest.data(), rest.size());
    if (n > 0) {
      rest.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      return;  // nowhere left to say it
    }
  }
}

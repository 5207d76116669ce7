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
  std::uint64_t window_ns = counts.LastArrivalNs - counts.FirstArrivalNs;
  if (counts.Datagrams < 2 || window_ns == 0) return "-";
  double mbit_per_s = static_cast<double>(counts.IpBytes) * 8 * 1e3 / static_cast<double>(window_ns);
  char text[32];
  std::snprintf(text, sizeof text, "%.2fMbit/s", mbit_per_s);
  return text;
}

}  // namespace

std::string FormatFinished(const FinishedSession& session) {
  const SessionCounts& c = session.Counts;
  return "finished session=" + Hex64(session.Id) + " peer=" + FormatUdpAddress(session.Peer) +
         " bytes=" + std::to_string(c.IpBytes) + " datagrams=" + std::to_string(c.Datagrams) +
         " lost=" + std::to_string(Lost(c)) + " reordered=" + std::to_string(c.Reordered) +
         " duplicated=" + std::to_string(c.Duplicated) + " rate=" + Rate(c);
}

std::string FormatDrops(const DropCounts& drops) {
  std::string line = "dropped";
  for (std::size_t i = 1; i < kWireErrorCount; ++i) {
    line += std::string(" ") + WireErrorName(static_cast<WireError>(i)) + "=" +
            std::to_string(drops.Malformed[i]);
  }
  line += " table-full=" + std::to_string(drops.TableFull);
  line += " unanswerable=" + std::to_string(drops.Unanswerable);
  line += " answers-failed=" + std::to_string(drops.AnswersFailed);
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

#include "runner/link_results.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace {

constexpr double kShortShare = 0.9;
constexpr std::size_t kMaxResultBytes = 64 * 1024;
constexpr char kLinePrefix[] = "网卡";
constexpr char kFigureMark[] = "测速结果:";
constexpr char kFailureMark[] = "测速异常,错误原因:";

std::string Mbps(double mbps) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", mbps);
  return text;
}

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f%%", share * 100);
  return text;
}

std::optional<std::string> ReadSmallFile(int dir_fd, const char* name) {
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0 && text.size() <= kMaxResultBytes)
    text.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  if (n < 0 || text.size() > kMaxResultBytes) return std::nullopt;
  return text;
}

std::optional<KeptResult> ParseKept(const std::string& text) {
  nlohmann::json object = nlohmann::json::parse(text, nullptr, false);
  if (!object.is_object()) return std::nullopt;
  KeptResult kept;
  kept.code = object.value("Code", -1);
  kept.message = object.value("Message", "");
  kept.send_bitps = object.value("SendNicBitps", 0.0);
  kept.method = object.value("Method", "");
  kept.sink_state = object.value("Sink", "");
  if (object.contains("SinkLossShare") && object["SinkLossShare"].is_number())
    kept.sink_loss_share = object["SinkLossShare"].get<double>();
  if (object.contains("OwnLossShare") && object["OwnLossShare"].is_number())
    kept.own_loss_share = object["OwnLossShare"].get<double>();
  return kept;
}

// "eth0.100.4711.json" -> "eth0.100".
std::optional<std::string> InterfaceOfFile(const std::string& name) {
  const std::string suffix = ".json";
  if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  std::string stem = name.substr(0, name.size() - suffix.size());
  std::string::size_type dot = stem.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return stem.substr(0, dot);
}

std::string Why(const KeptResult& kept) {
  if (kept.sink_state == "no answer") return "the sink never answered";
  if (kept.sink_state == "went silent") return "the sink answered early but not at the end";
  if (kept.sink_state == "not asked") return "the sink was not asked";
  if (kept.sink_state == "unresolved") return "the sink's name did not resolve";
  if (kept.sink_state.empty()) return "the tester gave no reason";
  return "the sink's final report: " + kept.sink_state;
}

std::string EscapeLabel(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out.push_back('\\');
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out.push_back(c);
  }
  return out;
}

std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

void ReadPrintedLine(const std::string& line, std::map<std::string, LinkOutcome>& outcomes) {
  if (line.rfind(kLinePrefix, 0) != 0) return;
  std::string rest = line.substr(sizeof kLinePrefix - 1);
  if (!rest.empty() && rest.back() == '\n') rest.pop_back();
  for (auto& [name, outcome] : outcomes) {
    if (rest.rfind(name, 0) != 0) continue;
    std::string tail = rest.substr(name.size());
    if (tail.rfind(kFigureMark, 0) == 0) {
      std::string figure = tail.substr(sizeof kFigureMark - 1);
      if (figure.size() > 4 && figure.compare(figure.size() - 4, 4, "Mbps") == 0)
        outcome.printed_mbps = std::strtod(figure.c_str(), nullptr);
      return;
    }
    if (tail.rfind(kFailureMark, 0) == 0) {
      outcome.printed_failure = tail.substr(sizeof kFailureMark - 1);
      return;
    }
  }
}

std::map<std::string, KeptResult> TakeKeptResults(const std::string& dir) {
  std::map<std::string, KeptResult> results;
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return results;
  DIR* listing = fdopendir(dup(dir_fd));
  if (listing == nullptr) {
    close(dir_fd);
    return results;
  }
  std::vector<std::string> names;
  while (dirent* entry = readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(listing);
  for (const std::string& name : names) {
    std::optional<std::string> nic = InterfaceOfFile(name);
    std::optional<std::string> text = nic ? ReadSmallFile(dir_fd, name.c_str()) : std::nullopt;
    unlinkat(dir_fd, name.c_str(), 0);
    if (!text) continue;
    if (std::optional<KeptResult> kept = ParseKept(*text)) results[*nic] = *kept;
  }
  close(dir_fd);
  return results;
}

bool PrintedShort(const LinkOutcome& outcome) {
  return outcome.printed_mbps && *outcome.printed_mbps < kShortShare * outcome.link.mbps;
}

bool FromFarEnd(const KeptResult& kept) { return kept.code == 0 && kept.method == "sink"; }

JournalLine DescribeOutcome(const LinkOutcome& outcome) {
  const std::string& name = outcome.link.name;
  std::string committed = "committed " + outcome.link.speed + " Mbit/s";
  if (!outcome.kept && outcome.printed_mbps) {
    return {4, name + ": " + Mbps(*outcome.printed_mbps) + " Mbit/s as nicprobe printed it (" + committed +
                   "): the tester kept no result, so where it came from is unknown"};
  }
  if (!outcome.kept) {
    std::string why = outcome.printed_failure.empty() ? "the tester kept no result" : outcome.printed_failure;
    return {3, name + ": no figure (" + committed + "): " + why};
  }
  const KeptResult& kept = *outcome.kept;
  if (kept.code != 0) return {3, name + ": no figure (" + committed + "): " + kept.message};
  double mbps = kept.send_bitps / 1e6;
  bool short_of = mbps < kShortShare * outcome.link.mbps;
  std::string text = name + ": " + Mbps(mbps) + " Mbit/s ";
  if (FromFarEnd(kept)) {
    text += "at the far end, " + std::string(short_of ? "short of" : "meets") + " its commitment of " +
            outcome.link.speed + " Mbit/s";
    if (kept.sink_loss_share) text += ", far-end loss " + Percent(*kept.sink_loss_share);
    // The far-end loss counts the tester's own overdrive on a link slower
    // than the commitment; the short verdict reads the link's own.
    if (kept.sink_loss_share && kept.own_loss_share &&
        Percent(*kept.own_loss_share) != Percent(*kept.sink_loss_share))
      text += " (the link's own loss, once the rate settled: " + Percent(*kept.own_loss_share) + ")";
    return {short_of ? 4 : 6, text};
  }
  text += "from the interface counter only, not the far end (committed " + outcome.link.speed +
          " Mbit/s): " + Why(kept);
  return {4, text};
}

std::optional<JournalLine> DescribeRetest(const LinkOutcome& outcome) {
  if (!outcome.alone) return std::nullopt;
  const KeptResult& alone = *outcome.alone;
  const std::string& name = outcome.link.name;
  if (alone.code != 0) return JournalLine{4, name + " alone: no figure: " + alone.message};
  double mbps = alone.send_bitps / 1e6;
  std::string source = FromFarEnd(alone) ? "at the far end" : "from the interface counter only";
  bool fine = mbps >= kShortShare * outcome.link.mbps;
  std::string verdict = fine ? "short together, fine alone: the links share an upstream"
                             : "short alone too: the link itself falls short";
  return JournalLine{fine ? 6 : 4, name + " alone: " + Mbps(mbps) + " Mbit/s " + source + " (committed " +
                                       outcome.link.speed + " Mbit/s): " + verdict};
}

std::string TextfileMetrics(const std::vector<LinkOutcome>& outcomes, double run_started_unix_seconds) {
  struct Family {
    const char* name;
    const char* help;
  };
  const Family rate{
      "nicprobe_link_rate_bytes_per_second",
      "The link's transmit rate in bytes per second (bit/s / 8), last measured with all links at once."};
  const Family far_end{
      "nicprobe_link_far_end",
      "1 when the last figure is the far end's, 0 when it is the interface counter's or none."};
  const Family loss{"nicprobe_link_far_end_loss_ratio",
                    "Share of the datagrams sent that the far end missed."};
  const Family commitment{"nicprobe_link_commitment_bytes_per_second",
                          "The link's commitment from the config."};
  const Family alone{"nicprobe_link_alone_rate_bytes_per_second",
                     "The link's rate measured again alone, after it fell short with the others."};
  std::string text;
  auto header = [&](const Family& family) {
    text += std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " + family.name + " gauge\n";
  };
  auto sample = [&](const Family& family, const LinkOutcome& o, double value) {
    text +=
        std::string(family.name) + "{interface=\"" + EscapeLabel(o.link.name) + "\"} " + Number(value) + "\n";
  };
  header(commitment);
  for (const LinkOutcome& o : outcomes) sample(commitment, o, o.link.mbps * 1e6 / 8);
  header(rate);
  for (const LinkOutcome& o : outcomes) {
    if (o.kept && o.kept->code == 0) sample(rate, o, o.kept->send_bitps / 8);
  }
  header(far_end);
  for (const LinkOutcome& o : outcomes) sample(far_end, o, o.kept && FromFarEnd(*o.kept) ? 1 : 0);
  header(loss);
  for (const LinkOutcome& o : outcomes) {
    if (o.kept && FromFarEnd(*o.kept) && o.kept->sink_loss_share) sample(loss, o, *o.kept->sink_loss_share);
  }
  header(alone);
  for (const LinkOutcome& o : outcomes) {
    if (o.alone && o.alone->code == 0) sample(alone, o, o.alone->send_bitps / 8);
  }
  text +=
      "# HELP nicprobe_last_run_timestamp_seconds When the last run began.\n"
      "# TYPE nicprobe_last_run_timestamp_seconds gauge\n"
      "nicprobe_last_run_timestamp_seconds " +
      Number(run_started_unix_seconds) + "\n";
  return text;
}

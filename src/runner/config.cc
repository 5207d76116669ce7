#include "runner/config.h"

#include <fcntl.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <map>

#include "base/error_text.h"
#include "base/label_text.h"
#include "base/tester_numbers.h"
#include "run/interfaces.h"

namespace {

// Far bigger than any config file; a larger one is a mistake, not a fleet.
constexpr std::size_t kMaxConfigBytes = 1 << 20;
constexpr std::size_t kMaxNameLength = 15;  // IFNAMSIZ - 1
constexpr std::size_t kMaxTextLength = 255;

struct Where {
  const std::string& path;
  int line;
  std::string key;
};

Failure At(const Where& where, const std::string& why) {
  return {where.path + ":" + std::to_string(where.line) + ": key \"" + CleanLabel(where.key, 64) +
          "\": " + why};
}

bool IsInterfaceName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameLength || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!plain && c != '.' && c != '_' && c != '-' && c != '@' && c != '+') return false;
  }
  return true;
}

// The shortest decimal of mbps with at most three places, without sign or
// exponent, as the tester reads its RATE.
std::string SpeedText(double mbps) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", mbps);
  std::string out = text;
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

Result<std::string> TextValue(const toml::node& value, const Where& where) {
  const auto* text = value.as_string();
  if (text == nullptr) return At(where, "expected a quoted string");
  const std::string& s = text->get();
  if (s.empty()) return At(where, "is empty");
  if (s.size() > kMaxTextLength) return At(where, "longer than " + std::to_string(kMaxTextLength) + " bytes");
  if (CleanLabel(s, kMaxTextLength) != s) return At(where, "holds control characters or broken UTF-8");
  return s;
}

Result<LinkEntry> ParseLink(const std::string& key, const toml::node& value, const Where& where) {
  LinkEntry entry{.key = key, .line = where.line};
  double mbps = 0;
  if (const auto* whole = value.as_integer()) {
    mbps = static_cast<double>(whole->get());
  } else if (const auto* decimal = value.as_floating_point()) {
    mbps = decimal->get();
  } else {
    return At(where, "the commitment must be a number of Mbit/s, such as 100 or 12.5");
  }
  if (!std::isfinite(mbps) || mbps < 0.001 || mbps > kMaxRateMegabits)
    return At(where, "the commitment must be between 0.001 and " + SpeedText(kMaxRateMegabits) + " Mbit/s");
  entry.mbps = mbps;
  entry.speed = SpeedText(mbps);
  if (IsGroupKeyword(key)) {
    entry.keyword = key;
    return entry;
  }
  std::string::size_type start = 0;
  for (;;) {
    std::string::size_type comma = key.find(',', start);
    std::string name = key.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!IsInterfaceName(name))
      return At(where,
                "\"" + CleanLabel(name, 64) +
                    "\" is neither a group keyword nor an interface name (1-15 of A-Z a-z 0-9 . _ - @ +)");
    entry.names.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return entry;
}

Result<> ParseLinks(const toml::node& value, const Where& where, RunnerConfig& config) {
  const auto* table = value.as_table();
  if (table == nullptr) return At(where, "expected a table of interfaces and commitments");
  std::map<std::string, int> named_at;  // interface name -> the line that names it
  for (auto&& [key, link_value] : *table) {
    Where link_where{where.path, static_cast<int>(key.source().begin.line), std::string(key.str())};
    Result<LinkEntry> entry = ParseLink(std::string(key.str()), link_value, link_where);
    if (!entry) return Failure{entry.failure()};
    for (const std::string& name : entry->names) {
      auto [at, fresh] = named_at.emplace(name, link_where.line);
      if (!fresh)
        return At(link_where, "names " + name + ", which line " + std::to_string(at->second) + " names too");
    }
    config.links.push_back(std::move(*entry));
  }
  std::sort(config.links.begin(), config.links.end(),
            [](const LinkEntry& a, const LinkEntry& b) { return a.line < b.line; });
  return Done{};
}

using Setter = std::function<Result<>(const toml::node&, const Where&, RunnerConfig&)>;

Setter TextSetting(std::optional<std::string> RunnerConfig::*field) {
  return [field](const toml::node& value, const Where& where, RunnerConfig& config) -> Result<> {
    Result<std::string> text = TextValue(value, where);
    if (!text) return Failure{text.failure()};
    config.*field = *text;
    return Done{};
  };
}

Result<> SetDuration(const toml::node& value, const Where& where, RunnerConfig& config) {
  const auto* whole = value.as_integer();
  if (whole == nullptr || whole->get() < 1 || whole->get() > kConfigMaxSeconds)
    return At(where, "expected whole seconds from 1 to " + std::to_string(kConfigMaxSeconds));
  config.duration_seconds = static_cast<int>(whole->get());
  return Done{};
}

Result<> SetRetest(const toml::node& value, const Where& where, RunnerConfig& config) {
  const auto* flag = value.as_boolean();
  if (flag == nullptr) return At(where, "expected true or false");
  config.retest_short = flag->get();
  return Done{};
}

Result<> SetTextfileDir(const toml::node& value, const Where& where, RunnerConfig& config) {
  Result<std::string> text = TextValue(value, where);
  if (!text) return Failure{text.failure()};
  if ((*text)[0] != '/') return At(where, "expected an absolute path");
  config.textfile_dir = *text;
  return Done{};
}

const std::map<std::string, Setter, std::less<>>& Settings() {
  static const auto& settings = *new std::map<std::string, Setter, std::less<>>{
      {"sink", TextSetting(&RunnerConfig::sink)},
      {"box-name", TextSetting(&RunnerConfig::box_name)},
      {"box-id", TextSetting(&RunnerConfig::box_id)},
      {"fleet-key-file", TextSetting(&RunnerConfig::fleet_key_file)},
      {"ping-target", TextSetting(&RunnerConfig::ping_target)},
      {"duration", SetDuration},
      {"retest-short", SetRetest},
      {"textfile-dir", SetTextfileDir},
      {"links", ParseLinks},
  };
  return settings;
}

}  // namespace

Result<RunnerConfig> ParseConfig(std::string_view text, const std::string& path) {
  toml::table document;
  try {
    document = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return Failure{path + ":" + std::to_string(e.source().begin.line) + ": " + std::string(e.description())};
  }
  RunnerConfig config{.path = path};
  // In the file's order, so that the first mistake is the one told.
  std::vector<std::pair<int, std::string>> keys;
  for (auto&& [key, value] : document) keys.emplace_back(key.source().begin.line, std::string(key.str()));
  std::sort(keys.begin(), keys.end());
  for (const auto& [line, key] : keys) {
    Where where{path, line, key};
    auto setting = Settings().find(key);
    if (setting == Settings().end()) return At(where, "unknown key");
    if (Result<> set = setting->second(*document.get(key), where, config); !set)
      return Failure{set.failure()};
  }
  return config;
}

Result<RunnerConfig> ReadConfig(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failure{path + ": cannot open: " + ErrorText(errno)};
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      close(fd);
      return Failure{path + ": cannot read: " + ErrorText(error)};
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxConfigBytes) {
      close(fd);
      return Failure{path + ": larger than " + std::to_string(kMaxConfigBytes) + " bytes"};
    }
  }
  close(fd);
  return ParseConfig(text, path);
}

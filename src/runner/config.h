// The router's config file: where its links' figures go, and what each
// link is committed to.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

inline constexpr char kDefaultConfigPath[] = "/etc/nicprobe/nicprobe.conf";
inline constexpr int kConfigDurationSeconds = 10;
inline constexpr int kConfigMaxSeconds = 600;

// One key of [links]: a group keyword, or one or more interface names
// (a comma list), all committed to the same rate.
struct LinkEntry {
  std::string key{};                     // as written
  std::optional<std::string> keyword{};  // "allppp", ...; names is then empty
  std::vector<std::string> names{};
  double mbps = 0;
  std::string speed{};  // mbps as nicprobe's -speed takes it ("100", "12.5")
  int line = 0;
};

struct RunnerConfig {
  std::string path{};
  std::optional<std::string> sink{};  // ADDR[:PORT] or NAME[:PORT]
  std::optional<std::string> box_name{};
  std::optional<std::string> box_id{};
  std::optional<std::string> fleet_key_file{};
  std::optional<std::string> ping_target{};
  int duration_seconds = kConfigDurationSeconds;
  bool retest_short = true;
  std::optional<std::string> textfile_dir{};
  std::vector<LinkEntry> links{};  // in the file's order
};

// The file's settings; a failure reads "PATH:LINE: key "KEY": why" (or
// "PATH: why" when the file itself cannot be read).
Result<RunnerConfig> ReadConfig(const std::string& path);
// The same for text already read.
Result<RunnerConfig> ParseConfig(std::string_view text, const std::string& path);

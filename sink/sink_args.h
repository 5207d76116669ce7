// The command line of nicprobe-sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/udp_address.h"
#include "session_table.h"

struct SinkArgs {
  std::vector<UdpAddress> listen;  // never empty after a successful parse
  bool default_listen = false;     // listen is the default, not given
  std::uint64_t idle_seconds = kDefaultIdleSeconds;
  bool help = false;
};

inline constexpr std::uint64_t kMaxIdleSeconds = 86400;

Result<SinkArgs> ParseSinkArgs(const std::vector<std::string>& args);

std::string SinkUsage();

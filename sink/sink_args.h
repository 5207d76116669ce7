// The command line of nicprobe-sink.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "session_table.h"
#include "udp_address.h"

struct SinkArgs {
  std::vector<UdpAddress> Listen;  // never empty after a successful parse
  bool DefaultListen = false;      // Listen is the default, not given
  std::uint64_t IdleSeconds = kDefaultIdleSeconds;
  bool Help = false;
};

struct SinkArgsResult {
  SinkArgs Args;
  std::string Error;  // empty when the command line is fine
};

inline constexpr std::uint64_t kMaxIdleSeconds = 86400;

SinkArgsResult ParseSinkArgs(const std::vector<std::string>& args);

std::string SinkUsage();

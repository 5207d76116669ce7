// What one run is to send, where, for how long, and how it is told to stop.
#pragma once

#include <csignal>
#include <string>

#include "far_end.h"

struct PacePlan {
  std::string nic;
  std::string sink;  // for messages
  double rate_bitps = 0;
  double duration_seconds = 0;
  int link_header_bytes = 0;
  const volatile sig_atomic_t* stop_requested = nullptr;
  FarEnd* far_end = nullptr;  // asks the sink what arrived; nullptr never asks
  // The last stretch of the run, sent at the commitment whatever arrives,
  // so that the bottleneck's queue fills as a bulk upload's would; 0: none.
  double fill_seconds = 0;
};

#pragma once

#include <csignal>
#include <string>

#include "far_end.h"
#include "nic_counter.h"
#include "send_socket.h"
#include "tester_result.h"

struct PacePlan {
  std::string nic;
  std::string sink;  // for messages
  double rate_bitps = 0;
  double duration_seconds = 0;
  int link_header_bytes = 0;
  const volatile sig_atomic_t* stop_requested = nullptr;
  FarEnd* far_end = nullptr;  // asks the sink what arrived; nullptr never asks
};

// Sends for the whole duration so that the interface's own transmit counter
// follows the committed rate, and reports what that counter rose by; or,
// once a sink has answered, so that the IP bytes sent follow it, and reports
// what arrived at the sink.
TesterResult RunPacedSend(SendSocket& sock, NicCounter& counter, const PacePlan& plan);

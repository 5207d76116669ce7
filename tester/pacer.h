#pragma once

#include <csignal>
#include <string>

#include "nic_counter.h"
#include "send_socket.h"
#include "tester_result.h"

struct PacePlan {
  std::string Nic;
  std::string Sink;  // for messages
  double RateBitps = 0;
  double DurationSeconds = 0;
  int LinkHeaderBytes = 0;
  const volatile sig_atomic_t* StopRequested = nullptr;
};

// Sends for the whole duration so that the interface's own transmit counter
// follows the committed rate, and reports what that counter rose by.
TesterResult RunPacedSend(SendSocket& sock, NicCounter& counter, const PacePlan& plan);

// Sending at the committed rate for the whole duration, and the figure it
// comes to.
#pragma once

#include "nic_counter.h"
#include "pace_plan.h"
#include "send_socket.h"
#include "tester_result.h"

// Sends for the whole duration so that the interface's own transmit counter
// follows the committed rate, and reports what that counter rose by; or,
// once a sink has answered, so that the IP bytes sent follow it, and reports
// what arrived at the sink.
TesterResult RunPacedSend(SendSocket& sock, NicCounter& counter, const PacePlan& plan);

// The sink's STAMP reflector beside its counting: a socket on STAMP's port
// of each listening address, each with a reflecting thread, and the copy of
// which sources hold vouched sessions that their budgets follow.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "receive/listener.h"
#include "receive/session_table.h"
#include "receive/stamp_receiver.h"
#include "sink_args.h"

struct StampService {
  explicit StampService(std::uint64_t hash_key) : sources(hash_key) {}
  std::vector<Listener> listeners;
  int stop_fd = -1;
  SourceLimits sources;
  VouchedSources vouched;
  std::vector<std::unique_ptr<StampReceiver>> receivers;
  std::vector<std::thread> threads;
  std::thread budgets;  // counts the sources' vouched sessions
};

// Opens STAMP's port on the address of every listener (each address once)
// and starts a reflecting thread for each; null when --stamp-port is 0. The
// port is locked as the measurement's is: a second sink is refused.
Result<std::unique_ptr<StampService>> StartStamp(const SinkArgs& args, const std::vector<Listener>& measuring,
                                                 std::uint64_t hash_key);

// What the log says of each of its sockets.
std::vector<std::string> StampListeningLines(const StampService& service);

// The sources' vouched sessions as the table has them now.
void RefreshStampBudgets(StampService& service, SessionTable& table);

// Refreshes them every 250 ms on a thread of its own until the stop: a box
// whose testers all start at once has its probes' budget within their
// idle part. A walk of a full vouched room (65536 sessions from as many
// sources) took 13 ms on the development VM: 5% of a core at four a second.
void StartStampBudgets(StampService& service, SessionTable& table);

StampCounts StampTotals(const StampService& service);

// What the reflector did, for the log at the stop.
std::string StampStopLine(const StampCounts& counts);

// Wakes the reflecting threads, waits for them and closes the sockets.
void StopStamp(StampService& service);

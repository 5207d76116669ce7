// The tester as a STAMP Session-Sender (RFC 8762, unauthenticated mode):
// probes at a fixed pace from a socket bound to the interface, like the
// data, to the sink's reflector or any other, and the round trips they come
// back with, idle and under load.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/udp_address.h"
#include "base/wire.h"
#include "pace_clock.h"

// 20 probes a second, 44 octets of UDP payload each: 20 x 86 bytes on an
// Ethernet counter, 13.8 kbit/s.
inline constexpr int kProbesPerSecond = 20;
inline constexpr Nanos kProbeInterval = kSecond / kProbesPerSecond;

// A reflector named without a port is asked on STAMP's.
inline constexpr AddressRules kReflectorRules{.port_zero = false, .bare_ipv6 = true, .default_port = 862};

struct ProbeSample {
  Nanos sent_at = 0;           // monotonic
  std::uint64_t sent_ntp = 0;  // its timestamp, which the answer must echo
  bool answered = false;
  Nanos round_trip = 0;  // less the reflector's time between arrival and answer
  std::uint32_t reflector_sequence = 0;
  bool copied = false;  // the reflector's number was this probe's own
};

// The parts of a run, on the monotonic clock: idle (probes only), the load,
// and the fill part at the commitment; its later half is where the queue
// has filled and "loaded" is read.
struct ProbeTimeline {
  Nanos start = 0;
  Nanos load_from = 0;
  Nanos fill_from = 0;
  Nanos loaded_from = 0;
  Nanos end = 0;
};

// About the first second idle and the last min(2 s, duration/4) filled,
// each at most a quarter of the run.
ProbeTimeline PlanTimeline(Nanos start, Nanos duration);

struct ProbeSession {
  ProbeSession() = default;
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;
  // A run that ends by an exception still ends the thread and the socket.
  ~ProbeSession();
  int fd = -1;
  std::uint16_t ssid = 0;
  // The first probe's sequence number, random and far from 0: a stateful
  // reflector's own count starts at 0, a stateless one copies ours, so the
  // first answer tells which it is.
  std::uint32_t first_sequence = 0;
  std::string reflector;  // for the result
  std::mutex mutex;       // guards samples while the thread runs
  std::vector<ProbeSample> samples;
  Nanos send_until = 0;
  std::atomic<Nanos> stop_at{0};  // 0: until all are answered or told to stop
  std::atomic<bool> stop{false};
  std::thread thread;
  bool finished = false;
  ProbeFigures figures{};
};

// A non-blocking, close-on-exec UDP socket bound to the interface and
// connected to the reflector, asking the kernel to stamp arrivals.
Result<> OpenProbeSocket(ProbeSession& session, const std::string& nic, const UdpAddress& reflector);

// Sends probes from `start` until `send_until` and takes their answers, on a
// thread of its own.
void StartProbing(ProbeSession& session, Nanos start, Nanos send_until);

// Waits for the probes' last answers (a queue of a second or more may hold
// them), at most until `latest`, ends the thread, closes the socket and
// sums the probes up. Once only; later calls return the same figures.
const ProbeFigures& FinishProbing(ProbeSession& session, const ProbeTimeline& timeline, Nanos latest);

// What the probes came to: the idle part's minimum and median, the later
// half of the fill part's median, 95th percentile and RFC 3550 jitter,
// and the probes lost on the way out and back as the reflector's own
// sequence numbers tell (none told by a reflector that copies the
// sender's). Nothing told when no probe was answered.
ProbeFigures SummariseProbes(const std::vector<ProbeSample>& samples, const ProbeTimeline& timeline);

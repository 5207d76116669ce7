// Load for bench/sink: many sessions at once, each a paced flow of
// sequence-numbered data datagrams from a socket of its own, then a report
// request; checks that every report counts exactly what was sent.
//
//   sink_load ADDR:PORT SESSIONS MBITS SECONDS [SIZE [vouched]]
//
// MBITS is the total rate of UDP payload over all sessions (as iperf3 -b
// counts it); the sessions take turns, datagram by datagram. `vouched`:
// each session speaks as a tester of today does: it registers with the
// sink's cookie and shows it in its data, asks in-run (one request per
// 100 ms or per 128 datagrams, whichever is longer) and pads its final
// request for the rates. Prints one line of key=value figures; exits 1 when
// any session's report is off.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/wire.h"

namespace {

constexpr int kRequestAttempts = 5;
constexpr double kAnswerWaitSeconds = 1.0;
constexpr double kInRunSeconds = 0.1;
constexpr std::uint64_t kInRunDatagrams = 128;

struct Flow {
  int fd = -1;
  std::uint64_t id = 0;
  std::uint64_t sent = 0;
  bool answered = false;
  Report answer;
  std::uint64_t cookie = 0;         // vouched: the sink's
  std::uint32_t next_request = 1;   // vouched: the number of its next request
  std::uint32_t final_from = 0;     // vouched: its first final request
  std::uint64_t asked_at_sent = 0;  // vouched: datagrams sent at its last in-run request
  double next_in_run = 0;           // vouched: when it may ask in-run again
};

bool vouched = false;

double Now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sink_load: %s\n", what.c_str());
  std::exit(2);
}

sockaddr_in ParseTarget(const char* text) {
  std::string s = text;
  std::size_t colon = s.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, s.substr(0, colon).c_str(), &to.sin_addr) != 1) {
    Die("want an IPv4 ADDR:PORT, not " + s);
  }
  to.sin_port = htons(static_cast<std::uint16_t>(std::atoi(s.c_str() + colon + 1)));
  return to;
}

std::uint64_t RandomId() {
  std::uint64_t id = 0;
  while (id == 0) {
    if (getrandom(&id, sizeof id, 0) != sizeof id) Die("getrandom failed");
  }
  return id;
}

void SendAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  while (send(fd, bytes, size, 0) < 0) {
    if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN) Die(std::string("send: ") + strerror(errno));
  }
}

std::size_t SendRequest(Flow& flow, std::uint32_t flags, std::size_t size,
                        std::uint8_t (&out)[kMaxRequestBytes]) {
  ReportRequest request{.session_id = flow.id,
                        .request_number = flow.next_request++,
                        .datagrams_sent = flow.sent,
                        .ip_bytes_sent = flow.sent * IpBytesOfDatagram(size, false),
                        .version = kWireVersion2,
                        .flags = flags,
                        .cookie = flow.cookie,
                        .bytes = (flags & kRequestFinal) != 0 ? kFinalRequestBytes : 0};
  std::size_t bytes = EncodeReportRequest(request, out);
  SendAll(flow.fd, out, bytes);
  return bytes;
}

// An answer to the flow, or false.
bool ReadAnswer(const Flow& flow, Report& report) {
  std::uint8_t answer[512];
  ssize_t n = recv(flow.fd, answer, sizeof answer, MSG_DONTWAIT);
  return n > 0 &&
         DecodeReport(std::span<const std::uint8_t>(answer, static_cast<std::size_t>(n)), report) ==
             WireError::kNone &&
         report.session_id == flow.id;
}

// Vouched: each flow gets the sink's cookie, then registers with it.
void Register(std::vector<Flow>& flows, std::size_t size) {
  std::uint8_t question[kMaxRequestBytes];
  for (int step = 0; step < 2; ++step) {
    for (int attempt = 0; attempt < kRequestAttempts; ++attempt) {
      std::size_t waiting = 0;
      for (Flow& flow : flows) {
        bool done = step == 0 ? flow.cookie != 0 : flow.answered;
        if (done) continue;
        SendRequest(flow, 0, size, question);
        ++waiting;
      }
      double until = Now() + kAnswerWaitSeconds;
      while (waiting > 0 && Now() < until) {
        for (Flow& flow : flows) {
          Report report;
          while (ReadAnswer(flow, report)) {
            if (step == 0 && flow.cookie == 0 && report.cookie != 0) {
              flow.cookie = report.cookie;
              --waiting;
            } else if (step == 1 && !flow.answered && (report.flags & kReportSessionKnown) != 0) {
              flow.answered = true;
              --waiting;
            }
          }
        }
      }
      if (waiting == 0) break;
    }
  }
  for (Flow& flow : flows) {
    if (!flow.answered) Die("a session could not register");
    flow.answered = false;
  }
}

// Vouched: an in-run request when one is due; its answer is left unread
// until the end, as it does not change what the load sends.
void AskInRun(Flow& flow, double now, std::size_t size) {
  if (!vouched || now < flow.next_in_run || flow.sent - flow.asked_at_sent < kInRunDatagrams) return;
  std::uint8_t question[kMaxRequestBytes];
  SendRequest(flow, 0, size, question);
  flow.next_in_run = now + kInRunSeconds;
  flow.asked_at_sent = flow.sent;
}

// Sends every flow's datagrams at the paced total rate, flows in turn.
void SendData(std::vector<Flow>& flows, std::uint64_t per_flow, double per_second, std::size_t size,
              double deadline_seconds) {
  std::vector<std::uint8_t> datagram(size, 0);
  std::uint64_t total = per_flow * flows.size();
  double start = Now();
  for (std::uint64_t k = 0; k < total;) {
    double elapsed = Now() - start;
    if (elapsed > deadline_seconds) Die("could not send at the rate asked in time");
    auto due = std::min<std::uint64_t>(total, static_cast<std::uint64_t>(elapsed * per_second) + 1);
    for (; k < due; ++k) {
      Flow& flow = flows[k % flows.size()];
      if (vouched) {
        EncodeData(DataMessage{.session_id = flow.id,
                               .sequence = flow.sent,
                               .version = kWireVersion2,
                               .cookie = flow.cookie},
                   datagram);
      } else {
        EncodeData(DataMessage{.session_id = flow.id, .sequence = flow.sent}, datagram);
      }
      SendAll(flow.fd, datagram.data(), datagram.size());
      ++flow.sent;
      AskInRun(flow, start + elapsed, datagram.size());
    }
    if (k < total) {
      double wait = static_cast<double>(k) / per_second - (Now() - start);
      if (wait > 0) {
        timespec pause{0, static_cast<long>(std::max(wait, 200e-6) * 1e9)};
        nanosleep(&pause, nullptr);
      }
    }
  }
}

// Asks every flow for its report, again for those that got none in time.
void CollectReports(std::vector<Flow>& flows, std::size_t size) {
  std::uint8_t question[kMaxRequestBytes];
  for (int attempt = 1; attempt <= kRequestAttempts; ++attempt) {
    std::size_t waiting = 0;
    for (Flow& flow : flows) {
      if (flow.answered) continue;
      if (vouched) {
        if (flow.final_from == 0) flow.final_from = flow.next_request;
        SendRequest(flow, kRequestFinal, size, question);
      } else {
        ReportRequest request{flow.id, static_cast<std::uint32_t>(attempt), flow.sent,
                              flow.sent * IpBytesOfDatagram(size, false)};
        EncodeReportRequest(request, question);
        SendAll(flow.fd, question, kReportRequestBytes);
      }
      ++waiting;
    }
    double until = Now() + kAnswerWaitSeconds;
    std::vector<pollfd> fds;
    for (const Flow& flow : flows) fds.push_back(pollfd{flow.fd, POLLIN, 0});
    while (waiting > 0 && Now() < until) {
      if (poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < flows.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        Report report;
        // In-run answers still waiting are older than the final request.
        while (!flows[i].answered && ReadAnswer(flows[i], report)) {
          if (vouched && report.request_number < flows[i].final_from) continue;
          flows[i].answered = true;
          flows[i].answer = report;
          --waiting;
        }
      }
    }
    if (waiting == 0) return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) Die("usage: sink_load ADDR:PORT SESSIONS MBITS SECONDS [SIZE [vouched]]");
  sockaddr_in to = ParseTarget(argv[1]);
  std::size_t sessions = std::strtoul(argv[2], nullptr, 10);
  double mbits = std::strtod(argv[3], nullptr);
  double seconds = std::strtod(argv[4], nullptr);
  std::size_t size = argc >= 6 ? std::strtoul(argv[5], nullptr, 10) : 1400;
  if (argc == 7 && std::string(argv[6]) != "vouched") Die("the last argument is `vouched` or nothing");
  vouched = argc == 7;
  if (sessions == 0 || sessions > 100000 || !(mbits > 0) || !(seconds > 0) || seconds > 600 ||
      size < kDataMinBytes || size > 65507) {
    Die("bad arguments");
  }
  rlimit files{sessions + 64, sessions + 64};
  setrlimit(RLIMIT_NOFILE, &files);

  std::vector<Flow> flows(sessions);
  for (Flow& flow : flows) {
    flow.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (flow.fd < 0) Die(std::string("socket: ") + strerror(errno));
    if (connect(flow.fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      Die(std::string("connect: ") + strerror(errno));
    }
    flow.id = RandomId();
  }
  double per_second = mbits * 1e6 / 8 / static_cast<double>(size);
  auto per_flow = static_cast<std::uint64_t>(per_second * seconds / static_cast<double>(sessions));
  if (per_flow == 0) Die("less than one datagram per session");

  if (vouched) Register(flows, size);
  double start = Now();
  SendData(flows, per_flow, per_second, size, seconds * 3 + 5);
  double sent_seconds = Now() - start;
  CollectReports(flows, size);

  std::size_t exact = 0, answered = 0, shown = 0;
  std::uint64_t received = 0, lost = 0, reordered = 0, duplicated = 0;
  for (const Flow& flow : flows) {
    if (!flow.answered) continue;
    ++answered;
    const Report& r = flow.answer;
    received += r.datagrams_received;
    lost += r.lost;
    reordered += r.reordered;
    duplicated += r.duplicated;
    bool right = r.flags == kReportSessionKnown && r.datagrams_received == flow.sent &&
                 r.ip_bytes_received == flow.sent * IpBytesOfDatagram(size, false) && r.lost == 0 &&
                 r.duplicated == 0 && r.sequence_end == flow.sent;
    if (right) {
      ++exact;
    } else if (shown++ < 10) {
      std::fprintf(stderr, "sink_load: session %016llx sent %llu, report: received %llu lost %llu dup %llu\n",
                   static_cast<unsigned long long>(flow.id), static_cast<unsigned long long>(flow.sent),
                   static_cast<unsigned long long>(r.datagrams_received),
                   static_cast<unsigned long long>(r.lost), static_cast<unsigned long long>(r.duplicated));
    }
  }
  std::printf(
      "sessions=%zu answered=%zu exact=%zu sent=%llu received=%llu lost=%llu reordered=%llu "
      "duplicated=%llu payload_bytes=%llu send_seconds=%.3f\n",
      sessions, answered, exact, static_cast<unsigned long long>(per_flow * sessions),
      static_cast<unsigned long long>(received), static_cast<unsigned long long>(lost),
      static_cast<unsigned long long>(reordered), static_cast<unsigned long long>(duplicated),
      static_cast<unsigned long long>(received * size), sent_seconds);
  for (Flow& flow : flows) close(flow.fd);
  return exact == sessions ? 0 : 1;
}

// The record's pages, JSON API and /metrics over HTTP (GNU libmicrohttpd):
// read-only, GET and HEAD only, bounded in request size, connections and
// time, TLS and basic authentication from crypt(3) hashes when asked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"
#include "base/udp_address.h"
#include "fleet.h"
#include "metrics.h"
#include "record/record_store.h"
#include "sink_stats.h"

// The limits, stated in nicprobe-sink(8) and sink/README.md.
inline constexpr unsigned kHttpConnections = 256;                   // in all
inline constexpr unsigned kHttpConnectionsPerIp = 32;               // per source address
inline constexpr unsigned kHttpTimeoutSeconds = 10;                 // idle, or a request not finished
inline constexpr std::size_t kHttpMemoryPerConnection = 32 * 1024;  // request line and headers fit in it
inline constexpr std::int64_t kHttpFleetCacheMs = 1000;             // the fleet is read at most once a second
inline constexpr std::int64_t kHttpDefaultRangeMs = 7LL * 86400 * 1000;

struct HttpSettings {
  UdpAddress address;
  std::string tls_cert;  // PEM files; empty: plain HTTP
  std::string tls_key;
  std::string users;  // user:hash lines; empty: no authentication
  FleetSettings fleet;
  MetricsSettings metrics;
  std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";  // Debian's libjs-chart.js
};

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  virtual std::string Url() const = 0;  // as bound: port 0 becomes the port the kernel gave
  virtual bool Authenticated() const = 0;
  virtual bool Encrypted() const = 0;
};

// Starts the server's thread. store: its own read-only connection to the
// record. stats: the sink's counters, for /metrics.
Result<std::unique_ptr<HttpServer>> StartHttpServer(const HttpSettings& settings,
                                                    std::unique_ptr<RecordStore> store,
                                                    const SinkStatsBoard* stats);

// For tests and the log: whether an address is on loopback.
bool IsLoopback(const UdpAddress& address);

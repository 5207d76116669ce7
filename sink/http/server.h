// The record's pages, JSON API and /metrics over HTTP (GNU libmicrohttpd):
// read-only, GET and HEAD only, bounded in request size, connections,
// time and memory, TLS and basic authentication from crypt(3) hashes when
// asked. No request waits for another: each connection has a thread, and
// the fleet is read by a thread of its own.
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
inline constexpr unsigned kHttpConnections = 256;                   // in all, each with a thread of its own
inline constexpr unsigned kHttpConnectionsPerIp = 32;               // per source address
inline constexpr unsigned kHttpTimeoutSeconds = 10;                 // idle
inline constexpr std::int64_t kHttpRequestMs = 10'000;              // a request's first byte to its last
inline constexpr std::int64_t kHttpAnswerMs = 60'000;               // an answer's first byte to its last
inline constexpr std::size_t kHttpMemoryPerConnection = 32 * 1024;  // request line and headers fit in it
inline constexpr std::size_t kHttpStackBytes = 512 * 1024;          // each connection's thread
inline constexpr std::size_t kHttpMaxArguments = 64;                // query arguments of a request
inline constexpr std::int64_t kHttpFleetCacheMs = 1000;             // the fleet is read at most once a second
inline constexpr std::int64_t kHttpDefaultRangeMs = 7LL * 86400 * 1000;
// Bodies made for one request only (a link's series) in all; the fleet's
// bodies are made once per read and shared by every connection.
inline constexpr std::size_t kHttpOwnBodyBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kHttpSeriesReaders = 4;             // record connections for link series
inline constexpr std::int64_t kHttpCredentialCacheMs = 300'000;  // an accepted password, by its keyed digest
inline constexpr unsigned kHttpHashers = 2;                      // crypt(3) runs at once

struct HttpSettings {
  UdpAddress address;
  std::string tls_cert;  // PEM files; empty: plain HTTP
  std::string tls_key;
  std::string users;  // user:hash lines; empty: no authentication
  FleetSettings fleet;
  MetricsSettings metrics;
  std::string chart_js = "/usr/share/javascript/chart.js/chart.min.js";  // Debian's libjs-chart.js
  // Where details go that a client is not told (a database's error text).
  std::function<void(const std::string&)> log = [](const std::string&) {};
};

// A fresh read-only connection to the record, for the server's readers.
using OpenRecordReader = std::function<Result<std::unique_ptr<RecordStore>>()>;

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  virtual std::string Url() const = 0;  // as bound: port 0 becomes the port the kernel gave
  virtual bool Authenticated() const = 0;
  virtual bool Encrypted() const = 0;
};

// Starts the server's threads. open_reader: read-only connections of the
// server's own (one opened at once, so that a record it cannot read is an
// error at the start). stats: the sink's counters, for /metrics. The
// destructor returns within a second, whatever a read is doing.
Result<std::unique_ptr<HttpServer>> StartHttpServer(const HttpSettings& settings,
                                                    OpenRecordReader open_reader,
                                                    const SinkStatsBoard* stats);

// For tests and the log: whether an address is on loopback.
bool IsLoopback(const UdpAddress& address);

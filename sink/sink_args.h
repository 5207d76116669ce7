// The command line of nicprobe-sink.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/udp_address.h"

// ParseSinkArgs starts each number at its option's default, which its table
// of options gives together with the usage.
struct SinkArgs {
  std::vector<UdpAddress> listen;  // never empty after a successful parse
  bool default_listen = false;     // listen is the default, not given
  std::uint64_t idle_seconds = 0;
  // STAMP's port on each listening address; 0: no reflector. Unless given,
  // an address whose port the kernel picks gets a picked one for STAMP too,
  // so that sinks started for a test never contend for the well-known port.
  std::uint16_t stamp_port = 862;
  bool stamp_port_given = false;
  bool help = false;

  // The record: an SQLite file, a PostgreSQL URL, or "off"; empty for the
  // default file in the state directory.
  std::string db;
  std::string sink_id;    // empty: derived from the host's machine id
  std::string fleet_key;  // a key file; empty: NICPROBE_FLEET_KEY_FILE, else the fleet's usual file
  bool require_key = false;
  std::uint64_t keep_days = 0;         // raw rows
  std::uint64_t keep_hourly_days = 0;  // hourly rollups
  std::uint64_t max_db_mib = 0;        // SQLite's size cap

  // The record's pages, API and /metrics over HTTP: off unless --http.
  std::optional<UdpAddress> http;  // 127.0.0.1 unless an address is given
  std::string http_tls_cert;
  std::string http_tls_key;
  std::string http_users;  // user:crypt(3) hash lines; only with TLS
  std::uint64_t silent_after_hours = 0;
  std::uint64_t bloat_after_ms = 0;
  std::uint64_t retire_after_days = 0;
  std::uint64_t incident_links = 0;
  std::uint64_t metrics_links = 0;
  std::uint64_t metrics_boxes = 0;
};

// What --db takes to keep no record.
inline constexpr const char* kNoRecord = "off";

inline constexpr std::uint64_t kMaxIdleSeconds = 86400;
inline constexpr std::size_t kMaxSinkIdBytes = 64;

// "ADDR:PORT", "[ADDR]:PORT", ":PORT" or "PORT" (the last two on
// 127.0.0.1); the port is required, 0 lets the kernel pick one.
std::optional<UdpAddress> ParseHttpAddress(const std::string& text);

Result<SinkArgs> ParseSinkArgs(const std::vector<std::string>& args);

std::string SinkUsage();

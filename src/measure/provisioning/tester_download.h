// The one HTTP GET that fetches the tester, through libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "measure/provisioning/download_proxy.h"

struct DownloadRequest {
  std::string url;
  std::string user_agent;
  ProxyChoice proxy;
  long stall_seconds = 60;
  long deadline_seconds = 300;         // the whole transfer, redirects included
  std::uint64_t max_bytes = 64 << 20;  // of the decoded body
};

struct DownloadOutcome {
  bool complete = false;         // the whole body arrived and was decoded
  bool refused_by_sink = false;  // the sink asked to stop: the failure is its own
  std::string error;             // the reason when not complete
  long http_status = 0;          // reported only; no decision rests on it
  std::uint64_t body_bytes = 0;
};

// Receives the decoded body piece by piece, in order; returns false to stop
// the transfer (it could not keep the piece).
using BodySink = std::function<bool(std::string_view piece)>;

// Sends the GET and streams the body into the sink. A body larger than
// max_bytes, or a transfer not done by the deadline, fails. The transfer's
// handle, and with it the connection, is held until ReleaseHeldDownload.
DownloadOutcome DownloadBody(const DownloadRequest& request, const BodySink& sink);

// Closes the held connection and frees libcurl's state. Safe to call when
// nothing is held.
void ReleaseHeldDownload();

// The one HTTP GET that fetches the tester, through libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "measure/download_proxy.h"

struct DownloadRequest {
  std::string url;
  std::string user_agent;
  ProxyChoice proxy;
  long stall_seconds = 60;
};

struct DownloadOutcome {
  bool complete = false;  // the whole body arrived and was decoded
  std::string error;      // libcurl's reason when not complete
  long http_status = 0;   // reported only; no decision rests on it
  std::uint64_t body_bytes = 0;
};

// Receives the decoded body piece by piece, in order.
using BodySink = std::function<void(std::string_view piece)>;

// Sends the GET and streams the body into the sink. The transfer's handle,
// and with it the connection, is held until ReleaseHeldDownload.
DownloadOutcome DownloadBody(const DownloadRequest& request, const BodySink& sink);

// Closes the held connection and frees libcurl's state. Safe to call when
// nothing is held.
void ReleaseHeldDownload();

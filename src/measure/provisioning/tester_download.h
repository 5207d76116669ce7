// The one HTTP GET that fetches the tester, through libcurl.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "measure/provisioning/download_proxy.h"

struct DownloadRequest {
  std::string url;
  std::string user_agent;
  ProxyChoice proxy;
  long stall_seconds = 60;
  long deadline_seconds = 300;         // the whole transfer, redirects included
  std::uint64_t max_bytes = 64 << 20;  // of the decoded body
};

// What a download that went through to the end brought.
struct DownloadedBody {
  long http_status = 0;  // reported only; no decision rests on it
  std::uint64_t body_bytes = 0;
};

// Receives the decoded body piece by piece, in order; returns false to stop
// the transfer (it could not keep the piece): the download then fails, and
// the sink knows why.
using BodySink = std::function<bool(std::string_view piece)>;

// Sends the GET and streams the body into the sink. Fails, saying why, when
// the whole body did not arrive: the server's or libcurl's reason, a body
// larger than max_bytes, a transfer not done by the deadline. The
// transfer's handle, and with it the connection, is held until
// ReleaseHeldDownload.
Result<DownloadedBody> DownloadBody(const DownloadRequest& request, const BodySink& sink);

// Closes the held connection and frees libcurl's state. Safe to call when
// nothing is held.
void ReleaseHeldDownload();

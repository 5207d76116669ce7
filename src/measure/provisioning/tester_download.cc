#include "measure/provisioning/tester_download.h"

#include <curl/curl.h>
#include <linux/close_range.h>
#include <unistd.h>

namespace {

// The fetch's response belongs to the run, which gives it back once, after
// its last measurement (ReleaseDownload): the server then sees one orderly
// close per run rather than one in the middle of it, and libcurl's state is
// freed on one thread, when no task can be starting a child.
CURL* held_handle = nullptr;
bool curl_initialised = false;

// Connection and stall limits; there is deliberately no overall limit, so a
// slow but steady link still gets its tester.
constexpr long kConnectTimeoutSeconds = 30;
constexpr long kStallBytesPerSecond = 1024;
constexpr int kMaxRedirects = 10;

struct Delivery {
  const BodySink& sink;
  std::uint64_t max_bytes;
  std::uint64_t body_bytes = 0;
  bool too_large = false;
};

// Counts what was decoded, not what came over the wire: a small gzip
// body can stand for an endless one.
size_t DeliverBody(char* data, size_t size, size_t count, void* user) {
  auto& delivery = *static_cast<Delivery*>(user);
  size_t bytes = size * count;
  if (bytes > delivery.max_bytes - delivery.body_bytes) {
    delivery.too_large = true;
    return 0;  // anything but bytes makes libcurl stop with a write error
  }
  if (!delivery.sink(std::string_view(data, bytes))) return 0;
  delivery.body_bytes += bytes;
  return bytes;
}

// libcurl's words for a failed transfer: its detailed message when it left
// one, else the words for the code.
std::string CurlErrorText(CURLcode code, const char* detail) {
  return *detail != '\0' ? std::string(detail) : std::string(curl_easy_strerror(code));
}

}  // namespace

Result<DownloadedBody> DownloadBody(const DownloadRequest& request, const BodySink& sink) {
  ReleaseHeldDownload();  // a second fetch starts afresh
  curl_initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  held_handle = curl_initialised ? curl_easy_init() : nullptr;
  if (held_handle == nullptr) return Failure{"libcurl could not be initialised"};

  CURL* curl = held_handle;
  char detail[CURL_ERROR_SIZE] = "";
  Delivery delivery{.sink = sink, .max_bytes = request.max_bytes};
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "gzip");
  // An empty string is libcurl's way of saying "no proxy, whatever the
  // environment holds": the choice made by ProxyFromEnvironment is final.
  curl_easy_setopt(curl, CURLOPT_PROXY, request.proxy.proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, request.proxy.no_proxy.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, kStallBytesPerSecond);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, request.stall_seconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, request.deadline_seconds);
  // Refuses an announced length at once; the count in DeliverBody catches
  // the rest.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_bytes));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DeliverBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &delivery);

  CURLcode code = curl_easy_perform(curl);
  // The held handle keeps its connection and libcurl's own wakeup socket pair
  // open while the tasks start testers; libcurl opens neither close-on-exec,
  // and no child may inherit them. No task has started yet.
  close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  DownloadedBody body{.body_bytes = delivery.body_bytes};
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &body.http_status);
  // The handle outlives this call; it must not point at our stack.
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  if (delivery.too_large || code == CURLE_FILESIZE_EXCEEDED)
    return Failure{"the body is larger than the " + std::to_string(request.max_bytes) +
                   " bytes a tester may have"};
  if (code != CURLE_OK) return Failure{CurlErrorText(code, detail)};
  return body;
}

void ReleaseHeldDownload() {
  if (held_handle != nullptr) {
    curl_easy_cleanup(held_handle);
    held_handle = nullptr;
  }
  if (curl_initialised) {
    curl_global_cleanup();
    curl_initialised = false;
  }
}

#include "measure/provisioning/tester_provisioning.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <utility>

#include "base/error_text.h"
#include "build_config.h"
#include "measure/bandwidth.h"
#include "measure/provisioning/private_file.h"
#include "measure/provisioning/sha256.h"
#include "measure/provisioning/tester_check.h"
#include "measure/provisioning/tester_download.h"

namespace {

constexpr unsigned kTesterMode = 0755;

// The private file a fetch is writing, for DiscardPartialDownload, which an
// early end may call from another thread.
struct PartialDownload {
  std::mutex mutex;
  std::string path;
};
PartialDownload& partial = *new PartialDownload;

void SetPartialDownload(const std::string& path) {
  std::lock_guard<std::mutex> lock(partial.mutex);
  partial.path = path;
}

Failure Failed(std::string failure) {
  ReleaseHeldDownload();
  return {std::move(failure)};
}

DownloadRequest TesterRequest(const DownloadSettings& settings) {
  DownloadRequest request;
  request.url = settings.url;
  request.user_agent = std::string("nicprobe/") + NICPROBE_VERSION;
  request.proxy = ProxyFromEnvironment([](const char* name) { return getenv(name); });
  request.stall_seconds = settings.stall_seconds;
  request.deadline_seconds = settings.deadline_seconds;
  request.max_bytes = settings.max_bytes;
  return request;
}

std::string MismatchReason(const DownloadSettings& settings, const std::string& got,
                           const DownloadedBody& body) {
  std::string expected = settings.expected_sha256;
  std::string served = " (HTTP status " + std::to_string(body.http_status) + ", " +
                       std::to_string(body.body_bytes) + " bytes, sha256 " + got + ")";
  if (expected.empty())
    return "this build of nicprobe has no expected tester digest, so no download is trusted" + served;
  return "the body does not match the tester's expected digest " + expected + served;
}

// Failing to write is not fatal: the run goes on, and every bandwidth line
// says why there is no tester. Nothing at the path is ever started then,
// since whatever stands there was not put there by this fetch.
EnsuredTester GiveUpWriting(int error) {
  std::string why = ErrorText(error);
  SetTesterUnusable(std::string("the fetched tester could not be written to ") + kTesterPath + ": " + why);
  return {.fetched = true,
          .warning = std::string("warning: could not write the fetched tester to ") + kTesterPath + ": " +
                     why + "; the bandwidth tests cannot run it"};
}

// The body goes to a private file while it is hashed; only a complete body
// with the expected digest is renamed into place.
Result<EnsuredTester> FetchTester(const DownloadSettings& settings) {
  DownloadRequest request = TesterRequest(settings);
  PrivateFile file;
  int write_error = CreatePrivateFileBeside(kTesterPath, kTesterMode, file);
  SetPartialDownload(file.path);
  Sha256Stream hash;
  bool refused = false;  // a piece could not be kept, and the transfer stopped for it
  Result<DownloadedBody> body = DownloadBody(request, [&](std::string_view piece) {
    hash.Update(piece);
    if (write_error == 0) write_error = AppendToPrivateFile(file, piece);
    refused = write_error != 0;  // no point in fetching what cannot be kept
    return !refused;
  });
  auto abandon = [&] {
    DiscardPrivateFile(file);
    SetPartialDownload("");
  };
  if (refused) {
    abandon();
    return GiveUpWriting(write_error);
  }
  if (!body) {
    abandon();
    return Failed("cannot fetch the tester from " + request.url + ": " + body.error());
  }
  std::string digest = hash.HexDigest();
  if (digest != settings.expected_sha256) {
    abandon();
    return Failed("cannot use the tester fetched from " + request.url + ": " +
                  MismatchReason(settings, digest, body.value()));
  }
  // An empty body reaches here even when no file could be created for it.
  int error = write_error != 0 ? write_error : InstallPrivateFile(file, kTesterPath);
  SetPartialDownload("");
  if (error != 0) return GiveUpWriting(error);
  return EnsuredTester{.fetched = true};
}

}  // namespace

Result<EnsuredTester> EnsureTester(const DownloadSettings& settings) {
  Result<TesterState> found = InspectTester(kTesterPath);
  if (!found) return Failed(std::string("refusing to run the tester ") + kTesterPath + ": " + found.error());
  if (found.value() == TesterState::kTrusted) return EnsuredTester{};
  return FetchTester(settings);
}

void ReleaseDownload() { ReleaseHeldDownload(); }

void DiscardPartialDownload() {
  std::lock_guard<std::mutex> lock(partial.mutex);
  if (!partial.path.empty()) unlink(partial.path.c_str());
}

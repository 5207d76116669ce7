#include "measure/provisioning/tester_provisioning.h"

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "build_config.h"
#include "base/error_text.h"
#include "common/report.h"
#include "measure/bandwidth.h"
#include "measure/provisioning/download_settings.h"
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

EnsuredTester Failed(std::string failure) {
  ReleaseHeldDownload();
  return {false, std::move(failure)};
}

DownloadRequest TesterRequest() {
  DownloadRequest request;
  request.url = kDownloadSettings.url;
  request.user_agent = std::string("nicprobe/") + NICPROBE_VERSION;
  request.proxy = ProxyFromEnvironment([](const char* name) { return getenv(name); });
  request.stall_seconds = kDownloadSettings.stall_seconds;
  request.deadline_seconds = kDownloadSettings.deadline_seconds;
  request.max_bytes = kDownloadSettings.max_bytes;
  return request;
}

std::string MismatchReason(const std::string& got, const DownloadOutcome& outcome) {
  std::string expected = kDownloadSettings.expected_sha256;
  std::string served = " (HTTP status " + std::to_string(outcome.http_status) + ", " +
                       std::to_string(outcome.body_bytes) + " bytes, sha256 " + got + ")";
  if (expected.empty())
    return "this build of nicprobe has no expected tester digest, so no download is trusted" + served;
  return "the body does not match the tester's expected digest " + expected + served;
}

// Failing to write is not fatal: the run goes on, and every bandwidth line
// says why there is no tester. Nothing at the path is ever started then,
// since whatever stands there was not put there by this fetch.
void GiveUpWriting(int error) {
  std::string why = ErrorText(error);
  WriteError(std::string("nicprobe: warning: could not write the fetched tester to ") + kTesterPath + ": " +
             why + "; the bandwidth tests cannot run it\n");
  SetTesterUnusable(std::string("the fetched tester could not be written to ") + kTesterPath + ": " + why);
}

// The body goes to a private file while it is hashed; only a complete body
// with the expected digest is renamed into place.
EnsuredTester FetchTester() {
  DownloadRequest request = TesterRequest();
  PrivateFile file = CreatePrivateFileBeside(kTesterPath, kTesterMode);
  SetPartialDownload(file.path);
  Sha256Stream hash;
  DownloadOutcome outcome = DownloadBody(request, [&](std::string_view piece) {
    hash.Update(piece);
    AppendToPrivateFile(file, piece);
    return file.error == 0;  // no point in fetching what cannot be kept
  });
  auto abandon = [&] {
    int error = file.error;
    DiscardPrivateFile(file);
    SetPartialDownload("");
    return error;
  };
  if (outcome.refused_by_sink) {
    GiveUpWriting(abandon());
    return {true, ""};
  }
  if (!outcome.complete) {
    abandon();
    return Failed("cannot fetch the tester from " + request.url + ": " + outcome.error);
  }
  std::string digest = hash.HexDigest();
  if (digest != kDownloadSettings.expected_sha256) {
    abandon();
    return Failed("cannot use the tester fetched from " + request.url + ": " +
                  MismatchReason(digest, outcome));
  }
  int error = InstallPrivateFile(file, kTesterPath);
  SetPartialDownload("");
  if (error != 0) GiveUpWriting(error);
  return {true, ""};
}

}  // namespace

EnsuredTester EnsureTester() {
  TesterInspection found = InspectTester(kTesterPath);
  switch (found.state) {
    case TesterState::kTrusted:
      return {false, ""};
    case TesterState::kRefused:
      return Failed(std::string("refusing to run the tester ") + kTesterPath + ": " + found.reason);
    case TesterState::kMissing:
      break;
  }
  return FetchTester();
}

void ReleaseDownload() { ReleaseHeldDownload(); }

void DiscardPartialDownload() {
  std::lock_guard<std::mutex> lock(partial.mutex);
  if (!partial.path.empty()) unlink(partial.path.c_str());
}

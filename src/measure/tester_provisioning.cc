#include "measure/tester_provisioning.h"

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <system_error>

#include "build_config.h"
#include "common/children.h"
#include "common/report.h"
#include "measure/download_settings.h"
#include "measure/private_file.h"
#include "measure/sha256.h"
#include "measure/speed_test.h"
#include "measure/tester_check.h"
#include "measure/tester_download.h"

namespace {

constexpr unsigned kTesterMode = 0755;

std::string ErrnoText(int error) { return std::generic_category().message(error); }

[[noreturn]] void EndRun(const std::string& line) {
  ReleaseHeldDownload();
  WriteError("nicprobe: " + line + "\n");
  std::exit(2);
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
  std::string why = ErrnoText(error);
  WriteError(std::string("nicprobe: warning: could not write the fetched tester to ") + kTesterPath + ": " + why +
             "; the bandwidth tests cannot run it\n");
  SetTesterUnusable(std::string("the fetched tester could not be written to ") + kTesterPath + ": " + why);
}

// The body goes to a private file while it is hashed; only a complete body
// with the expected digest is renamed into place.
void FetchTester() {
  DownloadRequest request = TesterRequest();
  PrivateFile file = CreatePrivateFileBeside(kTesterPath, kTesterMode);
  RemoveOnEarlyEnd(file.path);
  Sha256Stream hash;
  DownloadOutcome outcome = DownloadBody(request, [&](std::string_view piece) {
    hash.Update(piece);
    AppendToPrivateFile(file, piece);
    return file.error == 0;  // no point in fetching what cannot be kept
  });
  if (outcome.refused_by_sink) {
    int error = file.error;
    DiscardPrivateFile(file);
    RemoveOnEarlyEnd("");
    GiveUpWriting(error);
    return;
  }
  if (!outcome.complete) {
    DiscardPrivateFile(file);
    EndRun("cannot fetch the tester from " + request.url + ": " + outcome.error);
  }
  std::string digest = hash.HexDigest();
  if (digest != kDownloadSettings.expected_sha256) {
    DiscardPrivateFile(file);
    EndRun("cannot use the tester fetched from " + request.url + ": " + MismatchReason(digest, outcome));
  }
  int error = InstallPrivateFile(file, kTesterPath);
  RemoveOnEarlyEnd("");
  if (error != 0) GiveUpWriting(error);
}

}  // namespace

bool EnsureTester() {
  TesterInspection found = InspectTester(kTesterPath);
  switch (found.state) {
    case TesterState::kTrusted:
      return false;
    case TesterState::kRefused:
      EndRun(std::string("refusing to run the tester ") + kTesterPath + ": " + found.reason);
    case TesterState::kMissing:
      break;
  }
  FetchTester();
  return true;
}

void ReleaseDownload() { ReleaseHeldDownload(); }

// Makes sure the bandwidth tester is at its path before any measurement.
#pragma once

#include <string>

#include "base/result.h"
#include "measure/provisioning/download_settings.h"

struct EnsuredTester {
  bool fetched = false;   // ReleaseDownload is due at the end of the run
  std::string warning{};  // for standard error, without "nicprobe: "; empty when there is none
};

// Uses a trusted tester already at the path; otherwise fetches it as the
// settings say, checks it against their digest and puts it in place. A
// failed fetch, a body that does not match, and a file at the path that is
// not trustworthy fail the run (status 2), saying why. A tester that cannot
// be written does not: it is a warning, and the bandwidth lines then say
// why (see SetTesterUnusable).
Result<EnsuredTester> EnsureTester(const DownloadSettings& settings);

// Gives back the fetch's response: its connection is held from the fetch
// until every measurement has ended. Called once, and only when EnsureTester
// fetched.
void ReleaseDownload();

// Removes a tester half fetched at this moment, so that an interrupted run
// leaves nothing behind. Safe to call from any thread, at any time.
void DiscardPartialDownload();

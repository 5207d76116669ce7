// Makes sure the bandwidth tester is at its path before any measurement.
#pragma once

#include <string>

struct EnsuredTester {
  bool fetched = false;  // ReleaseDownload is due at the end of the run
  std::string failure;   // why the run cannot go on (status 2); empty when it can
};

// Uses a trusted tester already at the path; otherwise fetches it, checks
// it against the digest built into this binary and puts it in place. A
// failed fetch, a body that does not match, and a file at the path that is
// not trustworthy are failures. A tester that cannot be written is not: the
// bandwidth lines then say why (see SetTesterUnusable).
EnsuredTester EnsureTester();

// Gives back the fetch's response: its connection is held from the fetch
// until every measurement has ended. Called once, and only when EnsureTester
// fetched.
void ReleaseDownload();

// Removes a tester half fetched at this moment, so that an interrupted run
// leaves nothing behind. Safe to call from any thread, at any time.
void DiscardPartialDownload();

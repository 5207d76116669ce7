// Makes sure the bandwidth tester is at its path before any task starts.
#pragma once

// Uses a trusted tester already at the path; otherwise fetches it, checks
// it against the digest built into this binary and puts it in place.
// Returns whether it fetched. Ends the run with status 2, after one line on
// standard error, when the fetch fails, the body does not match, or the
// file at the path is not trustworthy.
bool EnsureTester();

// Releases the fetch's connection. Called once, after every task has ended,
// and only when EnsureTester fetched.
void ReleaseDownload();

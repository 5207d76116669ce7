// Where the tester is fetched from and what it must hash to. Each nicprobe
// executable links its own definition, generated at build time, so the
// expected digest is part of the binary and never read from the environment
// or a file.
#pragma once

struct DownloadSettings {
  const char* url;               // http://HOST:8088/speedtest
  const char* expected_sha256;   // 64 lower-case hex digits; empty when the build has none
  long stall_seconds;            // abort a transfer slower than 1 KiB/s for this long
  long deadline_seconds;         // abort a transfer not done by then
  unsigned long long max_bytes;  // abort a body larger than this
};

extern const DownloadSettings kDownloadSettings;

// Whether an existing tester may be run. nicprobe usually runs as root and
// the tester lives in a world-writable directory, so a file that another
// user placed or can change there must never be executed.
#pragma once

#include <string>

enum class TesterState {
  kMissing,   // nothing there, or a link that leads nowhere
  kTrusted,   // owned by root or by us, and writable by nobody else
  kUnknown,   // its status cannot be read; the bandwidth tests will say so
  kRefused,   // someone else could have put or changed it
};

struct TesterInspection {
  TesterState state = TesterState::kMissing;
  std::string reason;  // why it was refused
};

// Looks at the path itself and, when it is a symbolic link, at the file the
// link leads to.
TesterInspection InspectTester(const std::string& path);

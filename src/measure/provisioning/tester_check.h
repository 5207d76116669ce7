// Whether an existing tester may be run. nicprobe usually runs as root and
// the tester lives in a world-writable directory, so a file that another
// user placed or can change there must never be executed. Since the tester is
// started by its path (it may be a script that reads its own name), the check
// holds only while nobody else can change anything on the way to the file:
// every directory, link and the file itself is owned by root or by us, no
// directory is writable by others unless it is sticky (where others can
// neither rename nor remove what we own), and the file is writable by nobody
// else. What passes stays so until the run ends, whatever other users do.
#pragma once

#include <string>

#include "base/result.h"

enum class TesterState {
  kMissing,  // nothing there, or a link that leads nowhere: fetch it
  kTrusted,  // may be run by its path
};

// Walks the absolute path from the root, following links as the kernel
// would, and judges every entry met on the way. Fails, saying why, when
// someone else could change what stands there or its state cannot be told.
Result<TesterState> InspectTester(const std::string& path);

// A copy of the tester's result for whoever ran nicprobe, so that it learns
// where each figure came from without reading nicprobe's lines.
#pragma once

#include <string>

#include "base/result.h"

// Writes text to DIR/NIC.PID.json, mode 0600, created anew (never over a
// file or through a link that is already there). DIR must be a directory
// owned by root and writable by nobody else, itself not a link: a folder
// anyone could put a link into would let them aim the write elsewhere.
Result<> WriteResultFile(const std::string& dir, const std::string& nic, const std::string& text);

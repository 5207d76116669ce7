// The bandwidth tester's result object and its decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

struct SpeedInfo {
  int32_t Code = 0;
  std::string Message;
  double SendNicBitps = 0;
};

// Decodes the tester's whole output, or says why it cannot be read. The
// output must be exactly one JSON value, an object or null; keys match
// fields by exact name, then ignoring letter case; null leaves a field at
// its default; a value of the wrong kind fails the whole decoding.
Result<SpeedInfo> DecodeSpeedInfo(std::string_view text);

// The bandwidth tester's result object and its decoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct SpeedInfo {
  int32_t Code = 0;
  std::string Message;
  double SendNicBitps = 0;
};

struct SpeedInfoDecoding {
  bool ok = false;
  std::string error;  // the decoder's reason when !ok
};

// Decodes the tester's whole output into info. The output must be exactly
// one JSON value, an object or null; keys match fields by exact name, then
// ignoring letter case; null leaves a field as it is; a value of the wrong
// kind fails the decoding even when other fields were filled.
SpeedInfoDecoding DecodeSpeedInfo(std::string_view text, SpeedInfo& info);

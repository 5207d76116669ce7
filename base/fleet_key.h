// The fleet's shared key: testers sign their labelled final report requests
// with it, and a sink that holds the same key tells its fleet's rows from
// anyone else's. The key's bytes are never logged, printed or stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

inline constexpr std::size_t kFleetKeyMinBytes = 16;
inline constexpr std::size_t kFleetKeyMaxBytes = 4096;

struct FleetKey {
  std::vector<std::uint8_t> bytes;
};

using FleetSignature = std::array<std::uint8_t, 32>;  // HMAC-SHA256

// The contents of a regular file, trailing whitespace (a line feed an
// editor added) left out: at least kFleetKeyMinBytes, at most
// kFleetKeyMaxBytes. A failure names the file and why, never the key.
Result<FleetKey> ReadFleetKey(const std::string& path);

FleetSignature Sign(const FleetKey& key, std::span<const std::uint8_t> data);

// In constant time, so that how long a refusal takes tells nothing of the
// right signature.
bool Verify(const FleetKey& key, std::span<const std::uint8_t> data, std::span<const std::uint8_t> signature);

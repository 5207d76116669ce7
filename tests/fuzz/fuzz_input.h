// What the fuzz targets read their input with: a check that stops the run,
// and the input taken a few bytes at a time, whatever is left when it ends.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace fuzz {

inline void Check(bool condition) {
  if (!condition) std::abort();
}

struct Input {
  const std::uint8_t* data;
  std::size_t size;
  bool Empty() const { return size == 0; }
  // The next `bytes` bytes, big-endian (fewer at the end).
  std::uint64_t Take(int bytes) {
    std::uint64_t value = 0;
    for (int i = 0; i < bytes && size > 0; ++i, ++data, --size) value = value << 8 | *data;
    return value;
  }
  std::vector<std::uint8_t> Bytes(std::size_t n) {
    n = std::min(n, size);
    std::vector<std::uint8_t> out(data, data + n);
    data += n;
    size -= n;
    return out;
  }
};

}  // namespace fuzz

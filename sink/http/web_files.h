// The pages' own files (sink/http/web), compiled in by CMake.
#pragma once

#include <cstddef>
#include <string_view>

struct WebFile {
  const char* name;  // "index.html", "app.js"
  const unsigned char* bytes;
  std::size_t size;
};

extern const WebFile kWebFiles[];
extern const std::size_t kWebFileCount;

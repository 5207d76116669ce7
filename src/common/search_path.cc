/*
 * Rebuilds PATH from its absolute entries in one pass over the colons, and touches the environment
 * only where the result differs from what was set.
 */
#include "common/search_path.h"

#include <stdlib.h>
#include <unistd.h>

#include <string_view>

std::string AbsoluteSearchPath(const std::string& path) {
  std::string kept;
  std::string_view rest = path;
  for (;;) {
    std::string_view::size_type colon = rest.find(':');
    std::string_view entry = rest.substr(0, colon);
    if (!entry.empty() && entry.front() == '/') {
      // A colon goes in only between kept entries, so dropping one leaves no empty entry:
      // "/bin::lib:/usr/bin" gives "/bin:/usr/bin".
      if (!kept.empty()) kept += ':';
      kept += entry;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return kept;
}

void KeepAbsoluteSearchPath() {
  const char* path = getenv("PATH");
  // Unset counts as empty: bash's own default for it ends in ".".
  std::string kept = AbsoluteSearchPath(path != nullptr ? path : "");
  if (path != nullptr && kept == path) return;
  if (kept.empty()) {
    size_t size = confstr(_CS_PATH, nullptr, 0);
    kept.resize(size);
    confstr(_CS_PATH, kept.data(), size);
    // The size from confstr counts the terminating null, which is cut off here.
    kept.resize(size > 0 ? size - 1 : 0);
  }
  setenv("PATH", kept.c_str(), 1);
}

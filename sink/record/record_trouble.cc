#include "record_trouble.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

bool Says(const std::string& lower, std::string_view words) { return lower.find(words) != std::string::npos; }

}  // namespace

RecordTrouble RecordTroubleOf(const std::string& error) {
  std::string lower = error;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // The checks at opening come first: a damaged file also fails to write.
  if (Says(lower, "damaged") || Says(lower, "not nicprobe-sink's record") || Says(lower, "schema version"))
    return {"damaged", "the record's file is damaged or not a record this sink can write"};
  if (Says(lower, "read-only") || Says(lower, "readonly") || Says(lower, "permission denied") ||
      Says(lower, "unable to open database file"))
    return {"read-only", "the record's file or folder cannot be written"};
  if (Says(lower, "full") || Says(lower, "no space") || Says(lower, "quota"))
    return {"full", "the disk holding the record is full"};
  if (Says(lower, "connect") || Says(lower, "server closed") || Says(lower, "no connection") ||
      Says(lower, "terminating connection") || Says(lower, "shutting down"))
    return {"unreachable", "the record's database server cannot be reached"};
  return {"failing", "writing to the record fails (the sink's log says why)"};
}

// Why the record takes no rows, in words a page and an alert can show to
// anyone allowed to see them: a kind and a sentence, never the path, the
// server or the library's own message (those go to the log alone).
#pragma once

#include <string>

struct RecordTrouble {
  const char* kind;      // "damaged", "read-only", "full", "unreachable", "failing"
  const char* sentence;  // "the record's file is damaged or not a record", ...
};

// From the error a store gave, as RecordWriterCounts::last_error keeps it.
RecordTrouble RecordTroubleOf(const std::string& error);

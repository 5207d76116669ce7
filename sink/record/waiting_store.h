// A record that could not be opened (a damaged or foreign file, a newer
// schema, a database that refuses us) must not stop the sink: it counts and
// answers testers all the same, and takes the record up once it can be
// opened. Until then every call fails with the reason, which the writer
// logs once per interval and the pages and /metrics show; nothing is ever
// written to what failed the check.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "record_store.h"

// The store of `where` (as OpenRecordStore takes it), opened now when it
// can be, else tried again at most once per retry_ms on later calls. `why`
// gets the first failure, empty when it opened.
std::unique_ptr<RecordStore> OpenRecordStoreOrWait(const std::string& where, StoreMode mode, std::string& why,
                                                   std::int64_t retry_ms = 5000);

// Which store keeps the record, and where: chosen by the form of `where`,
// so that a writer and a reader of the same record always agree.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "record_store.h"

// `where` is an SQLite file's path, or a "postgresql://" or "postgres://"
// URL. Opening for writing creates or migrates the schema; a schema newer
// than this program knows is an error and is left untouched. A PostgreSQL
// server that does not answer yet is not an error for a writer: the store
// connects when it first writes.
Result<std::unique_ptr<RecordStore>> OpenRecordStore(const std::string& where, StoreMode mode);

// The default SQLite file: under $STATE_DIRECTORY when systemd gives one,
// else /var/lib/nicprobe-sink.
std::string DefaultRecordPath();

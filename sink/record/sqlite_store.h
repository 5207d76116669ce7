// The record in an SQLite file: the default store, one writer connection in
// WAL mode, readers on their own read-only connections.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "record_columns.h"
#include "record_store.h"

// Opening for writing creates the file (and its folder, when only that is
// missing) or migrates its schema. A file that is not an SQLite database, is
// damaged, belongs to something else or has a newer schema that this
// program cannot write correctly is an error that names it, and it is left
// exactly as it was; a newer schema that only added columns is written as
// this program knows it (the columns it does not know take their defaults). A file that cannot be written
// yet (a read-only or full file system) is not an error: the store connects
// when it first writes, and each failed write tries again.
Result<std::unique_ptr<RecordStore>> OpenSqliteStore(const std::string& path, StoreMode mode);

// The schema this program writes (PRAGMA user_version).
inline constexpr int kSqliteSchemaVersion = kRecordSchemaVersion;

// The statement that reads every link's latest row, for a look at its plan.
std::string SqliteFleetReadSql();

// The statements with which the links table's triggers look one link up
// among its rows (?1 its stored box id, ?2 its interface, ?3 its key), and
// the lookup of every entry's run when the table is filled: for a look at
// their plans, which a trigger's own statements do not show.
std::vector<std::string> SqliteLinkLookupSql();

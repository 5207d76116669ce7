// The record in a PostgreSQL database that a fleet's sinks share, through
// libpq. A password never travels on a command line: the URL may not carry
// one; libpq takes it from its passfile (PGPASSFILE, ~/.pgpass, or
// passfile= in the URL).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "record_columns.h"
#include "record_store.h"

// The schema version this program writes and reads. A database of a newer
// version whose steps since this one only added columns is written and read
// as this program knows it; any other newer one is refused, untouched.
inline constexpr int kPostgresSchemaVersion = kRecordSchemaVersion;

// The key of the session-level advisory lock that the sink doing upkeep
// (migrations, rollups, pruning) holds: the first 8 bytes of SHA-256 of
// "nicprobe record", fixed so that every version of every sink agrees.
std::int64_t PostgresUpkeepLockKey();

// `url` is a "postgresql://" or "postgres://" URL. For writing, a server
// that does not answer yet is no error: the store connects, and creates or
// migrates the schema, when it first writes or keeps the record, and again
// after a lost connection. Read-only, the server must answer now, and every
// transaction of the connection is read-only.
Result<std::unique_ptr<RecordStore>> OpenPostgresStore(const std::string& url, StoreMode mode);

// The statement that reads every link's latest row, for a look at its plan.
std::string PostgresFleetReadSql();

// The statements with which the links table's functions look one link up
// among its rows ($1 its stored box id, $2 its interface, $3 its key), and
// the lookup of every entry's run when the table is filled: for a look at
// their plans.
std::vector<std::string> PostgresLinkLookupSql();

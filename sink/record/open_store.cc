#include "open_store.h"

#include <cstdlib>

#include "postgres_store.h"
#include "sqlite_store.h"

namespace {

bool IsPostgresUrl(const std::string& where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

}  // namespace

Result<std::unique_ptr<RecordStore>> OpenRecordStore(const std::string& where, StoreMode mode) {
  if (IsPostgresUrl(where)) return OpenPostgresStore(where, mode);
  return OpenSqliteStore(where, mode);
}

std::string DefaultRecordPath() {
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state != nullptr && *state != '\0') {
    std::string first(state);
    first = first.substr(0, first.find(':'));
    if (!first.empty()) return first + "/record.sqlite";
  }
  return "/var/lib/nicprobe-sink/record.sqlite";
}

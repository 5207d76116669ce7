/*
 * Chooses the database behind a record from the form of its location, and derives box ids and the
 * default file path.
 */
#include "record_store.h"

#include <cstdlib>

#include "postgres_store.h"
#include "sqlite_store.h"

std::string PeerAddress(const std::string& peer) {
  if (peer.starts_with('[')) {
    std::size_t close = peer.find(']');
    // In "[::1]:40" close is 4, so 3 characters are kept: "::1".
    return close == std::string::npos ? peer.substr(1) : peer.substr(1, close - 1);
  }
  return peer.substr(0, peer.find(':'));
}

std::string LinkBoxId(const RecordRow& row) {
  if (!row.box_id.empty()) return row.box_id;
  return kVersion1BoxPrefix + PeerAddress(row.peer);
}

namespace {

bool IsPostgresUrl(const std::string& where) {
  return where.starts_with("postgresql://") || where.starts_with("postgres://");
}

}  // namespace

Result<std::unique_ptr<RecordStore>> OpenRecordStore(const std::string& where, StoreMode mode) {
  if (IsPostgresUrl(where)) return OpenPostgresStore(where, mode);
  // Whatever lacks either URL prefix, matched case-sensitively, is taken as a file path.
  return OpenSqliteStore(where, mode);
}

std::string DefaultRecordPath() {
  const char* state = std::getenv("STATE_DIRECTORY");
  if (state != nullptr && *state != '\0') {
    std::string first(state);
    // systemd separates several directories with colons; only the first is used.
    first = first.substr(0, first.find(':'));
    if (!first.empty()) return first + "/record.sqlite";
  }
  return "/var/lib/nicprobe-sink/record.sqlite";
}

// What the record's tests share: a temporary folder that goes away, rows
// at chosen times, files read whole, and plain SQL against a record.
#pragma once

#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "record/record_row.h"

// Gives the record's tests a scratch folder, a sample row and ways to look at a record from
// outside the code under test. A test makes a TempFolder, names a file in it with File, lets the
// code write there, and checks the outcome through FileBytes, FolderEntries or SqlInt. The helpers
// share no state: each SQL call opens and closes its own connection, so it sees what has been
// committed.
inline constexpr std::int64_t kHourMs = 3600 * 1000;
inline constexpr std::int64_t kDayMs = 24 * kHourMs;
// 2026-12-01T00:00:00Z
inline constexpr std::int64_t kDecember = 1796083200000;

class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "nicprobe-record-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer; path_ copies
    // the result before pattern goes.
    path_ = mkdtemp(pattern.data());
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the test program.
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The counts agree: 1000 sent less 990 received is 10 lost, a loss of 0.01, and 1428 bytes each
// give the two byte totals.
inline RecordRow TestRow(std::uint64_t session, std::int64_t start_ms, const std::string& box = "edge-1",
                         const std::string& link = "eth0") {
  RecordRow row;
  row.sink_id = "sink-a";
  row.session_id = session;
  row.start_unix_ms = start_ms;
  row.end_unix_ms = start_ms + 10000;
  row.box_name = box;
  row.box_id = "id-" + box;
  row.interface = link;
  row.committed_bitps = 100000000;
  row.send_duration_ms = 10000;
  row.datagrams_sent = 1000;
  row.ip_bytes_sent = 1428000;
  row.datagrams_received = 990;
  row.ip_bytes_received = 1413720;
  row.lost = 10;
  row.reordered = 2;
  row.duplicated = 1;
  row.delivered_bitps = 95e6;
  row.far_end_loss = 0.01;
  row.peer = "192.0.2.7:40000";
  row.protocol_version = 2;
  row.authenticated = true;
  row.ending = RowEnding::kFinal;
  return row;
}

inline std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// One integer from SQL run on its own connection, as another program would.
inline std::int64_t SqlInt(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* statement = nullptr;
  // Stays -1 when the SQL fails or yields no row, so a failed query can't pass for a count of 0.
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  }
  // Finalize comes first: sqlite3_close refuses while a statement is still open.
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

inline void SqlRun(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

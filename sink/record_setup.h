// What the sink needs to keep its record, worked out from its command line
// and environment before any datagram is read: the store, the writer, the
// sink's id and the fleet's key.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/fleet_key.h"
#include "base/result.h"
#include "record/record_writer.h"
#include "sink_args.h"

struct RecordSetup {
  std::unique_ptr<RecordWriter> writer;  // null: --db off
  std::string sink_id;
  std::optional<FleetKey> fleet_key;
  std::string where;       // the store as the log names it
  std::string open_where;  // the file or URL, for a second (read-only) connection
  // Why the record could not be opened at the start (empty: it could): the
  // sink counts all the same and takes the record up when it can.
  std::string unavailable;
};

// The key file the sink reads, if any: --fleet-key, else
// NICPROBE_FLEET_KEY_FILE, else the credential systemd passed
// ($CREDENTIALS_DIRECTORY/fleet.key), else /etc/nicprobe/fleet.key. The last
// two only when they exist; a file named outright must be usable.
struct FleetKeyPlace {
  std::string path;  // empty: none
  bool named = false;
};
FleetKeyPlace FindFleetKeyFile(const SinkArgs& args);

// A failure is a reason not to start: an unusable key file, --require-key
// without a key. A store that cannot be opened (a damaged file, a newer
// schema, a database that refuses the sink) is not: the counting of a whole
// fleet must not hang on one file.
Result<RecordSetup> SetUpRecord(const SinkArgs& args, RecordLog log);

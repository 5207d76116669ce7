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

// A failure is a reason not to start: a store that cannot be opened (a
// corrupt file, a newer schema), an unusable key file, --require-key
// without a key.
Result<RecordSetup> SetUpRecord(const SinkArgs& args, RecordLog log);

#include "record_setup.h"

#include <sys/stat.h>

#include <cstdlib>
#include <utility>

#include "base/box_id.h"
#include "record/open_store.h"
#include "record/record_store.h"
#include "record/waiting_store.h"

namespace {

constexpr const char* kFleetKeyVariable = "NICPROBE_FLEET_KEY_FILE";
constexpr const char* kFleetKeyFile = "/etc/nicprobe/fleet.key";
constexpr const char* kMachineIdFile = "/etc/machine-id";

// This application's key for deriving the sink's id from the machine id;
// any fixed 16 bytes, distinct from the tester's.
constexpr AppId kSinkAppId = {0x6e, 0x70, 0x2d, 0x73, 0x69, 0x6e, 0x6b, 0x2d,
                              0x69, 0x64, 0x3a, 0x9c, 0x41, 0x07, 0xd2, 0x5b};

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

std::string Environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// Where the state lives: systemd's StateDirectory, else the usual place.
std::string StateDirectory() {
  std::string state = Environment("STATE_DIRECTORY");
  // Keeps the first of several colon-separated directories: "/a:/b" gives "/a". Without a colon,
  // find returns npos and substr keeps the whole string.
  state = state.substr(0, state.find(':'));
  return state.empty() ? "/var/lib/nicprobe-sink" : state;
}

Result<std::string> SinkId(const SinkArgs& args) {
  if (!args.sink_id.empty()) return args.sink_id;
  Result<std::string> id = MachineBoxId(
      {.machine_id_file = kMachineIdFile, .app_id = kSinkAppId, .id_file = StateDirectory() + "/sink-id"});
  if (!id) return Failure{"cannot work out this sink's id (" + id.error() + "); give one with --sink-id"};
  return id;
}

Result<std::optional<FleetKey>> LoadFleetKey(const SinkArgs& args) {
  FleetKeyPlace place = FindFleetKeyFile(args);
  if (place.path.empty()) {
    if (args.require_key) {
      return Failure{std::string("--require-key needs the fleet's key: give --fleet-key, set ") +
                     kFleetKeyVariable + " or put it in " + kFleetKeyFile};
    }
    // An absent key that nobody requires is a success holding an empty optional, not a failure.
    return std::optional<FleetKey>();
  }
  Result<FleetKey> key = ReadFleetKey(place.path);
  if (!key) return Failure{key.error()};
  return std::optional<FleetKey>(std::move(*key));
}

Retention RetentionOf(const SinkArgs& args) {
  Retention retention;
  // The cast widens before multiplying, since 30 days is already 2,592,000,000 ms, more than a
  // 32-bit int holds.
  retention.raw_ms = static_cast<std::int64_t>(args.keep_days) * 86400 * 1000;
  retention.hourly_ms = static_cast<std::int64_t>(args.keep_hourly_days) * 86400 * 1000;
  retention.max_bytes = args.max_db_mib << 20;
  return retention;
}

}  // namespace

FleetKeyPlace FindFleetKeyFile(const SinkArgs& args) {
  // A path named by argument or variable is returned without checking that it exists, so a
  // mistyped one is not silently replaced by a key from a later place. The unnamed places below
  // count only if the file is there.
  if (!args.fleet_key.empty()) return {.path = args.fleet_key, .named = true};
  if (std::string named = Environment(kFleetKeyVariable); !named.empty())
    return {.path = named, .named = true};
  if (std::string credentials = Environment("CREDENTIALS_DIRECTORY"); !credentials.empty()) {
    if (std::string path = credentials + "/fleet.key"; Exists(path)) return {.path = path};
  }
  if (Exists(kFleetKeyFile)) return {.path = kFleetKeyFile};
  return {};
}

Result<RecordSetup> SetUpRecord(const SinkArgs& args, RecordLog log) {
  RecordSetup setup;
  if (args.db == kNoRecord) return setup;
  Result<std::optional<FleetKey>> key = LoadFleetKey(args);
  if (!key) return Failure{key.error()};
  setup.fleet_key = std::move(*key);
  Result<std::string> sink_id = SinkId(args);
  if (!sink_id) return Failure{sink_id.error()};
  setup.sink_id = *sink_id;
  std::string where = args.db.empty() ? DefaultRecordPath() : args.db;
  std::unique_ptr<RecordStore> store = OpenRecordStoreOrWait(where, StoreMode::kWrite, setup.unavailable);
  setup.where = store->Describe();
  setup.open_where = where;
  RecordWriterSettings settings;
  settings.retention = RetentionOf(args);
  setup.writer = std::make_unique<RecordWriter>(std::move(store), std::move(log), settings);
  return setup;
}

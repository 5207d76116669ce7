#include "link_labels.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "base/label_text.h"
#include "run_id.h"

namespace {

// Fixed for nicprobe's tester, so that its box id is unrelated to that of
// any other application on the machine (the sink's included).
constexpr AppId kTesterAppId = {0x76, 0x0c, 0xa3, 0x12, 0xf2, 0x59, 0x8b, 0x07,
                                0x1e, 0xd6, 0x91, 0x69, 0xbf, 0x63, 0xae, 0x5b};

template <std::size_t N>
void SetCleaned(LabelBytes<N>& label, const std::string& raw) {
  label.Set(CleanLabel(raw, N));
}

std::string HostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

void LabelTheBox(const BoxIdPlaces& places, LinkIdentity& identity) {
  SetCleaned(identity.labels.box_name, FromEnvironment("NICPROBE_BOX").value_or(HostName()));
  if (std::optional<std::string> id = FromEnvironment("NICPROBE_BOX_ID")) {
    SetCleaned(identity.labels.box_id, *id);
    return;
  }
  Result<std::string> derived = MachineBoxId(places);
  if (derived) {
    SetCleaned(identity.labels.box_id, derived.value());
  } else {
    identity.warnings.push_back("no box id: " + derived.error());
  }
}

// A missing default key file is the usual case, an unsigned run; a key that
// was asked for (the variable set, or the default file there) and cannot be
// used is worth a word.
void TakeFleetKey(LinkIdentity& identity) {
  std::optional<std::string> named = FromEnvironment("NICPROBE_FLEET_KEY_FILE");
  std::string path = named.value_or(kDefaultFleetKeyFile);
  if (!named && access(path.c_str(), F_OK) != 0 && errno == ENOENT) return;
  Result<FleetKey> key = ReadFleetKey(path);
  if (key) {
    identity.key = std::move(key.value());
  } else {
    identity.warnings.push_back("unsigned: " + key.error());
  }
}

std::uint64_t Clamped(double value, double most) {
  if (!(value > 0)) return 0;
  return static_cast<std::uint64_t>(std::llround(std::min(value, most)));
}

}  // namespace

BoxIdPlaces TesterBoxIdPlaces() { return {"/etc/machine-id", kTesterAppId, "/var/lib/nicprobe/box-id"}; }

std::optional<std::string> FromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

LinkIdentity GatherLinkIdentity(const TesterArgs& args, const BoxIdPlaces& box_id_places) {
  LinkIdentity identity;
  LabelTheBox(box_id_places, identity);
  SetCleaned(identity.labels.interface, args.nic);
  identity.labels.committed_bitps = Clamped(args.rate_bitps, 1e18);
  // At least 1 ms: a duration is above zero, and 0 would read as absent.
  identity.labels.send_duration_ms =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(1, Clamped(args.duration_seconds * 1000, 4e9)));
  // Set by the router's runner when it measures a short link again alone.
  identity.labels.measured_alone = FromEnvironment("NICPROBE_ALONE") == "1" ? 1 : 0;
  identity.labels.run_id = TesterRunId(FromEnvironment("NICPROBE_RUN_ID"), getppid()).value_or(0);
  TakeFleetKey(identity);
  return identity;
}

// What the tester tells the sink about the link it measures, and the key it
// signs with. nicprobe's command line to the tester is fixed and the
// environment is inherited, so a deployment names its boxes and points them
// at its sinks through the environment:
//   NICPROBE_BOX             the box's name (else the host name)
//   NICPROBE_BOX_ID          its stable id (else derived: base/box_id.h)
//   NICPROBE_FLEET_KEY_FILE  the fleet key (else /etc/nicprobe/fleet.key)
// (and NICPROBE_SINK, read with the command line). Each value is outside
// input: cleaned and bounded (base/label_text.h) before it is sent. An empty
// variable counts as unset.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/box_id.h"
#include "base/fleet_key.h"
#include "base/wire.h"
#include "tester_args.h"

inline constexpr char kDefaultFleetKeyFile[] = "/etc/nicprobe/fleet.key";

// Where the box id comes from when NICPROBE_BOX_ID is unset.
BoxIdPlaces TesterBoxIdPlaces();

// The value of an environment variable; nothing when unset or empty.
std::optional<std::string> FromEnvironment(const char* name);

struct LinkIdentity {
  Labels labels;
  std::optional<FleetKey> key;  // signs the final requests when present
  // Why a label or the key is missing though it was asked for, in words for
  // a person (never the key): shown once, with the result.
  std::vector<std::string> warnings;
};

LinkIdentity GatherLinkIdentity(const TesterArgs& args, const BoxIdPlaces& box_id_places);

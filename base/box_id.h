// A stable id for this machine, the same in every run, that never shows the
// machine's own id: machine-id(5) asks that the machine id not leave the
// machine, so an application derives its own from it, as systemd's
// sd_id128_get_machine_app_specific does. Where there is no machine id
// (OpenWrt), or where cloned images share one, a random id kept in a file
// stands in.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/result.h"

using AppId = std::array<std::uint8_t, 16>;

struct BoxIdPlaces {
  std::string machine_id_file;  // "/etc/machine-id"
  AppId app_id{};               // fixed per application: two applications get unrelated ids
  std::string id_file;          // where a random id is kept, e.g. "/var/lib/nicprobe/box-id"
};

// 32 lowercase hex digits: HMAC-SHA256 keyed with the machine id's 16
// bytes over the application id, its first 16 bytes. Without a valid
// machine id (missing, "uninitialized", not 32 hex digits), the random id
// in id_file; when that is missing or not 32 hex digits, a new one from
// getrandom written there atomically (its folder made 0755 if missing). A
// failure names the file and why.
Result<std::string> MachineBoxId(const BoxIdPlaces& places);

// The application-specific id that MachineBoxId derives from a machine id
// of 32 hex digits; empty when `machine_id` is not one.
std::string AppSpecificId(const std::string& machine_id, const AppId& app_id);

// The run a tester is part of, so that the record can tell links measured
// together (they share an upstream's capacity) from links that fell short
// on their own. NICPROBE_RUN_ID names it when a runner sets it (nicprobe
// passes its environment on unchanged); otherwise the testers one nicprobe
// started share their parent: the boot, its pid and its start time.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct RunIdPlaces {
  std::string boot_id = "/proc/sys/kernel/random/boot_id";
  std::string proc = "/proc";
};

// The first 8 bytes of SHA-256 of `what`, never 0 (which reads as none).
std::uint64_t RunIdOf(std::string_view what);

// From NICPROBE_RUN_ID (`named`) when given, else from the parent's
// identity; nothing when that cannot be read.
std::optional<std::uint64_t> TesterRunId(const std::optional<std::string>& named, pid_t parent,
                                         const RunIdPlaces& places = {});

// A process's start time in clock ticks since boot, from /proc/PID/stat
// (its 22nd field, counted after the command name, which may hold blanks
// and parentheses).
std::optional<std::string> ProcessStartTime(std::string_view stat);

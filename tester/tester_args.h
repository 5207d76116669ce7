// The tester's command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/tester_numbers.h"

// Whether the rate is asked of the sink at the end of the run: "auto" uses
// its answer when there is one, "required" fails without one, "off" never
// asks.
enum class SinkReports { kAuto, kRequired, kOff };

// "auto", "required" or "off"; nothing for anything else.
std::optional<SinkReports> ParseSinkReports(std::string_view text);

struct TesterArgs {
  std::string nic;
  double rate_bitps = 0;
  double duration_seconds = 0;
  std::string sink;         // ADDR[:PORT], checked by ParseUdpAddress under kSinkRules
  bool sink_given = false;  // by --to, which wins over the default
  SinkReports sink_reports = SinkReports::kAuto;
  // The STAMP reflector the probes go to: ADDR[:PORT] (port 862 when none),
  // "off" for no probes; empty: the sink's address on port 862.
  std::string stamp;
  bool stamp_given = false;  // by --stamp, which wins over NICPROBE_STAMP
};

struct ParsedArgs {
  TesterArgs args;
  std::string error;  // empty when the command line is valid
};

// Accepts: tx [--quiet] [--json] [--stat N] --bind_nic NIC [--to ADDR[:PORT]]
//           [--sink-reports auto|required|off] [--stamp ADDR[:PORT]|off] RATE DURATION
// (options in any order, also as --name=value).
// The defaults are the build's; the options override them.
ParsedArgs ParseTesterArgs(const std::vector<std::string>& argv, const std::string& default_sink,
                           SinkReports default_sink_reports = SinkReports::kAuto);

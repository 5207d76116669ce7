// The tester's result and its failure codes.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "base/wire.h"

// Codes are stable so scripts can tell failures apart; nicprobe itself only
// looks at the message (tester_contract::kRunNormally means success).
enum ResultCode : int {
  kRunNormally = 0,
  kBadArguments = 1,
  kUnknownInterface = 2,
  kInterfaceDown = 3,
  kNoPermission = 4,
  kNoRouteToSink = 5,
  kTrafficDidNotLeave = 6,
  kSendFailed = 7,
  kInterfaceVanished = 8,
  kSystemError = 9,
  kInterrupted = 10,
  kSinkSilent = 11,       // --sink-reports=required and the sink never answered
  kSinkDidNotCount = 12,  // --sink-reports=required and the sink's final report gives no figure
};

// How SendNicBitps was obtained, printed as further keys of the same object
// (nicprobe reads only the three above).
struct Provenance {
  std::string method;  // "sink": what arrived at the sink; "interface": the interface counter
  std::string sink;  // "answered", "no answer", "went silent" (answered early, not at the end), "not asked",
                     // "unresolved" (the sink's name gave no address),
                     // and, when its final report gives no figure, "refused", "session unknown" or
                     // "impossible counts"
  double interface_bitps = 0;
  std::optional<double> sink_bitps{};
  std::optional<double> sink_loss_share{};  // lost / sent, 0 to 1
  std::optional<double> own_loss_share{};   // the link's own, once the pace settled, 0 to 1
  // Which figure SendNicBitps is when the sink answered: "sustained" (what
  // the link keeps once any boost is spent, when the sink could tell it) or
  // "mean" (over the run); the mean always, the peak and the boost with the
  // sustained rate.
  std::string figure = "";
  std::optional<double> mean_bitps{};
  std::optional<double> peak_bitps{};
  std::optional<double> boost_bytes{};
  std::optional<double> boost_ms{};
};

// What the STAMP probes measured beside the data: figures.told false is
// "no latency" (the reflector did not answer), never a made-up 0.
struct LatencyResult {
  std::string reflector;  // ADDR:PORT
  int probes_per_second = 0;
  ProbeFigures figures{};
  std::string why_none{};  // when the probes could not be sent at all
};

// The fields are spelled as the JSON keys they are written under
// (tester_contract::kCodeKey, kMessageKey, kSendNicBitpsKey), not in the
// lower_snake_case of other fields, so that each reads as the key it fills.
struct TesterResult {
  int Code = kRunNormally;
  std::string Message;
  double SendNicBitps = 0;
  std::optional<Provenance> provenance{};  // absent on failures before the measurement
  // What the run had to do without though it was asked for (the fleet key,
  // the box id), in words; printed as the key "Warning" when not empty.
  // Never on standard error: nicprobe reads both streams as one JSON object.
  std::string warning = "";
  std::optional<LatencyResult> latency{};  // absent when no probes were asked for (--stamp off)
};

// A run that ended before a measurement, or without one.
inline TesterResult FailedRun(int code, std::string message) {
  return TesterResult{.Code = code, .Message = std::move(message)};
}
// The same from a step's Failure, whose code is a ResultCode.
inline TesterResult FailedRun(const Failure& failure) { return FailedRun(failure.code, failure.text); }

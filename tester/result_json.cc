#include "result_json.h"

#include <unistd.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

#include "base/tester_contract.h"
#include "base/write_fully.h"

namespace {

// A non-finite double would be dumped as null, which the reader treats as
// "field absent"; a rate is never meaningful as NaN anyway.
double Finite(double value) { return std::isfinite(value) ? value : 0.0; }

void AddProvenance(const Provenance& provenance, nlohmann::json& object) {
  object["Method"] = provenance.method;
  object["Sink"] = provenance.sink;
  object["InterfaceBitps"] = Finite(provenance.interface_bitps);
  if (provenance.sink_bitps) object["SinkBitps"] = Finite(*provenance.sink_bitps);
  if (provenance.sink_loss_share) object["SinkLossShare"] = Finite(*provenance.sink_loss_share);
  if (provenance.own_loss_share) object["OwnLossShare"] = Finite(*provenance.own_loss_share);
  if (!provenance.figure.empty()) object["Figure"] = provenance.figure;
  if (provenance.mean_bitps) object["MeanBitps"] = Finite(*provenance.mean_bitps);
  if (provenance.peak_bitps) object["PeakBitps"] = Finite(*provenance.peak_bitps);
  if (provenance.boost_bytes) object["BoostBytes"] = Finite(*provenance.boost_bytes);
  if (provenance.boost_ms) object["BoostMs"] = Finite(*provenance.boost_ms);
}

// Milliseconds, or null for a part of the run no answered probe measured.
nlohmann::json Ms(std::uint32_t us) {
  if (us == kNoRoundTrip) return nullptr;
  return static_cast<double>(us) / 1000;
}

void AddLatency(const LatencyResult& latency, nlohmann::json& object) {
  nlohmann::json& out = object["Latency"];
  out["Reflector"] = latency.reflector;
  out["ProbesPerSecond"] = latency.probes_per_second;
  const ProbeFigures& f = latency.figures;
  out["Answered"] = f.told;
  if (!latency.why_none.empty()) out["Why"] = latency.why_none;
  if (!f.told) return;
  out["IdleMinMs"] = Ms(f.idle_min_us);
  out["IdleMedianMs"] = Ms(f.idle_median_us);
  out["LoadedMedianMs"] = Ms(f.loaded_median_us);
  out["LoadedP95Ms"] = Ms(f.loaded_p95_us);
  out["AddedMs"] = f.idle_median_us == kNoRoundTrip || f.loaded_median_us == kNoRoundTrip
                       ? nlohmann::json(nullptr)
                       : nlohmann::json((static_cast<double>(f.loaded_median_us) - f.idle_median_us) / 1000);
  out["JitterMs"] = Ms(f.jitter_us);
  out["ProbesSent"] = f.sent;
  if (f.counted) {
    out["ProbesLostForward"] = f.lost_forward;
    out["ProbesLostBack"] = f.lost_back;
  }
}

}  // namespace

std::string FormatResult(const TesterResult& result) {
  nlohmann::json object = nlohmann::json::object();
  object[std::string(tester_contract::kCodeKey)] = result.Code;
  object[std::string(tester_contract::kMessageKey)] = result.Message;
  object[std::string(tester_contract::kSendNicBitpsKey)] = Finite(result.SendNicBitps);
  if (result.provenance) AddProvenance(*result.provenance, object);
  if (!result.warning.empty()) object["Warning"] = result.warning;
  if (result.latency) AddLatency(*result.latency, object);
  // Interface names are arbitrary bytes; replace invalid UTF-8 instead of
  // throwing so that a failure report can always be printed.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void WriteResult(const TesterResult& result) {
  // A failed write cannot be reported anywhere: standard output is the only
  // channel, and the exit status still tells success from failure.
  WriteFully(STDOUT_FILENO, FormatResult(result));
}

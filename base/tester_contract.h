// What nicprobe and its bandwidth tester agree on. The tester's whole output
// is one JSON object with these keys; nicprobe reads it, the tester writes it.
#pragma once

#include <string_view>

namespace tester_contract {

inline constexpr std::string_view kCodeKey = "Code";
inline constexpr std::string_view kMessageKey = "Message";
inline constexpr std::string_view kSendNicBitpsKey = "SendNicBitps";

// The message of a measurement that succeeded, and only of one.
inline constexpr std::string_view kRunNormally = "run normally";

}  // namespace tester_contract

#pragma once

#include <string>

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
};

// The fields are spelled as the JSON keys they are written under
// (tester_contract::kCodeKey, kMessageKey, kSendNicBitpsKey), not in the
// lower_snake_case of other fields, so that each reads as the key it fills.
struct TesterResult {
  int Code = kRunNormally;
  std::string Message;
  double SendNicBitps = 0;
};

inline TesterResult Failure(int code, std::string message) {
  return TesterResult{code, std::move(message), 0};
}

#include "result_json.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>

#include <nlohmann/json.hpp>

std::string FormatResult(const TesterResult& result) {
  // A non-finite double would be dumped as null, which the reader treats
  // as "field absent"; a rate is never meaningful as NaN anyway.
  double bitps = std::isfinite(result.SendNicBitps) ? result.SendNicBitps : 0.0;
  nlohmann::json object = {
      {"Code", result.Code},
      {"Message", result.Message},
      {"SendNicBitps", bitps},
  };
  // Interface names are arbitrary bytes; replace invalid UTF-8 instead of
  // throwing so that a failure report can always be printed.
  return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void WriteResult(const TesterResult& result) {
  std::string text = FormatResult(result);
  const char* data = text.data();
  size_t left = text.size();
  while (left > 0) {
    ssize_t written = write(STDOUT_FILENO, data, left);
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
}

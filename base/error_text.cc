#include "base/error_text.h"

#include <string.h>

std::string ErrorText(int error) {
  char buffer[256];
  // The GNU strerror_r: returns the text, in buffer or a static string.
  return strerror_r(error, buffer, sizeof buffer);
}

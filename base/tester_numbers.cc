/*
 * Reads a decimal number with a given unit after it, checking each character before
 * std::from_chars converts the whole.
 */
#include "base/tester_numbers.h"

#include <charconv>
#include <cmath>
#include <cstddef>

std::optional<double> ParseDecimalWithUnit(std::string_view text, std::string_view unit) {
  // Something must stand before the unit: with "s", "12.5s" leaves "12.5" and "s" alone is
  // refused.
  if (text.size() <= unit.size() || !text.ends_with(unit)) return std::nullopt;
  std::string_view number = text.substr(0, text.size() - unit.size());
  size_t digits = 0;
  size_t dots = 0;
  for (char c : number) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++dots;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || dots > 1) return std::nullopt;
  double value = 0;
  auto [end, error] =
      std::from_chars(number.data(), number.data() + number.size(), value, std::chars_format::fixed);
  // A number too large for a double ends here as an out-of-range error.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

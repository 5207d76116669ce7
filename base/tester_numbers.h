// How the tester reads its RATE and DURATION arguments, so that nicprobe,
// which passes its -speed and -time on as they are, reads them the same way.
#pragma once

#include <optional>
#include <string_view>

// Upper bounds keep every later byte and nanosecond count far from overflow.
inline constexpr double kMaxRateMegabits = 1e6;
inline constexpr double kMaxDurationSeconds = 1e6;

// "12", "12.5" or ".5" immediately followed by `unit`; no sign, exponent,
// blanks, "inf" or "nan".
std::optional<double> ParseDecimalWithUnit(std::string_view text, std::string_view unit);

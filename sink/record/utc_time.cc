#include "utc_time.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>

#include "base/label_text.h"

namespace {

using std::chrono::days;
using std::chrono::hh_mm_ss;
using std::chrono::milliseconds;
using std::chrono::sys_days;
using std::chrono::year_month_day;

// Reads exactly `count` digits at `at`.
bool ReadDigits(const std::string& text, std::size_t& at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[at + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  at += count;
  return true;
}

bool ReadChar(const std::string& text, std::size_t& at, char wanted) {
  if (at >= text.size() || text[at] != wanted) return false;
  ++at;
  return true;
}

std::optional<std::int64_t> ParseSpan(const std::string& text) {
  if (text.size() < 2) return std::nullopt;
  std::int64_t unit_ms = 0;
  switch (text.back()) {
    case 's':
      unit_ms = 1000;
      break;
    case 'm':
      unit_ms = 60 * 1000;
      break;
    case 'h':
      unit_ms = 3600 * 1000;
      break;
    case 'd':
      unit_ms = 86400 * 1000;
      break;
    case 'w':
      unit_ms = 7 * 86400 * 1000;
      break;
    default:
      return std::nullopt;
  }
  std::int64_t count = 0;
  const char* end = text.data() + text.size() - 1;
  auto [parsed_to, error] = std::from_chars(text.data(), end, count);
  if (error != std::errc() || parsed_to != end || count < 0) return std::nullopt;
  if (count > INT64_MAX / 2 / unit_ms) return std::nullopt;
  return count * unit_ms;
}

// The zone's offset east of UTC, in minutes: Z, +HH, +HHMM or +HH:MM.
bool ReadZone(const std::string& text, std::size_t& at, int& offset_minutes) {
  offset_minutes = 0;
  if (at == text.size()) return true;
  if (ReadChar(text, at, 'Z') || ReadChar(text, at, 'z')) return at == text.size();
  int sign = 0;
  if (ReadChar(text, at, '+')) {
    sign = 1;
  } else if (ReadChar(text, at, '-')) {
    sign = -1;
  } else {
    return false;
  }
  int hours = 0;
  int minutes = 0;
  if (!ReadDigits(text, at, 2, hours)) return false;
  if (at < text.size()) {
    ReadChar(text, at, ':');
    if (!ReadDigits(text, at, 2, minutes)) return false;
  }
  if (hours > 23 || minutes > 59 || at != text.size()) return false;
  offset_minutes = sign * (hours * 60 + minutes);
  return true;
}

// YYYY-MM-DD, a day that the calendar has.
std::optional<sys_days> ReadDate(const std::string& text, std::size_t& at) {
  int year = 0;
  int month = 0;
  int day = 0;
  if (!ReadDigits(text, at, 4, year) || !ReadChar(text, at, '-') || !ReadDigits(text, at, 2, month) ||
      !ReadChar(text, at, '-') || !ReadDigits(text, at, 2, day)) {
    return std::nullopt;
  }
  year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                      std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok()) return std::nullopt;
  return sys_days{date};
}

// [T| ]HH:MM[:SS[.fraction]][zone], after the date: the time of day in UTC,
// which the zone's offset may take out of the day's 24 hours.
std::optional<milliseconds> ReadTimeOfDay(const std::string& text, std::size_t& at) {
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millis = 0;
  int offset_minutes = 0;
  if (!ReadChar(text, at, 'T') && !ReadChar(text, at, 't') && !ReadChar(text, at, ' ')) return std::nullopt;
  if (!ReadDigits(text, at, 2, hour) || !ReadChar(text, at, ':') || !ReadDigits(text, at, 2, minute)) {
    return std::nullopt;
  }
  if (ReadChar(text, at, ':')) {
    if (!ReadDigits(text, at, 2, second)) return std::nullopt;
    if (ReadChar(text, at, '.') || ReadChar(text, at, ',')) {
      // Digits past the milliseconds are read and dropped.
      int scale = 100;
      std::size_t digits = 0;
      while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
        millis += (text[at] - '0') * scale;
        scale /= 10;
        ++at;
        ++digits;
      }
      if (digits == 0) return std::nullopt;
    }
  }
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  if (!ReadZone(text, at, offset_minutes)) return std::nullopt;
  return std::chrono::hours{hour} + std::chrono::minutes{minute - offset_minutes} +
         std::chrono::seconds{second} + milliseconds{millis};
}

std::optional<std::int64_t> ParseIso(const std::string& text) {
  std::size_t at = 0;
  std::optional<sys_days> date = ReadDate(text, at);
  if (!date) return std::nullopt;
  milliseconds time_of_day{0};
  if (at < text.size()) {
    std::optional<milliseconds> time = ReadTimeOfDay(text, at);
    if (!time) return std::nullopt;
    time_of_day = *time;
  }
  return std::chrono::duration_cast<milliseconds>(date->time_since_epoch() + time_of_day).count();
}

// The UTC calendar day and time of day of unix_ms; before 1970 too.
struct UtcParts {
  year_month_day date;
  hh_mm_ss<milliseconds> time;
};

UtcParts PartsOf(std::int64_t unix_ms) {
  std::chrono::sys_time<milliseconds> at{milliseconds{unix_ms}};
  sys_days day = std::chrono::floor<days>(at);
  return UtcParts{year_month_day{day}, hh_mm_ss<milliseconds>{at - day}};
}

// YYYY-MM-DD, `between`, HH:MM:SS.
std::string DateAndTime(const UtcParts& utc, char between) {
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(utc.date.year()),
                static_cast<unsigned>(utc.date.month()), static_cast<unsigned>(utc.date.day()), between,
                static_cast<int>(utc.time.hours().count()), static_cast<int>(utc.time.minutes().count()),
                static_cast<int>(utc.time.seconds().count()));
  return text;
}

}  // namespace

std::int64_t NowUnixMs() {
  return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string IsoUtc(std::int64_t unix_ms) {
  UtcParts utc = PartsOf(unix_ms);
  char millis[8];
  std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(utc.time.subseconds().count()));
  return DateAndTime(utc, 'T') + millis;
}

std::string TableUtc(std::int64_t unix_ms) { return DateAndTime(PartsOf(unix_ms), ' '); }

Result<std::int64_t> ParseTimeOrSpan(const std::string& text, std::int64_t now_unix_ms) {
  if (std::optional<std::int64_t> span = ParseSpan(text)) return now_unix_ms - *span;
  if (std::optional<std::int64_t> time = ParseIso(text)) return time.value();
  return Failure{"'" + CleanLabel(text, CleanMode::kTerminal) +
                 "' is neither a time (2026-12-15, 2026-12-15T10:00, 2026-12-15T10:00:05+02:00) nor a span "
                 "back from now (90m, 24h, 7d)"};
}

#include "base/label_text.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The bounds of the second byte of a well-formed sequence after `lead`
// (Unicode's table of well-formed byte sequences): they rule out overlong
// forms, surrogates and code points above U+10FFFF. Later bytes are always
// 80..BF.
struct Sequence {
  std::size_t length = 0;  // 0: `lead` begins no sequence
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
};

Sequence SequenceOf(std::uint8_t lead) {
  if (lead < 0x80) return {1};
  if (lead >= 0xC2 && lead <= 0xDF) return {2};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead >= 0xE1 && lead <= 0xEF) return {3};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead >= 0xF1 && lead <= 0xF3) return {4};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {};
}

// How many bytes at the start of `text` form one well-formed character; or,
// when they do not, 0 and in `skip` the length of the ill-formed part to
// replace (at least 1).
std::size_t WellFormed(std::string_view text, std::size_t& skip) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  Sequence sequence = SequenceOf(byte(0));
  skip = 1;
  if (sequence.length == 0) return 0;
  for (std::size_t i = 1; i < sequence.length; ++i) {
    std::uint8_t low = i == 1 ? sequence.low : 0x80;
    std::uint8_t high = i == 1 ? sequence.high : 0xBF;
    if (i >= text.size() || byte(i) < low || byte(i) > high) {
      skip = i;
      return 0;
    }
  }
  return sequence.length;
}

bool IsControl(std::string_view character) {
  auto first = static_cast<std::uint8_t>(character[0]);
  if (character.size() == 1) return first < 0x20 || first == 0x7F;
  // U+0080..U+009F: C2 80..C2 9F.
  return character.size() == 2 && first == 0xC2 && static_cast<std::uint8_t>(character[1]) <= 0x9F;
}

// U+202A..U+202E (embeddings and overrides) and U+2066..U+2069 (isolates):
// they make what follows show in another order than it is stored, so that a
// label could pass for another (a reversed file name, a hidden part).
bool IsBidiControl(std::string_view character) {
  if (character.size() != 3 || static_cast<std::uint8_t>(character[0]) != 0xE2) return false;
  const auto second = static_cast<std::uint8_t>(character[1]);
  const auto third = static_cast<std::uint8_t>(character[2]);
  return (second == 0x80 && third >= 0xAA && third <= 0xAE) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

}  // namespace

std::string CleanLabel(std::string_view raw, std::size_t max_bytes, CleanMode mode) {
  std::string clean;
  clean.reserve(std::min(raw.size(), max_bytes));
  while (!raw.empty()) {
    std::size_t skip = 0;
    std::size_t length = WellFormed(raw, skip);
    // The bytes after the first of an ill-formed part begin nothing, so
    // each of them becomes a U+FFFD of its own.
    if (length == 0 && mode != CleanMode::kLabel) skip = 1;
    std::string_view character = raw.substr(0, length);
    if (mode == CleanMode::kLabel && IsBidiControl(character)) {
      raw.remove_prefix(length);
      continue;
    }
    bool replaced = length == 0 || (mode != CleanMode::kUtf8 && IsControl(character));
    std::string_view shown = replaced ? kReplacement : character;
    if (clean.size() + shown.size() > max_bytes) break;
    clean += shown;
    raw.remove_prefix(length == 0 ? skip : length);
  }
  return clean;
}

std::string CleanLabel(std::string_view raw, CleanMode mode) {
  return CleanLabel(raw, std::string_view::npos, mode);
}

// Text that comes from outside (the environment, the host name, a datagram)
// made fit to show and to keep: a name never carries a terminal's control
// sequence, a broken character or an unbounded length into a log, a page or
// a database.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// What a reader of the text needs, and so what becomes U+FFFD. Ill-formed
// UTF-8 is a stray or missing continuation byte, an overlong form, a
// surrogate or a code point above U+10FFFF; a control character is C0, DEL
// or C1.
enum class CleanMode : std::uint8_t {
  // Labels kept and sent: one U+FFFD for each maximal ill-formed part, as
  // Unicode recommends, and one for each control character; bidirectional
  // embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069)
  // are removed.
  kLabel,
  // Text shown in a terminal: one U+FFFD for each byte of ill-formed UTF-8,
  // so that a reader can count what was wrong, and one for each control
  // character.
  kTerminal,
  // Text for a format that escapes control characters itself (Prometheus
  // label values): one U+FFFD for each byte of ill-formed UTF-8, control
  // characters kept.
  kUtf8,
};

// The clean UTF-8 of `raw`, at most `max_bytes` bytes: it ends before the
// first character that would not fit whole.
std::string CleanLabel(std::string_view raw, std::size_t max_bytes, CleanMode mode = CleanMode::kLabel);

// The same, of any length.
std::string CleanLabel(std::string_view raw, CleanMode mode);

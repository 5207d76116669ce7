// Text that comes from outside (the environment, the host name, a datagram)
// made fit to show and to keep: a name never carries a terminal's control
// sequence, a broken character or an unbounded length into a log, a page or
// a database.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The printable UTF-8 of `raw`, at most `max_bytes` bytes: every ill-formed
// sequence (a stray or missing continuation byte, an overlong form, a
// surrogate, a code point above U+10FFFF) and every control character (C0,
// DEL, C1) becomes U+FFFD, one for each maximal ill-formed part, as Unicode
// recommends. The result ends before the first character that would not fit
// whole.
std::string CleanLabel(std::string_view raw, std::size_t max_bytes);

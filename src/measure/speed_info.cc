#include "measure/speed_info.h"

#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/tester_contract.h"

// The error texts below look foreign on purpose: they are the words scripts
// already match in the bandwidth lines (an output contract), kept byte for
// byte.
namespace {

using json = nlohmann::json;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool CanBeginValue(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

size_t SkipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && IsJsonSpace(text[pos])) ++pos;
  return pos;
}

// Shows one input byte in single quotes. A byte above 0x7f stands for the
// code point of the same number, so a stray Latin-1 or UTF-8 lead byte shows
// as a letter rather than as a broken sequence.
std::string QuoteChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '"':
      return "'\"'";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
    default:
      break;
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out = "'";
  if (c < 0x20 || c == 0x7f) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0xa1 || c == 0xad) {  // C1 controls, no-break space, soft hyphen
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 0xf];
  } else {
    out += static_cast<char>(0xc0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3f));
  }
  return out + "'";
}

// End of a JSON number that starts at pos (its grammar is already checked).
size_t NumberEnd(std::string_view text, size_t pos) {
  auto digits = [&] {
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') ++pos;
  };
  if (pos < text.size() && text[pos] == '-') ++pos;
  digits();
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    digits();
  }
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
    digits();
  }
  return pos;
}

// A char iterator that remembers how far the parser has read, so that the
// end of the top-level value is known and the text after it can be checked.
struct TrackingIterator {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  const char* at = nullptr;
  const char** furthest = nullptr;

  reference operator*() const {
    if (at + 1 > *furthest) *furthest = at + 1;
    return *at;
  }
  TrackingIterator& operator++() {
    ++at;
    return *this;
  }
  TrackingIterator operator++(int) {
    TrackingIterator old = *this;
    ++at;
    return old;
  }
  bool operator==(const TrackingIterator& o) const { return at == o.at; }
  bool operator!=(const TrackingIterator& o) const { return at != o.at; }
};

enum class Field { kNone, kCode, kMessage, kSendNicBitps };

struct FieldName {
  std::string_view name;
  Field field;
};
constexpr FieldName kFields[] = {{tester_contract::kCodeKey, Field::kCode},
                                 {tester_contract::kMessageKey, Field::kMessage},
                                 {tester_contract::kSendNicBitpsKey, Field::kSendNicBitps}};

// Letter-case-blind comparison of a key with an ASCII field name. Besides
// ASCII case, the two non-ASCII letters whose simple case folding reaches
// ASCII count: U+017F (long s) as 's' and U+212A (Kelvin sign) as 'k'.
bool EqualIgnoringCase(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char want : name) {
    char lower = (want >= 'A' && want <= 'Z') ? static_cast<char>(want + 32) : want;
    if (i >= key.size()) return false;
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c == lower) {
      ++i;
      continue;
    }
    if (lower == 's' && key.substr(i, 2) == "\xc5\xbf") {
      i += 2;
      continue;
    }
    if (lower == 'k' && key.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3;
      continue;
    }
    return false;
  }
  return i == key.size();
}

Field MatchField(std::string_view key) {
  for (const FieldName& f : kFields)
    if (key == f.name) return f.field;
  for (const FieldName& f : kFields)
    if (EqualIgnoringCase(key, f.name)) return f.field;
  return Field::kNone;
}

std::string_view FieldLabel(Field f) {
  switch (f) {
    case Field::kCode:
      return "Code of type int32";
    case Field::kMessage:
      return "Message of type string";
    case Field::kSendNicBitps:
      return "SendNicBitps of type float64";
    case Field::kNone:
      break;
  }
  return "";
}

// Fills a SpeedInfo from SAX events. Kind mismatches are remembered, not
// fatal, so that the whole input is still checked for syntax first.
struct SpeedInfoSax {
  SpeedInfo& info;
  int depth = 0;
  Field pending = Field::kNone;  // the field whose value comes next
  std::optional<std::string> kind_error{};
  std::size_t error_position = 0;
  std::string error_detail{};

  void Mismatch(std::string_view what) {
    if (kind_error) return;
    if (depth == 0)
      kind_error = "cannot decode " + std::string(what) + " into SpeedInfo";
    else
      kind_error = "cannot decode " + std::string(what) + " into field " + std::string(FieldLabel(pending));
  }

  // True when the value now arriving belongs to a known field of the object.
  bool ForField() const { return depth == 1 && pending != Field::kNone; }

  void Integer(long double value, std::string_view text) {
    if (depth == 0) return Mismatch("number");
    if (!ForField()) return;
    switch (pending) {
      case Field::kCode:
        if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
          return Mismatch("number " + std::string(text));
        info.Code = static_cast<int32_t>(value);
        break;
      case Field::kSendNicBitps:
        info.SendNicBitps = static_cast<double>(value);
        break;
      default:
        Mismatch("number");
    }
  }

  bool null() { return true; }
  bool boolean(bool) {
    if (depth == 0 || ForField()) Mismatch("bool");
    return true;
  }
  bool number_integer(json::number_integer_t v) {
    Integer(static_cast<long double>(v), std::to_string(v));
    return true;
  }
  bool number_unsigned(json::number_unsigned_t v) {
    Integer(static_cast<long double>(v), std::to_string(v));
    return true;
  }
  bool number_float(json::number_float_t v, const json::string_t& text) {
    if (depth == 0) {
      Mismatch("number");
    } else if (ForField()) {
      if (pending == Field::kSendNicBitps && std::isfinite(v))
        info.SendNicBitps = v;
      else
        Mismatch("number " + text);
    }
    return true;
  }
  bool string(json::string_t& v) {
    if (depth == 0) {
      Mismatch("string");
    } else if (ForField()) {
      if (pending == Field::kMessage)
        info.Message = v;
      else
        Mismatch("string");
    }
    return true;
  }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) {
    if (ForField()) Mismatch("object");
    ++depth;
    return true;
  }
  bool key(json::string_t& k) {
    if (depth == 1) pending = MatchField(k);
    return true;
  }
  bool end_object() {
    --depth;
    return true;
  }
  bool start_array(std::size_t) {
    if (depth == 0 || ForField()) Mismatch("array");
    ++depth;
    return true;
  }
  bool end_array() {
    --depth;
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    error_position = position;
    std::string_view what = ex.what();
    // Keep the description, drop the library's "[json.exception...] syntax
    // error while parsing ... - " preamble.
    if (size_t dash = what.find(" - "); dash != std::string_view::npos) what.remove_prefix(dash + 3);
    error_detail = std::string(what);
    return false;
  }
};

Failure Undecodable(std::string reason) { return {std::move(reason)}; }

}  // namespace

Result<SpeedInfo> DecodeSpeedInfo(std::string_view text) {
  size_t start = SkipSpace(text, 0);
  if (start == text.size()) return Undecodable(std::string(kEndOfInput));
  if (!CanBeginValue(text[start]))
    return Undecodable("invalid character " + QuoteChar(static_cast<unsigned char>(text[start])) +
                       " looking for beginning of value");

  const char* furthest = text.data() + start;
  TrackingIterator first{text.data() + start, &furthest};
  TrackingIterator last{text.data() + text.size(), &furthest};
  SpeedInfo info;
  SpeedInfoSax sax{.info = info};
  bool parsed = json::sax_parse(first, last, &sax, json::input_format_t::json, /*strict=*/false);
  if (!parsed) {
    // The parser counts a read at the end of the input as one more character.
    if (sax.error_position > text.size() - start) return Undecodable(std::string(kEndOfInput));
    return Undecodable("syntax error at byte " + std::to_string(start + sax.error_position) + ": " +
                       sax.error_detail);
  }

  char lead = text[start];
  size_t value_end = (lead == '-' || (lead >= '0' && lead <= '9'))
                         ? NumberEnd(text, start)
                         : static_cast<size_t>(furthest - text.data());
  size_t rest = SkipSpace(text, value_end);
  if (rest != text.size())
    return Undecodable("invalid character " + QuoteChar(static_cast<unsigned char>(text[rest])) +
                       " after top-level value");
  if (sax.kind_error) return Undecodable(*sax.kind_error);
  return info;
}

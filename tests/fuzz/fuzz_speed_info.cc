// Decodes arbitrary tester output and holds the verdict against a second
// reading: nlohmann's own validating parser for the syntax, and the field
// rules applied to its document for the outcome and the fields.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "measure/bandwidth.h"
#include "measure/speed_info.h"

namespace {

using json = nlohmann::json;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

void Check(bool condition) {
  if (!condition) std::abort();
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The characters a JSON value can start with.
bool CanBeginValue(char c) {
  return std::string_view("{[\"-0123456789tfn").find(c) != std::string_view::npos;
}

enum class Field { kNone, kCode, kMessage, kSendNicBitps };

// Case folding as the key rules have it: ASCII letters, plus the long s and
// the Kelvin sign, whose simple folds are 's' and 'k'.
std::string Fold(std::string_view key) {
  std::string out;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key.substr(i, 2) == "\xc5\xbf") {
      out += 's';
      i += 1;
    } else if (key.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 2;
    } else {
      char c = key[i];
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return out;
}

Field FieldOf(const std::string& key) {
  std::string folded = Fold(key);
  if (folded == "code") return Field::kCode;
  if (folded == "message") return Field::kMessage;
  if (folded == "sendnicbitps") return Field::kSendNicBitps;
  return Field::kNone;
}

bool FitsInt32(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= std::numeric_limits<int32_t>::max();
  int64_t n = v.get<int64_t>();
  return n >= std::numeric_limits<int32_t>::min() && n <= std::numeric_limits<int32_t>::max();
}

double AsDouble(const json& v) {
  if (v.is_number_unsigned()) return static_cast<double>(v.get<uint64_t>());
  if (v.is_number_integer()) return static_cast<double>(v.get<int64_t>());
  return v.get<double>();
}

// Applies the field rules to one object, all of whose keys name distinct
// fields. Returns false when a value has the wrong kind for its field.
bool FillFromDocument(const json& object, SpeedInfo& info) {
  bool ok = true;
  for (const auto& [key, value] : object.items()) {
    if (value.is_null()) continue;
    switch (FieldOf(key)) {
      case Field::kCode:
        if (value.is_number_integer() && FitsInt32(value))
          info.Code = static_cast<int32_t>(value.get<int64_t>());
        else
          ok = false;
        break;
      case Field::kMessage:
        if (value.is_string())
          info.Message = value.get<std::string>();
        else
          ok = false;
        break;
      case Field::kSendNicBitps:
        if (value.is_number() && std::isfinite(AsDouble(value)))
          info.SendNicBitps = AsDouble(value);
        else
          ok = false;
        break;
      case Field::kNone:
        break;
    }
  }
  return ok;
}

// Compares the decoding with the document that nlohmann parses from the
// same text. Only for a text that nlohmann accepts.
void CheckAgainstDocument(std::string_view text, const Result<SpeedInfo>& got) {
  std::vector<std::string> top_keys;
  json::parser_callback_t remember_keys = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::key && depth == 1) top_keys.push_back(parsed.get<std::string>());
    return true;
  };
  json doc = json::parse(text.begin(), text.end(), remember_keys, /*allow_exceptions=*/false);
  Check(!doc.is_discarded());
  // Valid JSON can fail only for the kind of a value.
  if (!got) Check(got.error().starts_with("cannot decode "));

  if (!doc.is_object() && !doc.is_null()) {
    Check(!got);
    return;
  }
  // The document keeps one value per key, so a field named by more than one
  // key (a repeat, or two spellings) cannot be judged from it.
  int seen[4] = {};
  for (const std::string& k : top_keys)
    if (FieldOf(k) != Field::kNone && ++seen[static_cast<int>(FieldOf(k))] > 1) return;

  SpeedInfo want;
  bool want_ok = doc.is_null() || FillFromDocument(doc, want);
  Check(got.ok() == want_ok);
  if (!got) return;
  Check(got->Code == want.Code);
  Check(got->Message == want.Message);
  Check(got->SendNicBitps == want.SendNicBitps);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<SpeedInfo> got = DecodeSpeedInfo(text);
  std::string error = got ? "" : got.error();

  size_t start = 0;
  while (start < text.size() && IsJsonSpace(text[start])) ++start;
  bool starts_badly = start < text.size() && !CanBeginValue(text[start]);

  // The two fixed reasons, exactly where they belong.
  if (start == text.size()) Check(!got && error == kEndOfInput);
  Check(error.ends_with("' looking for beginning of value") == starts_badly);
  if (starts_badly) Check(!got && error.starts_with("invalid character '"));
  // A failure always says why.
  Check(got.ok() == error.empty());

  // nlohmann skips a leading byte order mark and takes a NUL byte for the
  // end of the input; in JSON text, both are errors.
  bool valid = !text.starts_with("\xef\xbb\xbf") && text.find('\0') == std::string_view::npos &&
               json::accept(text.begin(), text.end());
  if (!valid) Check(!got);
  if (got) Check(text[start] == '{' || text[start] == 'n');
  if (valid) {
    Check(error != kEndOfInput);
    CheckAgainstDocument(text, got);
  }

  // Whatever the tester printed, the report names the interface and ends
  // its line.
  std::string line = SpeedReport("eth0", std::string(text));
  Check(line.starts_with("网卡eth0测速") && line.ends_with("\n"));
  return 0;
}

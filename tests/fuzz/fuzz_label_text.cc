// Feeds arbitrary bytes to the cleaning of outside text and to CSV's text
// cells, and checks what a reader relies on: a clean label is well-formed
// UTF-8 within its bound, holds no control character and no bidirectional
// embedding, override or isolate, and cleaning it again changes nothing; a
// CSV cell never begins with a character a spreadsheet takes for a formula,
// and unquoted holds no separator.
//
// Input: a bound byte (0xFF: none), then the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/csv_cell.h"
#include "base/label_text.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool HasBidiControl(std::string_view text) {
  for (std::string_view mark :
       {"\u202A", "\u202B", "\u202C", "\u202D", "\u202E", "\u2066", "\u2067", "\u2068", "\u2069"}) {
    if (text.find(mark) != std::string_view::npos) return true;
  }
  return false;
}

bool HasControl(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(text[i]);
    if (byte < 0x20 || byte == 0x7F) return true;
    if (byte == 0xC2 && i + 1 < text.size() && static_cast<std::uint8_t>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t bound = data[0] == 0xFF ? std::string_view::npos : data[0];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  const std::string label = CleanLabel(raw, bound);
  Require(label.size() <= bound);
  Require(!HasBidiControl(label) && !HasControl(label));
  Require(CleanLabel(label, CleanMode::kUtf8) == label);  // well-formed: nothing to replace
  Require(CleanLabel(label, bound) == label);

  for (CleanMode mode : {CleanMode::kTerminal, CleanMode::kUtf8}) {
    const std::string clean = CleanLabel(raw, bound, mode);
    Require(clean.size() <= bound);
    Require(CleanLabel(clean, CleanMode::kUtf8) == clean);
  }

  const std::string cell = CsvTextCell(raw);
  const std::string_view shown =
      !cell.empty() && cell.front() == '"' ? std::string_view(cell).substr(1) : cell;
  Require(shown.empty() || std::string_view("=+-@\t\r").find(shown.front()) == std::string_view::npos);
  if (cell.empty() || cell.front() != '"') Require(cell.find_first_of(",\"\r\n") == std::string::npos);
  return 0;
}

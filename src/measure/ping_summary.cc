/*
 * Turns ping's standard output, arriving in chunks cut anywhere, into one loss field per summary
 * line. Feed completes lines through partial_line and hands them to LossFieldOfLine; Finish has to
 * follow the last Feed, or an unterminated last line is lost.
 */
#include "measure/ping_summary.h"

namespace {

constexpr std::string_view kPacketLoss = "packet loss";

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The n-th (1-based) field of text, fields being runs of non-blanks.
std::string_view NthField(std::string_view text, int n) {
  size_t pos = 0;
  for (int i = 1;; ++i) {
    while (pos < text.size() && IsBlank(text[pos])) ++pos;
    if (pos == text.size()) return {};
    size_t end = pos;
    while (end < text.size() && !IsBlank(text[end])) ++end;
    if (i == n) return text.substr(pos, end - pos);
    pos = end;
  }
}

std::string_view LastField(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && IsBlank(text[end - 1])) --end;
  size_t begin = end;
  while (begin > 0 && !IsBlank(text[begin - 1])) --begin;
  return text.substr(begin, end - begin);
}

}  // namespace

int LossFieldNumber(std::string_view probe_capture) {
  // In "4 packets transmitted, 4 packets received, 0% packet loss" field 6 is "received," and
  // field 7 the loss.
  return probe_capture.find("received") != std::string_view::npos ? 7 : 6;
}

bool LossFieldOfLine(std::string_view line, int field_number, std::string& field) {
  size_t at = line.find(kPacketLoss);
  if (at == std::string_view::npos) return false;
  // A fixed field number breaks when ping adds "+N duplicates" or
  // "+N errors" before the loss; the percentage right before the words is
  // where every ping puts it.
  std::string_view before = LastField(line.substr(0, at));
  // With "4 received, +4 errors, 100% packet loss" this takes "100%". A lone "%" or a percentage
  // glued to the words falls through to the numbered field.
  if (before.size() > 1 && before.back() == '%' && at > 0 && IsBlank(line[at - 1])) {
    field.assign(before);
  } else {
    field.assign(NthField(line, field_number));
  }
  return true;
}

void PingOutputFilter::Feed(std::string_view chunk) {
  std::string field;
  for (;;) {
    size_t newline = chunk.find('\n');
    if (newline == std::string_view::npos) break;
    std::string_view line = chunk.substr(0, newline);
    if (!partial_line.empty()) {
      partial_line.append(line);
      line = partial_line;
    }
    if (LossFieldOfLine(line, field_number, field)) capture.append(field).push_back('\n');
    // The line may be a view into partial_line, so clearing waits until the field has been copied
    // out.
    partial_line.clear();
    chunk.remove_prefix(newline + 1);
  }
  partial_line.append(chunk);
}

void PingOutputFilter::Finish() {
  std::string field;
  if (!partial_line.empty() && LossFieldOfLine(partial_line, field_number, field))
    capture.append(field).push_back('\n');
  partial_line.clear();
}

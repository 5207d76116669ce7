// Feeds arbitrary ping output to the summary filter, whole and in arbitrary
// pieces, and checks what it yields against the line rules.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "measure/ping_summary.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

std::string Filter(int field_number, std::string_view output, const std::vector<size_t>& cuts) {
  std::string capture;
  PingOutputFilter filter{field_number, capture, {}};
  size_t from = 0;
  for (size_t cut : cuts) {
    filter.Feed(output.substr(from, cut - from));
    from = cut;
  }
  filter.Feed(output.substr(from));
  filter.Finish();
  return capture;
}

// The lines of ping's output, the last one also when it lacks its line feed.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t newline = text.find('\n');
    lines.push_back(text.substr(0, newline));
    if (newline == std::string_view::npos) break;
    text.remove_prefix(newline + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  int field_number = provider.ConsumeIntegralInRange<int>(1, 9);
  std::vector<size_t> cuts(provider.ConsumeIntegralInRange<size_t>(0, 16));
  for (size_t& cut : cuts) cut = provider.ConsumeIntegral<uint16_t>();
  std::string output = provider.ConsumeRemainingBytesAsString();
  for (size_t& cut : cuts) cut %= output.size() + 1;
  std::sort(cuts.begin(), cuts.end());

  std::string whole = Filter(field_number, output, {});
  Check(Filter(field_number, output, cuts) == whole);

  // One field per summary line, in order; each one a blank-free piece of
  // its line, ended by a line feed.
  std::vector<std::string_view> summaries;
  for (std::string_view line : Lines(output))
    if (line.find("packet loss") != std::string_view::npos) summaries.push_back(line);
  std::vector<std::string_view> fields = Lines(whole);
  Check(whole.empty() || whole.back() == '\n');
  Check(fields.size() == summaries.size());
  for (size_t i = 0; i < fields.size(); ++i) {
    Check(fields[i].find_first_of(" \t\n") == std::string_view::npos);
    Check(summaries[i].find(fields[i]) != std::string_view::npos);
  }
  return 0;
}

#include "run/interfaces.h"

#include <string_view>

#include "common/capture_output.h"

namespace {

struct InterfaceGroup {
  std::string_view keyword;
  // Run by bash as it stands: no value from the command line ever goes in.
  const char* pipeline;
};

// The first four read today's net-tools layout ("eth0: flags=4163<UP,..."),
// the last the older one ("pppoe-wan4sr0 Link encap:Point-to-Point Protocol").
constexpr InterfaceGroup kGroups[] = {
    {"allppp", R"(ifconfig | grep -E "ppp[0-9]+:.*flags=" | awk '{print $1}' | sed 's/://g')"},
    {"allmvi", R"(ifconfig | grep -E "mvi[0-9]+:.*flags=" | awk '{print $1}' | sed 's/://g')"},
    {"alleth", R"(ifconfig | grep -E "eth[0-9]+:.*flags=" | awk '{print $1}' | sed 's/://g')"},
    {"allvireth", R"(ifconfig | grep -E "eth[0-9]+.[0-9]+:.*flags=" | awk '{print $1}' | sed 's/://g')"},
    {"allwan4sr", R"(ifconfig | grep -E "pppoe-wan4sr[0-9]+.Link" | awk '{print $1}' | sed 's/://g')"},
};

std::vector<std::string> SplitKeepingEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    if (at == std::string::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

std::vector<std::string> ListInterfaces(const std::string& nic) {
  for (const InterfaceGroup& group : kGroups) {
    // Every line of the capture is a name, the empty one after the last
    // line feed included; its tasks do nothing. Whatever the shell says
    // when ifconfig is missing becomes a name too, and its tasks report
    // their failures under it.
    if (nic == group.keyword) return SplitKeepingEmpty(CaptureOutput({"bash", "-c", group.pipeline}), '\n');
  }
  return SplitKeepingEmpty(nic, ',');
}

bool IsGroupKeyword(const std::string& nic) {
  for (const InterfaceGroup& group : kGroups) {
    if (nic == group.keyword) return true;
  }
  return false;
}

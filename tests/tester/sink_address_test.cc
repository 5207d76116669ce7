/*
 * Checks ParseUdpAddress under kSinkRules: accepted texts are parsed and formatted back, and
 * malformed ones must give no value.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/udp_address.h"

namespace {

TEST(ParseSinkAddress, ReadsAddressAndPortAndFormatsThemBack) {
  // A missing port becomes 9. An IPv6 address without brackets is taken whole, so its last group
  // is not mistaken for a port, and formatting adds the brackets.
  struct Case {
    const char* text;
    int family;
    const char* formatted;
  } cases[] = {
      {"198.19.255.1", AF_INET, "198.19.255.1:9"},      {"198.19.255.1:5001", AF_INET, "198.19.255.1:5001"},
      {"[2001:db8::1]:7", AF_INET6, "[2001:db8::1]:7"}, {"[2001:db8::1]", AF_INET6, "[2001:db8::1]:9"},
      {"2001:db8::1", AF_INET6, "[2001:db8::1]:9"},
  };
  for (const Case& c : cases) {
    std::optional<UdpAddress> sink = ParseUdpAddress(c.text, kSinkRules);
    ASSERT_TRUE(sink.has_value()) << c.text;
    EXPECT_EQ(sink->any.sa_family, c.family) << c.text;
    EXPECT_EQ(FormatUdpAddress(*sink), c.formatted);
  }
}

TEST(ParseSinkAddress, RejectsNamesBadPortsAndJunk) {
  // Host names are refused, not looked up. Ports 0 and 65536 sit just outside the accepted range,
  // a colon must be followed by a port, and brackets around an IPv4 address are refused.
  for (const char* text : {"", "sink.example", "sink.example:9", "300.1.1.1", "198.19.255.1:",
                           "198.19.255.1:0", "198.19.255.1:65536", "198.19.255.1:9x", "198.19.255.1:-9",
                           "[2001:db8::1", "[2001:db8::1]9", "[198.19.255.1]:9", "[2001:db8::1]:"}) {
    EXPECT_FALSE(ParseUdpAddress(text, kSinkRules).has_value()) << '"' << text << '"';
  }
}

}  // namespace

#include "sink_address.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

TEST(ParseSink, ReadsAddressAndPortAndFormatsThemBack) {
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
    std::optional<SinkAddress> sink = ParseSink(c.text);
    ASSERT_TRUE(sink.has_value()) << c.text;
    EXPECT_EQ(sink->family, c.family) << c.text;
    EXPECT_EQ(FormatSink(*sink), c.formatted);
  }
}

TEST(ParseSink, RejectsNamesBadPortsAndJunk) {
  for (const char* text : {"", "sink.example", "sink.example:9", "300.1.1.1", "198.19.255.1:",
                           "198.19.255.1:0", "198.19.255.1:65536", "198.19.255.1:9x", "198.19.255.1:-9",
                           "[2001:db8::1", "[2001:db8::1]9", "[198.19.255.1]:9", "[2001:db8::1]:"}) {
    EXPECT_FALSE(ParseSink(text).has_value()) << '"' << text << '"';
  }
}

}  // namespace

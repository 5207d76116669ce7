// The sink's ADDR[:PORT].
#pragma once

#include <sys/socket.h>

#include <optional>
#include <string>

struct SinkAddress {
  sockaddr_storage address{};
  socklen_t length = 0;
  int family = 0;
};

inline constexpr unsigned short kDefaultSinkPort = 9;  // discard

// "198.19.255.1", "198.19.255.1:9", "[2001:db8::1]:9", "[2001:db8::1]" or
// "2001:db8::1". Names are not resolved: the sink must not depend on DNS.
std::optional<SinkAddress> ParseSink(const std::string& text);

// "198.19.255.1:9" or "[2001:db8::1]:9", for messages.
std::string FormatSink(const SinkAddress& sink);

// The sink given by name: resolved once per run, within a bounded time, to
// every IPv4 and IPv6 address it has, and the first of them that answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/udp_address.h"
#include "send_socket.h"

struct SinkName {
  std::string host;
  std::uint16_t port = kDefaultSinkPort;
};

// NAME[:PORT]: a host name (labels of 1 to 63 letters, digits and '-', not
// beginning or ending with '-', joined by dots; at most 253 bytes), and a
// port from 1 to 65535. An address is not a name (ParseUdpAddress reads it).
std::optional<SinkName> ParseSinkName(std::string_view text);

// How long a name may take to resolve before the run goes on without it.
inline constexpr std::chrono::milliseconds kResolveLimit{5000};

// The name's addresses, in the resolver's order (RFC 6724), each with the
// port; a failure names the name and says why (no such name, no answer in
// time).
Result<std::vector<UdpAddress>> ResolveSinkName(const SinkName& name, std::chrono::milliseconds limit);

// Whether a sink answers at the address sock is connected to, within wait:
// one version-2 report request for a session of its own, which a sink
// answers without starting a session, so the question leaves no trace in
// its record.
bool SinkAnswers(const SendSocket& sock, std::chrono::milliseconds wait);

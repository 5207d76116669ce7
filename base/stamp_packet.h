// STAMP's test packets (RFC 8762, unauthenticated mode, which is on the wire
// TWAMP-Light's), with RFC 8972's session identifier. Both packets are 44
// octets of UDP payload, big-endian; a test packet may be padded longer, and
// its answer is then as long. Decoders read nothing outside the span they
// are given and accept any input; encoders write only into theirs.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::uint16_t kStampPort = 862;
inline constexpr std::size_t kStampPacketBytes = 44;
// The most either side reads or sends of one packet: a test packet padded
// beyond it still gets an answer, a shorter one.
inline constexpr std::size_t kStampMostBytes = 1472;

// Error Estimate: S (clock synchronised to UTC), Z (PTPv2 timestamps, else
// NTP), Scale (6 bits) and Multiplier (8 bits): the error is
// Multiplier * 2^(Scale - 32) seconds. Multiplier 0 is not allowed.
inline constexpr std::uint16_t kStampErrorSynchronised = 0x8000;
inline constexpr std::uint16_t kStampErrorPtp = 0x4000;
// What a host clock without a stated synchronisation can claim: about a
// millisecond (2^-10 s), not synchronised, NTP format.
inline constexpr std::uint16_t kStampHostClockError = (22 << 8) | 1;

struct StampTest {
  std::uint32_t sequence = 0;
  std::uint64_t timestamp = 0;  // NTP 64-bit format unless the Z bit says PTPv2
  std::uint16_t error_estimate = kStampHostClockError;
  std::uint16_t ssid = 0;  // RFC 8972; 0 where the sender sets none
};

struct StampReflected {
  std::uint32_t sequence = 0;   // the reflector's own count (stateful) or the sender's
  std::uint64_t timestamp = 0;  // when it sent this
  std::uint16_t error_estimate = kStampHostClockError;
  std::uint16_t ssid = 0;
  std::uint64_t receive_timestamp = 0;  // when the test packet arrived
  std::uint32_t sender_sequence = 0;
  std::uint64_t sender_timestamp = 0;
  std::uint16_t sender_error_estimate = 0;
  std::uint8_t sender_ttl = 0;  // TTL or hop limit the test packet arrived with
};

enum class StampError : std::uint8_t {
  kNone,
  kShort,  // fewer than 44 octets
};

const char* StampErrorName(StampError error);

// Their first 44 octets; the MBZ octets are not looked at (RFC 8762: a
// receiver ignores them), nor is an Error Estimate that no sender should
// set (a Multiplier of 0): what a TWAMP-Light sender sends is answered.
StampError DecodeStampTest(std::span<const std::uint8_t> packet, StampTest& test);
StampError DecodeStampReflected(std::span<const std::uint8_t> packet, StampReflected& reflected);

// Write the 44 octets, MBZ as zeros, and return 44; 0 when out is shorter.
std::size_t EncodeStampTest(const StampTest& test, std::span<std::uint8_t> out);
std::size_t EncodeStampReflected(const StampReflected& reflected, std::span<std::uint8_t> out);

// CLOCK_REALTIME as an NTP 64-bit timestamp (seconds since 1900, then a
// 32-bit fraction), and back (the 1968-2036 era).
std::uint64_t NtpTimestampOf(const timespec& realtime);
std::uint64_t NtpNow();
// Nanoseconds from one NTP timestamp to a later one of the same clock.
std::int64_t NtpDifferenceNs(std::uint64_t from, std::uint64_t to);

#include "base/stamp_packet.h"

#include <algorithm>

namespace {

// Seconds from 1900-01-01 to 1970-01-01.
constexpr std::uint64_t kNtpUnixOffset = 2208988800ULL;

std::uint64_t Get(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

void Put(std::span<std::uint8_t> bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i-- > 0; value >>= 8) bytes[at + i] = static_cast<std::uint8_t>(value);
}

}  // namespace

const char* StampErrorName(StampError error) {
  switch (error) {
    case StampError::kNone:
      return "none";
    case StampError::kShort:
      return "short";
  }
  return "unknown";
}

StampError DecodeStampTest(std::span<const std::uint8_t> packet, StampTest& test) {
  if (packet.size() < kStampPacketBytes) return StampError::kShort;
  test.sequence = static_cast<std::uint32_t>(Get(packet, 0, 4));
  test.timestamp = Get(packet, 4, 8);
  test.error_estimate = static_cast<std::uint16_t>(Get(packet, 12, 2));
  test.ssid = static_cast<std::uint16_t>(Get(packet, 14, 2));
  return StampError::kNone;
}

StampError DecodeStampReflected(std::span<const std::uint8_t> packet, StampReflected& reflected) {
  if (packet.size() < kStampPacketBytes) return StampError::kShort;
  reflected.sequence = static_cast<std::uint32_t>(Get(packet, 0, 4));
  reflected.timestamp = Get(packet, 4, 8);
  reflected.error_estimate = static_cast<std::uint16_t>(Get(packet, 12, 2));
  reflected.ssid = static_cast<std::uint16_t>(Get(packet, 14, 2));
  reflected.receive_timestamp = Get(packet, 16, 8);
  reflected.sender_sequence = static_cast<std::uint32_t>(Get(packet, 24, 4));
  reflected.sender_timestamp = Get(packet, 28, 8);
  reflected.sender_error_estimate = static_cast<std::uint16_t>(Get(packet, 36, 2));
  reflected.sender_ttl = packet[40];
  return StampError::kNone;
}

std::size_t EncodeStampTest(const StampTest& test, std::span<std::uint8_t> out) {
  if (out.size() < kStampPacketBytes) return 0;
  std::fill_n(out.begin(), kStampPacketBytes, std::uint8_t{0});
  Put(out, 0, 4, test.sequence);
  Put(out, 4, 8, test.timestamp);
  Put(out, 12, 2, test.error_estimate);
  Put(out, 14, 2, test.ssid);
  return kStampPacketBytes;
}

std::size_t EncodeStampReflected(const StampReflected& reflected, std::span<std::uint8_t> out) {
  if (out.size() < kStampPacketBytes) return 0;
  std::fill_n(out.begin(), kStampPacketBytes, std::uint8_t{0});
  Put(out, 0, 4, reflected.sequence);
  Put(out, 4, 8, reflected.timestamp);
  Put(out, 12, 2, reflected.error_estimate);
  Put(out, 14, 2, reflected.ssid);
  Put(out, 16, 8, reflected.receive_timestamp);
  Put(out, 24, 4, reflected.sender_sequence);
  Put(out, 28, 8, reflected.sender_timestamp);
  Put(out, 36, 2, reflected.sender_error_estimate);
  out[40] = reflected.sender_ttl;
  return kStampPacketBytes;
}

std::uint64_t NtpTimestampOf(const timespec& realtime) {
  std::uint64_t seconds = static_cast<std::uint64_t>(realtime.tv_sec) + kNtpUnixOffset;
  std::uint64_t fraction = (static_cast<std::uint64_t>(realtime.tv_nsec) << 32) / 1000000000ULL;
  return (seconds & 0xffffffffULL) << 32 | fraction;
}

std::uint64_t NtpNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return NtpTimestampOf(now);
}

std::int64_t NtpDifferenceNs(std::uint64_t from, std::uint64_t to) {
  // Modular: a difference across the era's end comes out right.
  auto ticks = static_cast<std::int64_t>(to - from);
  // 2^32 ticks a second: ns = ticks * 10^9 / 2^32, without overflow for
  // differences up to some 68 years.
  __int128 ns = static_cast<__int128>(ticks) * 1000000000 / (static_cast<__int128>(1) << 32);
  return static_cast<std::int64_t>(ns);
}

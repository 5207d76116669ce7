/*
 * Translates data, report request and report messages to and from datagrams, with big-endian
 * fields at fixed offsets behind a shared 16-byte header. Each message decoder checks the header
 * and its kind first, then the length, then any field rules, and fills its output only once all of
 * them pass. The encoders write the same layout and return the bytes written, or 0 with nothing
 * written when the buffer is too small. No state is kept between calls.
 */
#include "wire.h"

#include <algorithm>

namespace {

constexpr std::uint8_t kMagic[4] = {'N', 'P', 'S', 'K'};
// DecodeData refuses this value, so one past an accepted sequence never wraps to 0.
constexpr std::uint64_t kLastSequence = ~std::uint64_t{0};

// Reads big-endian: bytes 01 02 give 0x0102. Nothing here checks bounds, so the caller must have
// checked the size first.
std::uint64_t Get(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

std::uint64_t Get64(std::span<const std::uint8_t> bytes, std::size_t at) { return Get(bytes, at, 8); }

std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Get(bytes, at, 4));
}

// Fills from the last byte backwards, shifting the value down each time; bits that do not fit in
// width bytes are dropped.
void Put(std::span<std::uint8_t> bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i-- > 0; value >>= 8) bytes[at + i] = static_cast<std::uint8_t>(value);
}

void Put64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) { Put(bytes, at, 8, value); }
void Put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) { Put(bytes, at, 4, value); }

void PutHeader(std::span<std::uint8_t> out, MessageKind kind, std::uint64_t session_id) {
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = kWireVersion;
  out[5] = static_cast<std::uint8_t>(kind);
  // Written explicitly because the buffer may hold old bytes, and DecodeHeader refuses anything
  // but zero here.
  Put(out, 6, 2, 0);
  Put64(out, 8, session_id);
}

bool AllZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The header, and that it announces the kind expected.
WireError ExpectHeader(std::span<const std::uint8_t> datagram, MessageKind kind, std::uint64_t& session_id) {
  Header header;
  WireError error = DecodeHeader(datagram, header);
  if (error != WireError::kNone) return error;
  // DecodeHeader accepts any known kind, so a valid report handed to DecodeData fails here, with
  // the same error as an unknown kind.
  if (header.kind != kind) return WireError::kKind;
  session_id = header.session_id;
  return WireError::kNone;
}

}  // namespace

const char* WireErrorName(WireError error) {
  switch (error) {
    case WireError::kNone:
      return "none";
    case WireError::kShort:
      return "short";
    case WireError::kMagic:
      return "magic";
    case WireError::kVersion:
      return "version";
    case WireError::kKind:
      return "kind";
    case WireError::kReserved:
      return "reserved";
    case WireError::kZeroSession:
      return "zero-session";
    case WireError::kLength:
      return "length";
    case WireError::kSequence:
      return "sequence";
  }
  return "unknown";
}

WireError DecodeHeader(std::span<const std::uint8_t> datagram, Header& header) {
  // The size test must come first, as the checks below read fixed offsets. Their order also
  // decides which error is reported: a datagram with both magic and version wrong yields kMagic.
  if (datagram.size() < kHeaderBytes) return WireError::kShort;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), datagram.begin())) return WireError::kMagic;
  if (datagram[4] != kWireVersion) return WireError::kVersion;
  std::uint8_t kind = datagram[5];
  // Tested on the raw byte before the cast. A kind added outside the range from kData to kReport
  // would be refused until these bounds change.
  if (kind < static_cast<std::uint8_t>(MessageKind::kData) ||
      kind > static_cast<std::uint8_t>(MessageKind::kReport)) {
    return WireError::kKind;
  }
  if (datagram[6] != 0 || datagram[7] != 0) return WireError::kReserved;
  std::uint64_t session_id = Get64(datagram, 8);
  // The encoders do not check for a zero id; a message encoded with one is refused here.
  if (session_id == 0) return WireError::kZeroSession;
  header.kind = static_cast<MessageKind>(kind);
  header.session_id = session_id;
  return WireError::kNone;
}

WireError DecodeData(std::span<const std::uint8_t> datagram, DataMessage& message) {
  std::uint64_t session_id = 0;
  WireError error = ExpectHeader(datagram, MessageKind::kData, session_id);
  if (error != WireError::kNone) return error;
  // A minimum, not an exact size: data datagrams may be padded to any length, and the bytes after
  // the sequence are not looked at.
  if (datagram.size() < kDataMinBytes) return WireError::kLength;
  std::uint64_t sequence = Get64(datagram, 16);
  if (sequence == kLastSequence) return WireError::kSequence;
  message = DataMessage{session_id, sequence};
  return WireError::kNone;
}

WireError DecodeReportRequest(std::span<const std::uint8_t> datagram, ReportRequest& message) {
  std::uint64_t session_id = 0;
  WireError error = ExpectHeader(datagram, MessageKind::kReportRequest, session_id);
  if (error != WireError::kNone) return error;
  // The exact size has to be settled before the reads below, since subspan(40) on a shorter
  // datagram would be undefined.
  if (datagram.size() != kReportRequestBytes) return WireError::kLength;
  // Zero now, so that a later version may give these bytes a meaning.
  if (Get32(datagram, 20) != 0 || !AllZero(datagram.subspan(40))) return WireError::kReserved;
  message = ReportRequest{session_id, Get32(datagram, 16), Get64(datagram, 24), Get64(datagram, 32)};
  return WireError::kNone;
}

WireError DecodeReport(std::span<const std::uint8_t> datagram, Report& message) {
  std::uint64_t session_id = 0;
  WireError error = ExpectHeader(datagram, MessageKind::kReport, session_id);
  if (error != WireError::kNone) return error;
  if (datagram.size() != kReportBytes) return WireError::kLength;
  message.session_id = session_id;
  message.request_number = Get32(datagram, 16);
  // Flags are passed on as read, so bits unknown to this code reach the caller instead of causing
  // an error.
  message.flags = Get32(datagram, 20);
  message.datagrams_received = Get64(datagram, 24);
  message.ip_bytes_received = Get64(datagram, 32);
  message.first_arrival_ns = Get64(datagram, 40);
  message.last_arrival_ns = Get64(datagram, 48);
  message.lost = Get64(datagram, 56);
  message.reordered = Get64(datagram, 64);
  message.duplicated = Get64(datagram, 72);
  message.sequence_end = Get64(datagram, 80);
  return WireError::kNone;
}

std::size_t EncodeData(const DataMessage& message, std::span<std::uint8_t> out) {
  if (out.size() < kDataMinBytes) return 0;
  PutHeader(out, MessageKind::kData, message.session_id);
  Put64(out, 16, message.sequence);
  // This counts only the header and sequence. The rest of a larger buffer stays untouched, so a
  // caller that sends padding must fill it and track the full length itself.
  return kDataMinBytes;
}

std::size_t EncodeReportRequest(const ReportRequest& message, std::span<std::uint8_t> out) {
  if (out.size() < kReportRequestBytes) return 0;
  PutHeader(out, MessageKind::kReportRequest, message.session_id);
  Put32(out, 16, message.request_number);
  Put32(out, 20, 0);
  Put64(out, 24, message.datagrams_sent);
  Put64(out, 32, message.ip_bytes_sent);
  // Clears whatever a reused buffer held, because DecodeReportRequest refuses a request with a
  // nonzero byte from offset 40 on.
  std::fill(out.begin() + 40, out.begin() + kReportRequestBytes, std::uint8_t{0});
  return kReportRequestBytes;
}

std::size_t EncodeReport(const Report& message, std::span<std::uint8_t> out) {
  if (out.size() < kReportBytes) return 0;
  PutHeader(out, MessageKind::kReport, message.session_id);
  Put32(out, 16, message.request_number);
  Put32(out, 20, message.flags);
  // These offsets mirror DecodeReport; moving a field means changing both functions together.
  Put64(out, 24, message.datagrams_received);
  Put64(out, 32, message.ip_bytes_received);
  Put64(out, 40, message.first_arrival_ns);
  Put64(out, 48, message.last_arrival_ns);
  Put64(out, 56, message.lost);
  Put64(out, 64, message.reordered);
  Put64(out, 72, message.duplicated);
  Put64(out, 80, message.sequence_end);
  return kReportBytes;
}

std::uint64_t IpBytesOfDatagram(std::size_t udp_payload_bytes, bool ipv6) {
  constexpr std::uint64_t kUdpHeader = 8;
  // Counts the IP header without IPv4 options or IPv6 extension headers: a 1472-byte payload makes
  // 1472 + 8 + 20 = 1500 over IPv4 and 1520 over IPv6.
  return udp_payload_bytes + kUdpHeader + (ipv6 ? 40 : 20);
}

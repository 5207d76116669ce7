// The messages between a bandwidth tester and nicprobe-sink, version 1.
// Every integer is big-endian; every message begins with a 16-byte header.
// Decoders read nothing outside the span they are given and accept any
// input; encoders write only into the span they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

inline constexpr std::uint8_t kWireVersion = 1;
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kDataMinBytes = 24;         // header + sequence number
inline constexpr std::size_t kReportRequestBytes = 128;  // exact; padded so that the
                                                         // answer is never the larger
inline constexpr std::size_t kReportBytes = 88;          // exact

enum class MessageKind : std::uint8_t { kData = 1, kReportRequest = 2, kReport = 3 };

// Report flags.
inline constexpr std::uint32_t kReportSessionKnown = 1;  // the sink has seen data of it

// Why a datagram is not a valid message.
enum class WireError : std::uint8_t {
  kNone,
  kShort,        // shorter than the header
  kMagic,        // does not begin with "NPSK"
  kVersion,      // a version other than kWireVersion
  kKind,         // a kind that is not one of MessageKind, or not the one expected
  kReserved,     // a field or padding that must be zero is not
  kZeroSession,  // session id 0
  kLength,       // the wrong length for its kind
  kSequence,     // sequence number 2^64-1, whose successor the report cannot carry
};

struct Header {
  MessageKind kind = MessageKind::kData;
  std::uint64_t session_id = 0;
};

struct DataMessage {
  std::uint64_t session_id = 0;
  std::uint64_t sequence = 0;  // 0, 1, 2, ... within the session
};

struct ReportRequest {
  std::uint64_t session_id = 0;
  std::uint32_t request_number = 0;  // 1, 2, 3, ... within the session
  std::uint64_t datagrams_sent = 0;
  std::uint64_t ip_bytes_sent = 0;
};

struct Report {
  std::uint64_t session_id = 0;
  std::uint32_t request_number = 0;  // that of the request answered
  std::uint32_t flags = 0;
  std::uint64_t datagrams_received = 0;  // distinct sequence numbers
  std::uint64_t ip_bytes_received = 0;   // of those distinct datagrams
  std::uint64_t first_arrival_ns = 0;    // sink's CLOCK_MONOTONIC; only the
  std::uint64_t last_arrival_ns = 0;     // difference means anything
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t sequence_end = 0;  // highest sequence number seen + 1; 0 when none
};

// Short lower-case name of an error, for logs: "short", "magic", ...
const char* WireErrorName(WireError error);

// Checks the header of any message, whatever its kind field says beyond
// being one of MessageKind.
WireError DecodeHeader(std::span<const std::uint8_t> datagram, Header& header);

// Each one checks the whole datagram, header included, as a message of its kind.
WireError DecodeData(std::span<const std::uint8_t> datagram, DataMessage& message);
WireError DecodeReportRequest(std::span<const std::uint8_t> datagram, ReportRequest& message);
WireError DecodeReport(std::span<const std::uint8_t> datagram, Report& message);

// Each one returns the number of bytes written, or 0 when out is too small.
// EncodeData writes the first kDataMinBytes; the rest of the datagram, up to
// the size the sender chooses, is padding whose content is never read.
std::size_t EncodeData(const DataMessage& message, std::span<std::uint8_t> out);
std::size_t EncodeReportRequest(const ReportRequest& message, std::span<std::uint8_t> out);
std::size_t EncodeReport(const Report& message, std::span<std::uint8_t> out);

// Bytes of an IP packet that carries a UDP payload of this size, without IP
// options or extension headers: what a datagram weighs on the wire.
std::uint64_t IpBytesOfDatagram(std::size_t udp_payload_bytes, bool ipv6);

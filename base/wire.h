// The messages between a bandwidth tester and nicprobe-sink, versions 1
// and 2. Every integer is big-endian; every message begins with a 16-byte
// header whose version byte tells the layout. Version 2 is version 1 plus
// optional fields after each message's fixed part (below), and a flags word
// in requests where version 1 has zeros. Decoders read nothing outside the
// span they are given and accept any input; encoders write only into the
// span they are given.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

inline constexpr std::uint8_t kWireVersion1 = 1;
inline constexpr std::uint8_t kWireVersion2 = 2;
inline constexpr std::uint8_t kWireVersion = kWireVersion2;  // the newest this side speaks
inline constexpr std::size_t kHeaderBytes = 16;
inline constexpr std::size_t kDataMinBytes = 24;         // header + sequence number
inline constexpr std::size_t kReportRequestBytes = 128;  // version 1 exactly; version 2 at least.
                                                         // Padded so that the answer is never the larger
inline constexpr std::size_t kMaxRequestBytes = 256;     // version 2 at most, fields included
inline constexpr std::size_t kRequestFixedBytes = 40;
inline constexpr std::size_t kReportBytes = 88;  // version 1 exactly; version 2's fixed part

enum class MessageKind : std::uint8_t { kData = 1, kReportRequest = 2, kReport = 3 };

// Report flags.
inline constexpr std::uint32_t kReportSessionKnown = 1;  // the sink is counting the session
// Version 2: the sink is not counting the session because it had no room
// for it; its data went uncounted.
inline constexpr std::uint32_t kReportSessionRefused = 2;

// Request flags, version 2. Bits this side does not know are ignored.
inline constexpr std::uint32_t kRequestFinal = 1;  // the counts are the session's last
// The round trips of the tester's STAMP probes, sent before the final
// requests (signed as they are): a final request with every label has no
// room left for them.
inline constexpr std::uint32_t kRequestLatency = 2;

// Version 2's optional fields: a tag byte, a length byte, that many bytes of
// value. They follow the fixed part (byte 24 of data, 40 of a request, 88 of
// a report) up to the end of the message or a zero tag, after which a
// request's padding is zeros and a data datagram's is anything. A reader
// skips a tag it does not know, so that later fields need no new version; a
// field that runs past the end is malformed. In a data datagram the fields
// must lie within its first kMaxRequestBytes bytes, all the sink reads.
// A known field whose length is outside its bounds is malformed.
enum class FieldTag : std::uint8_t {
  kEnd = 0,
  kCookie = 1,  // 8 bytes: the sink's admission cookie for the session
  // Requests only: the link's labels, so that the sink can keep what it
  // counted under the link's name. Text is UTF-8 as sent, unchecked here:
  // the reader cleans it (base/label_text.h) before it shows or keeps it.
  kBoxName = 2,         // 1..64 bytes: the box's name
  kBoxId = 3,           // 1..32 bytes: the box's stable id
  kInterface = 4,       // 1..32 bytes: the interface sent from
  kCommittedBitps = 5,  // 8 bytes: the committed rate, bit/s
  kSendDurationMs = 6,  // 4 bytes: how long the tester sends, ms
  kMeasuredAlone = 8,   // 1 byte, 1: no other link of the box was measured meanwhile
  // 32 bytes: HMAC-SHA256 under the fleet key (base/fleet_key.h) of every
  // byte of the request before this field's tag. Always the last field:
  // only the end tag or padding may follow it.
  kSignature = 7,
  // Tag 8 is another side's.
  kRunId = 9,  // requests, 8 bytes: the run the tester is part of (testers of one run share it)
  // Reports, on the answer to a final request when the request has room:
  // what the sink read from the session's arrivals per sub-interval.
  kRateFlags = 10,       // 1 byte: kRatesCounted, kRatesTold, kOwnLossTold
  kSustainedBitps = 11,  // 8 bytes: what the link keeps once any boost is spent, bit/s
  kPeakBitps = 12,       // 8 bytes: its highest second, bit/s
  kBoostBytes = 13,      // 8 bytes: IP bytes above the sustained rate at the start
  kBoostMs = 14,         // 4 bytes: how long that boost lasted
  // Requests. Final ones: the sequence number of the first datagram of the
  // fill part, which loads the link at the commitment whatever arrives and
  // which the link's own loss and sustained rate leave out.
  kFillFrom = 15,  // 4 bytes
  // Latency requests: the round trips, microseconds (0xffffffff: none), and
  // the probes' counts.
  kRoundTrips = 16,   // 20 bytes: idle minimum, idle median, loaded median, loaded 95th percentile, jitter
  kProbeCounts = 17,  // 12 bytes: probes sent, lost on the way out, lost on the way back
  // Reports, beside the rates.
  kOwnLossPpm = 18,  // 4 bytes: the link's own loss once the rate settled, parts per million
};

// A round trip not measured (too few probes answered in its part of the run).
inline constexpr std::uint32_t kNoRoundTrip = 0xffffffff;

// What the tester's STAMP probes came to. Microseconds; kNoRoundTrip where
// a part of the run had no answered probe.
struct ProbeFigures {
  bool told = false;  // the round trips are given
  std::uint32_t idle_min_us = kNoRoundTrip;
  std::uint32_t idle_median_us = kNoRoundTrip;
  std::uint32_t loaded_median_us = kNoRoundTrip;
  std::uint32_t loaded_p95_us = kNoRoundTrip;
  std::uint32_t jitter_us = kNoRoundTrip;
  bool counted = false;  // the counts are given
  std::uint32_t sent = 0;
  std::uint32_t lost_forward = 0;
  std::uint32_t lost_back = 0;
};

inline constexpr std::size_t kBoxNameMaxBytes = 64;
inline constexpr std::size_t kBoxIdMaxBytes = 32;
inline constexpr std::size_t kInterfaceMaxBytes = 32;
inline constexpr std::size_t kSignatureBytes = 32;

// A label of at most N bytes, kept in place so that a record holding it has
// a fixed size. Empty: the label is absent (a field is never empty).
template <std::size_t N>
struct LabelBytes {
  static constexpr std::size_t kMaxBytes = N;
  std::array<char, N> bytes{};
  std::uint8_t size = 0;

  std::string_view text() const { return {bytes.data(), size}; }
  // False, and the label left as it was, when `value` is longer than N.
  bool Set(std::string_view value) {
    if (value.size() > N) return false;
    bytes = {};
    value.copy(bytes.data(), value.size());
    size = static_cast<std::uint8_t>(value.size());
    return true;
  }
};

// What a tester says about the link it measures. Zero or empty: not given.
struct Labels {
  LabelBytes<kBoxNameMaxBytes> box_name;
  LabelBytes<kBoxIdMaxBytes> box_id;
  LabelBytes<kInterfaceMaxBytes> interface;
  std::uint64_t committed_bitps = 0;
  std::uint32_t send_duration_ms = 0;
  // 1 when the tester was run alone, after its link fell short with the
  // others: a link short together and fine alone shares an upstream.
  std::uint8_t measured_alone = 0;
  std::uint64_t run_id = 0;  // testers started together (by one nicprobe run) share it
};

struct RequestSignature {
  bool present = false;
  std::array<std::uint8_t, kSignatureBytes> mac{};
  // Where the field's tag sits: the signature covers datagram[0, offset).
  // Set by the decoder; the encoder puts the field after all others.
  std::size_t offset = 0;
};

// Why a datagram is not a valid message.
enum class WireError : std::uint8_t {
  kNone,
  kShort,        // shorter than the header
  kMagic,        // does not begin with "NPSK"
  kVersion,      // a version this side does not speak
  kKind,         // a kind that is not one of MessageKind, or not the one expected
  kReserved,     // a field or padding that must be zero is not
  kZeroSession,  // session id 0
  kLength,       // the wrong length for its kind
  kSequence,     // sequence number 2^64-1, whose successor the report cannot carry
  kField,        // an optional field that runs past the end, a known one of the wrong length,
                 // or a signature that is not the last field
};

struct Header {
  std::uint8_t version = kWireVersion1;
  MessageKind kind = MessageKind::kData;
  std::uint64_t session_id = 0;
};

struct DataMessage {
  std::uint64_t session_id = 0;
  std::uint64_t sequence = 0;  // 0, 1, 2, ... within the session
  std::uint8_t version = kWireVersion1;
  std::uint64_t cookie = 0;  // version 2; 0: none
};

struct ReportRequest {
  std::uint64_t session_id = 0;
  std::uint32_t request_number = 0;  // 1, 2, 3, ... within the session
  std::uint64_t datagrams_sent = 0;
  std::uint64_t ip_bytes_sent = 0;
  std::uint8_t version = kWireVersion1;
  std::uint32_t flags = 0;       // version 2: kRequestFinal
  std::uint64_t cookie = 0;      // version 2; 0: none
  std::size_t bytes = 0;         // the whole request, as received or as to be sent
                                 // (0: the least its version allows)
  Labels labels{};               // version 2
  std::uint32_t fill_from = 0;   // version 2, final requests; 0: no fill part
  ProbeFigures probes{};         // version 2, latency requests
  RequestSignature signature{};  // version 2
};

// Report rate flags.
inline constexpr std::uint8_t kRatesCounted = 1;  // the sink counted the session per sub-interval
inline constexpr std::uint8_t kRatesTold = 2;     // and the run was long enough to tell its rates
// The link's own loss is told (its field is left out when it is 0).
inline constexpr std::uint8_t kOwnLossTold = 4;

struct ArrivalRates {
  std::uint8_t flags = 0;
  std::uint64_t sustained_bitps = 0;
  std::uint64_t peak_bitps = 0;
  std::uint64_t boost_bytes = 0;
  std::uint32_t boost_ms = 0;
  std::uint32_t own_loss_ppm = 0;  // with kOwnLossTold
};

// A tester pads its final requests to this, so that the answer has room for
// every report field: no answer is ever larger than its request.
inline constexpr std::size_t kFinalRequestBytes = 160;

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
  std::uint8_t version = kWireVersion1;
  std::uint64_t cookie = 0;  // version 2; 0: none
  ArrivalRates rates{};      // version 2, answers to final requests
};

// Short lower-case name of an error, for logs: "short", "magic", ...
const char* WireErrorName(WireError error);

// Checks the header of any message, whatever its kind field says beyond
// being one of MessageKind.
WireError DecodeHeader(std::span<const std::uint8_t> datagram, Header& header);

// Each one checks the whole datagram, header included, as a message of its
// kind, in the version its header names.
WireError DecodeData(std::span<const std::uint8_t> datagram, DataMessage& message);
WireError DecodeReportRequest(std::span<const std::uint8_t> datagram, ReportRequest& message);
WireError DecodeReport(std::span<const std::uint8_t> datagram, Report& message);

// Each one returns the number of bytes written, or 0 when out is too small
// or the message cannot be written in its version. EncodeData writes the
// header, the sequence number and any fields; the rest of the datagram, up
// to the size the sender chooses, is padding whose content is never read.
// A request takes message.bytes bytes, at least the least its version
// allows; a report exactly what its version and fields take.
std::size_t EncodeData(const DataMessage& message, std::span<std::uint8_t> out);
std::size_t EncodeReportRequest(const ReportRequest& message, std::span<std::uint8_t> out);
std::size_t EncodeReport(const Report& message, std::span<std::uint8_t> out);

// Where EncodeReportRequest puts the signature field of this request (with
// message.signature.present): its bytes before that offset are the ones
// to sign, and the 32-byte value sits 2 bytes after it.
std::size_t RequestSignatureOffset(const ReportRequest& message);

// Bytes of an IP packet that carries a UDP payload of this size, without IP
// options or extension headers: what a datagram weighs on the wire.
std::uint64_t IpBytesOfDatagram(std::size_t udp_payload_bytes, bool ipv6);

#include "base/wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time and allows spaces between the pairs, so the expected bytes can be
// grouped by field. A lone last digit is dropped, and std::stoi throws on a pair that doesn't
// start with a hex digit.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return bytes;
}

// "NPSK", version 1, the kind, two zero bytes, then the session id.
std::string HeaderHex(const char* kind) {
  // kind is two hex digits. The trailing space lets a caller append the body's hex directly.
  return std::string("4e50534b 01 ") + kind + " 0000 0102030405060708 ";
}

// size must be at least kDataMinBytes, or EncodeData writes nothing and the bytes stay 0xee.
Bytes ValidData(std::size_t size = 1400) {
  Bytes bytes(size, 0xee);  // padding is never read, whatever it holds
  EncodeData(DataMessage{.session_id = 0x0102030405060708, .sequence = 42}, bytes);
  return bytes;
}

// Encoded as version 1, with the buffer exactly kReportRequestBytes long. The tests below damage a
// copy, so this message itself must stay valid.
Bytes ValidRequest() {
  Bytes bytes(kReportRequestBytes);
  EncodeReportRequest(ReportRequest{.session_id = 0x0102030405060708,
                                    .request_number = 3,
                                    .datagrams_sent = 1000,
                                    .ip_bytes_sent = 1428000},
                      bytes);
  return bytes;
}

// The counts agree with ValidRequest's: 990 received and 10 lost make its 1000 sent, and the
// sequence end is 1000 too.
Bytes ValidReport() {
  Bytes bytes(kReportBytes);
  EncodeReport(Report{.session_id = 0x0102030405060708,
                      .request_number = 3,
                      .flags = kReportSessionKnown,
                      .datagrams_received = 990,
                      .ip_bytes_received = 1413720,
                      .first_arrival_ns = 5,
                      .last_arrival_ns = 6,
                      .lost = 10,
                      .reordered = 2,
                      .duplicated = 1,
                      .sequence_end = 1000},
               bytes);
  return bytes;
}

// The exact bytes, field by field, so that any change of offset, width or
// byte order shows.
TEST(WireLayout, EncodersWriteTheDocumentedBytes) {
  // Each byte of a field differs from its neighbours and each field starts at a new high digit, so
  // swapped fields or a reversed byte order can't give the same bytes.
  Bytes data(24);
  ASSERT_EQ(EncodeData(DataMessage{.session_id = 0x0102030405060708, .sequence = 0x1112131415161718}, data),
            24u);
  EXPECT_EQ(data, FromHex(HeaderHex("01") + "1112131415161718"));

  Bytes request(kReportRequestBytes);
  ASSERT_EQ(EncodeReportRequest(ReportRequest{.session_id = 0x0102030405060708,
                                              .request_number = 0x21222324,
                                              .datagrams_sent = 0x3132333435363738,
                                              .ip_bytes_sent = 0x4142434445464748},
                                request),
            128u);
  // The header's 16 bytes and 24 of fields make 40; 88 zero bytes, two digits each, fill up the
  // 128. The second group is a field that version 1 keeps at zero.
  EXPECT_EQ(request, FromHex(HeaderHex("02") + "21222324 00000000 3132333435363738 4142434445464748" +
                             std::string(88 * 2, '0')));

  Bytes report(kReportBytes);
  // Set by position, in the order of the members: the session, two 32-bit values, then eight
  // 64-bit ones. 16 + 2 * 4 + 8 * 8 is the 88 bytes expected below.
  Report fields{0x0102030405060708, 0x21222324,         0x00000001,         0x3132333435363738,
                0x4142434445464748, 0x5152535455565758, 0x6162636465666768, 0x7172737475767778,
                0x8182838485868788, 0x9192939495969798, 0xa1a2a3a4a5a6a7a8};
  ASSERT_EQ(EncodeReport(fields, report), 88u);
  EXPECT_EQ(report,
            FromHex(HeaderHex("03") + "21222324 00000001 3132333435363738 4142434445464748 "
                                      "5152535455565758 6162636465666768 7172737475767778 8182838485868788 "
                                      "9192939495969798 a1a2a3a4a5a6a7a8"));
}

TEST(WireLayout, DecodersReturnWhatWasEncoded) {
  DataMessage data;
  ASSERT_EQ(DecodeData(ValidData(), data), WireError::kNone);
  EXPECT_EQ(data.session_id, 0x0102030405060708u);
  EXPECT_EQ(data.sequence, 42u);
  // The shortest data message, with no padding at all, is valid too.
  ASSERT_EQ(DecodeData(ValidData(kDataMinBytes), data), WireError::kNone);

  ReportRequest request;
  ASSERT_EQ(DecodeReportRequest(ValidRequest(), request), WireError::kNone);
  EXPECT_EQ(request.session_id, 0x0102030405060708u);
  EXPECT_EQ(request.request_number, 3u);
  EXPECT_EQ(request.datagrams_sent, 1000u);
  EXPECT_EQ(request.ip_bytes_sent, 1428000u);

  Report report;
  ASSERT_EQ(DecodeReport(ValidReport(), report), WireError::kNone);
  EXPECT_EQ(report.session_id, 0x0102030405060708u);
  EXPECT_EQ(report.request_number, 3u);
  EXPECT_EQ(report.flags, kReportSessionKnown);
  EXPECT_EQ(report.datagrams_received, 990u);
  EXPECT_EQ(report.ip_bytes_received, 1413720u);
  EXPECT_EQ(report.first_arrival_ns, 5u);
  EXPECT_EQ(report.last_arrival_ns, 6u);
  EXPECT_EQ(report.lost, 10u);
  EXPECT_EQ(report.reordered, 2u);
  EXPECT_EQ(report.duplicated, 1u);
  EXPECT_EQ(report.sequence_end, 1000u);

  // DecodeHeader finds the kind and session id without being told which message to expect.
  Header header;
  ASSERT_EQ(DecodeHeader(ValidReport(), header), WireError::kNone);
  EXPECT_EQ(header.kind, MessageKind::kReport);
  EXPECT_EQ(header.session_id, 0x0102030405060708u);
}

// Each buffer is one byte too small. The encoder must return 0 and write nothing, not even the
// part that would fit, which the 0xaa fill makes visible.
TEST(WireLayout, EncodersRefuseAShortBufferAndLeaveItAlone) {
  Bytes small(kDataMinBytes - 1, 0xaa);
  EXPECT_EQ(EncodeData(DataMessage{.session_id = 1, .sequence = 1}, small), 0u);
  Bytes request(kReportRequestBytes - 1, 0xaa);
  EXPECT_EQ(EncodeReportRequest(
                ReportRequest{.session_id = 1, .request_number = 1, .datagrams_sent = 1, .ip_bytes_sent = 1},
                request),
            0u);
  Bytes report(kReportBytes - 1, 0xaa);
  EXPECT_EQ(EncodeReport(Report{}, report), 0u);
  for (const Bytes* b : {&small, &request, &report}) {
    EXPECT_EQ(*b, Bytes(b->size(), 0xaa));
  }
}

enum class Decoder { kData, kRequest, kReport };

// Gives the three decoders one signature so that the tests can be tables. The decoded message is
// thrown away; just the error matters. A new Decoder value needs its own case here, or it falls
// through to kNone.
WireError Decode(Decoder decoder, const Bytes& bytes) {
  DataMessage data;
  ReportRequest request;
  Report report;
  switch (decoder) {
    case Decoder::kData:
      return DecodeData(bytes, data);
    case Decoder::kRequest:
      return DecodeReportRequest(bytes, request);
    case Decoder::kReport:
      return DecodeReport(bytes, report);
  }
  return WireError::kNone;
}

// make builds the bytes anew on each call, so no case can affect another, and Decode may be run a
// second time for the failure text.
struct Malformation {
  const char* name;
  Decoder decoder;
  std::function<Bytes()> make;
  WireError expected;
};

// bytes is taken by value, so the caller's message stays whole. at must lie inside it, since the
// index isn't checked.
Bytes With(Bytes bytes, std::size_t at, std::uint8_t value) {
  bytes[at] = value;
  return bytes;
}

// Cuts the end off or adds zeros. Zeros matter for a request made longer: its padding stays valid
// and the length alone is wrong.
Bytes Resized(Bytes bytes, std::size_t size) {
  bytes.resize(size, 0);
  return bytes;
}

TEST(WireDecode, RejectsEveryMalformationForItsReason) {
  // The offsets are the magic at 0 to 3, the version at 4, the kind at 5, reserved bytes at 6 and
  // 7, the session id at 8 to 15 and the body from 16. A message passed to another kind's decoder
  // is resized to 128 bytes where needed, so that its length fits a request and the kind is what
  // gets it refused. Fewer than 16 bytes is kShort; a whole header with too little behind it is
  // kLength.
  const Malformation cases[] = {
      {"empty", Decoder::kData, [] { return Bytes{}; }, WireError::kShort},
      {"header less a byte", Decoder::kData, [] { return Resized(ValidData(), 15); }, WireError::kShort},
      {"magic", Decoder::kData, [] { return With(ValidData(), 0, 'n'); }, WireError::kMagic},
      {"magic last byte", Decoder::kRequest, [] { return With(ValidRequest(), 3, 'X'); }, WireError::kMagic},
      {"version 0", Decoder::kData, [] { return With(ValidData(), 4, 0); }, WireError::kVersion},
      {"version 3", Decoder::kReport, [] { return With(ValidReport(), 4, 3); }, WireError::kVersion},
      {"kind 0", Decoder::kData, [] { return With(ValidData(), 5, 0); }, WireError::kKind},
      {"kind 4", Decoder::kData, [] { return With(ValidData(), 5, 4); }, WireError::kKind},
      {"kind 255", Decoder::kRequest, [] { return With(ValidRequest(), 5, 255); }, WireError::kKind},
      {"request as data", Decoder::kData, [] { return ValidRequest(); }, WireError::kKind},
      {"data as request", Decoder::kRequest, [] { return Resized(ValidData(), 128); }, WireError::kKind},
      {"report as request", Decoder::kRequest, [] { return Resized(ValidReport(), 128); }, WireError::kKind},
      {"reserved byte 6", Decoder::kData, [] { return With(ValidData(), 6, 1); }, WireError::kReserved},
      {"reserved byte 7", Decoder::kReport, [] { return With(ValidReport(), 7, 0x80); },
       WireError::kReserved},
      {"zero session", Decoder::kData,
       [] {
         // Bytes 8 to 15 hold the session id; 0 is not a valid one.
         Bytes b = ValidData();
         std::fill(b.begin() + 8, b.begin() + 16, 0);
         return b;
       },
       WireError::kZeroSession},
      {"data without sequence", Decoder::kData, [] { return Resized(ValidData(), 16); }, WireError::kLength},
      {"data one short", Decoder::kData, [] { return Resized(ValidData(), 23); }, WireError::kLength},
      {"last sequence", Decoder::kData,
       [] {
         Bytes b = ValidData();
         // Sequence 2^64 - 1 is refused: one past it, as a sequence end would be, wraps to 0.
         std::fill(b.begin() + 16, b.begin() + 24, 0xff);
         return b;
       },
       WireError::kSequence},
      {"request 127 bytes", Decoder::kRequest, [] { return Resized(ValidRequest(), 127); },
       WireError::kLength},
      {"request 129 bytes", Decoder::kRequest, [] { return Resized(ValidRequest(), 129); },
       WireError::kLength},
      {"request header only", Decoder::kRequest, [] { return Resized(ValidRequest(), 16); },
       WireError::kLength},
      {"request zero field", Decoder::kRequest, [] { return With(ValidRequest(), 23, 1); },
       WireError::kReserved},
      {"request padding first", Decoder::kRequest, [] { return With(ValidRequest(), 40, 1); },
       WireError::kReserved},
      {"request padding last", Decoder::kRequest, [] { return With(ValidRequest(), 127, 1); },
       WireError::kReserved},
      {"report 87 bytes", Decoder::kReport, [] { return Resized(ValidReport(), 87); }, WireError::kLength},
      {"report 89 bytes", Decoder::kReport, [] { return Resized(ValidReport(), 89); }, WireError::kLength},
  };
  for (const Malformation& c : cases) {
    EXPECT_EQ(Decode(c.decoder, c.make()), c.expected)
        << c.name << ": got " << WireErrorName(Decode(c.decoder, c.make()));
  }
}

// Every prefix of a valid message: an error, never a read past the end
// (the sanitizer build checks the reads).
TEST(WireDecode, EveryTruncationIsAnErrorForItsKind) {
  // The data message has the minimum size because a longer one could lose padding and still be
  // valid, for example 1400 bytes cut to 1399.
  const std::pair<Decoder, Bytes> messages[] = {
      {Decoder::kData, ValidData(kDataMinBytes)},
      {Decoder::kRequest, ValidRequest()},
      {Decoder::kReport, ValidReport()},
  };
  for (const auto& [decoder, whole] : messages) {
    for (std::size_t size = 0; size < whole.size(); ++size) {
      Bytes prefix(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
      // Inside the header the message is too short to say what it is; from kHeaderBytes on the
      // kind is known, and the length is wrong for it.
      WireError expected = size < kHeaderBytes ? WireError::kShort : WireError::kLength;
      EXPECT_EQ(Decode(decoder, prefix), expected) << "size " << size;
    }
  }
}

// Version 2: the fixed part of version 1, then tag-length-value fields.
TEST(WireVersion2, FieldsFollowTheFixedPartAndComeBack) {
  Bytes data(40, 0xee);
  ASSERT_EQ(EncodeData(DataMessage{.session_id = 0x0102030405060708,
                                   .sequence = 9,
                                   .version = kWireVersion2,
                                   .cookie = 0xc0c1c2c3c4c5c6c7},
                       data),
            35u);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 35),
            FromHex("4e50534b 02 01 0000 0102030405060708 0000000000000009 01 08 c0c1c2c3c4c5c6c7 00"));
  DataMessage decoded;
  ASSERT_EQ(DecodeData(data, decoded), WireError::kNone);
  EXPECT_EQ(decoded.version, kWireVersion2);
  EXPECT_EQ(decoded.cookie, 0xc0c1c2c3c4c5c6c7u);

  Bytes request(kMaxRequestBytes, 0xaa);
  ReportRequest message{0x0102030405060708, 5, 6, 7, kWireVersion2, kRequestFinal, 0xc0c1c2c3c4c5c6c7};
  ASSERT_EQ(EncodeReportRequest(message, request), kReportRequestBytes) << "never smaller than version 1";
  request.resize(kReportRequestBytes);
  EXPECT_EQ(request, FromHex("4e50534b 02 02 0000 0102030405060708 00000005 00000001 0000000000000006 "
                             "0000000000000007 01 08 c0c1c2c3c4c5c6c7" +
                             std::string((128 - 50) * 2, '0')));
  ReportRequest back;
  ASSERT_EQ(DecodeReportRequest(request, back), WireError::kNone);
  EXPECT_EQ(back.flags, kRequestFinal);
  EXPECT_EQ(back.cookie, message.cookie);
  EXPECT_EQ(back.bytes, kReportRequestBytes);

  Bytes report(kMaxRequestBytes);
  Report fields{.session_id = 1,
                .request_number = 2,
                .flags = kReportSessionRefused,
                .version = kWireVersion2,
                .cookie = 77};
  ASSERT_EQ(EncodeReport(fields, report), kReportBytes + 10) << "exactly its fixed part and fields";
  report.resize(kReportBytes + 10);
  Report got;
  ASSERT_EQ(DecodeReport(report, got), WireError::kNone);
  EXPECT_EQ(got.flags, kReportSessionRefused);
  EXPECT_EQ(got.cookie, 77u);
  fields.cookie = 0;
  EXPECT_EQ(EncodeReport(fields, report), kReportBytes) << "a field of 0 is left out";

  // The rates, every field at its widest: they fit in a final request.
  fields.cookie = 77;
  report.assign(kMaxRequestBytes, 0);
  fields.rates = ArrivalRates{.flags = kRatesCounted | kRatesTold | kOwnLossTold,
                              .sustained_bitps = 0x0102030405060708,
                              .peak_bitps = 95'600'000,
                              .boost_bytes = 10 << 20,
                              .boost_ms = 1398,
                              .own_loss_ppm = 20'000};
  std::size_t size = EncodeReport(fields, report);
  ASSERT_EQ(size, kReportBytes + 10 + 3 + 10 + 10 + 10 + 6 + 6);
  EXPECT_LE(size, kFinalRequestBytes);
  EXPECT_EQ(Bytes(report.begin() + kReportBytes + 10, report.begin() + static_cast<std::ptrdiff_t>(size)),
            FromHex("0a 01 07 0b 08 0102030405060708 0c 08 0000000005b2bd80 0d 08 0000000000a00000 "
                    "0e 04 00000576 12 04 00004e20"));
  report.resize(size);
  ASSERT_EQ(DecodeReport(report, got), WireError::kNone);
  EXPECT_EQ(got.rates.flags, fields.rates.flags);
  EXPECT_EQ(got.rates.sustained_bitps, fields.rates.sustained_bitps);
  EXPECT_EQ(got.rates.peak_bitps, fields.rates.peak_bitps);
  EXPECT_EQ(got.rates.boost_bytes, fields.rates.boost_bytes);
  EXPECT_EQ(got.rates.boost_ms, fields.rates.boost_ms);
  EXPECT_EQ(got.rates.own_loss_ppm, fields.rates.own_loss_ppm);
}

// A later version's fields are skipped, so a reader of this one keeps working.
TEST(WireVersion2, UnknownFieldsAreSkippedAndBrokenOnesRefused) {
  // Puts the given fields after a valid 40-byte fixed part and fills up with zeros to 128, which
  // leaves 88 bytes for fields. The first zero after them reads as the end tag and the others as
  // padding.
  auto request_with = [](const std::string& fields_hex) {
    Bytes bytes = FromHex(
        "4e50534b 02 02 0000 0102030405060708 00000001 00000000 0000000000000001 "
        "0000000000000002 " +
        fields_hex);
    bytes.resize(kReportRequestBytes, 0);
    return bytes;
  };
  ReportRequest request;
  // Tag 7f is unknown, so its length of 3 is used to step over aabbcc; the cookie behind it must
  // still be found.
  ASSERT_EQ(DecodeReportRequest(request_with("7f 03 aabbcc 01 08 0000000000000005"), request),
            WireError::kNone);
  EXPECT_EQ(request.cookie, 5u);
  EXPECT_EQ(DecodeReportRequest(request_with("01 04 00000005"), request), WireError::kField)
      << "a known field of the wrong length";
  EXPECT_EQ(DecodeReportRequest(request_with("7f 58"), request), WireError::kField)
      << "88 bytes of value where 86 are left";
  EXPECT_EQ(DecodeReportRequest(request_with("7f 56"), request), WireError::kNone) << "86 fit exactly";
  EXPECT_EQ(DecodeReportRequest(request_with("00 01"), request), WireError::kReserved)
      << "after the end tag a request is zeros";

  // A version 2 request may be from kReportRequestBytes to kMaxRequestBytes long. Both ends are
  // accepted here or above, and one byte beyond either is kLength.
  Bytes longest = request_with("");
  longest.resize(kMaxRequestBytes, 0);
  EXPECT_EQ(DecodeReportRequest(longest, request), WireError::kNone);
  longest.push_back(0);
  EXPECT_EQ(DecodeReportRequest(longest, request), WireError::kLength);
  EXPECT_EQ(DecodeReportRequest(Resized(request_with(""), 127), request), WireError::kLength);

  // A data datagram's padding after the end tag may hold anything.
  Bytes data = FromHex("4e50534b 02 01 0000 0102030405060708 0000000000000009 7e 01 ff 00 ffffffff");
  // Field 7e is unknown and its one byte is skipped; 00 ends the fields, and the ff bytes after it
  // are not looked at. No cookie was sent, so it reads as 0.
  DataMessage message;
  EXPECT_EQ(DecodeData(data, message), WireError::kNone);
  EXPECT_EQ(message.cookie, 0u);
}

ReportRequest FullyLabelled() {
  ReportRequest message{.session_id = 0x0102030405060708,
                        .request_number = 9,
                        .datagrams_sent = 6,
                        .ip_bytes_sent = 7,
                        .version = kWireVersion2,
                        .flags = kRequestFinal,
                        .cookie = 0xc0c1c2c3c4c5c6c7};
  message.labels.box_name.Set(std::string(kBoxNameMaxBytes, 'n'));
  message.labels.box_id.Set(std::string(kBoxIdMaxBytes, 'i'));
  message.labels.interface.Set(std::string(kInterfaceMaxBytes, 'f'));
  message.labels.committed_bitps = 100'000'000'000;
  message.labels.send_duration_ms = 0xfffffffe;
  message.labels.measured_alone = 1;
  message.labels.run_id = 0xfedcba9876543210;
  message.signature.present = true;
  message.signature.mac.fill(0x5a);
  return message;
}

bool SameLabels(const Labels& a, const Labels& b) {
  return a.box_name.text() == b.box_name.text() && a.box_id.text() == b.box_id.text() &&
         a.interface.text() == b.interface.text() && a.committed_bitps == b.committed_bitps &&
         a.send_duration_ms == b.send_duration_ms && a.measured_alone == b.measured_alone &&
         a.run_id == b.run_id;
}

// The link's labels, each at its longest, and the signature after them all:
// the whole fits a request, and each comes back as it went.
TEST(WireLabels, EveryFieldAtItsLongestFitsAndComesBack) {
  ReportRequest message = FullyLabelled();
  Bytes request(kMaxRequestBytes + 10, 0xaa);
  std::size_t size = EncodeReportRequest(message, request);
  EXPECT_EQ(size, 40u + 10 + 66 + 34 + 34 + 10 + 6 + 3 + 10 + 34);
  ASSERT_LE(size, kMaxRequestBytes);
  request.resize(size);
  ReportRequest back;
  ASSERT_EQ(DecodeReportRequest(request, back), WireError::kNone);
  EXPECT_TRUE(SameLabels(back.labels, message.labels));
  EXPECT_EQ(back.cookie, message.cookie);
  EXPECT_TRUE(back.signature.present);
  EXPECT_EQ(back.signature.mac, message.signature.mac);
  EXPECT_EQ(back.signature.offset, RequestSignatureOffset(message));
  EXPECT_EQ(back.signature.offset, size - 34) << "the signature is the last field";
  EXPECT_EQ(request[back.signature.offset], static_cast<std::uint8_t>(FieldTag::kSignature));

  // The documented bytes of the short fields, in table order.
  ReportRequest small{.session_id = 1, .request_number = 1, .version = kWireVersion2};
  small.labels.box_name.Set("r1");
  small.labels.box_id.Set("ab");
  small.labels.interface.Set("eth0");
  small.labels.committed_bitps = 0x0102030405060708;
  small.labels.send_duration_ms = 30000;
  small.labels.run_id = 0x1112131415161718;
  Bytes bytes(kMaxRequestBytes);
  ASSERT_EQ(EncodeReportRequest(small, bytes), kReportRequestBytes) << "padded to version 1's size";
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 40 + 41),
            FromHex("02 02 7231 03 02 6162 04 04 65746830 05 08 0102030405060708 06 04 00007530 "
                    "09 08 1112131415161718 00"));

  // Measured alone: one byte, after the duration and before the run; absent when not.
  small.labels.measured_alone = 1;
  ASSERT_EQ(EncodeReportRequest(small, bytes), kReportRequestBytes);
  EXPECT_EQ(Bytes(bytes.begin() + 40, bytes.begin() + 40 + 44),
            FromHex("02 02 7231 03 02 6162 04 04 65746830 05 08 0102030405060708 06 04 00007530 08 01 01 "
                    "09 08 1112131415161718 00"));
  small.labels.measured_alone = 0;

  // Version 1 has no fields: the labels stay home.
  small.version = kWireVersion1;
  ASSERT_EQ(EncodeReportRequest(small, bytes), kReportRequestBytes);
  bytes.resize(kReportRequestBytes);
  EXPECT_EQ(DecodeReportRequest(bytes, back), WireError::kNone);
  EXPECT_EQ(back.labels.box_name.text(), "");
}

// Each known field within its bounds, and one byte either side of them.
TEST(WireLabels, LengthsOutsideTheBoundsAreMalformed) {
  auto request_with = [](const std::string& fields_hex) {
    Bytes bytes = FromHex(
        "4e50534b 02 02 0000 0102030405060708 00000001 00000001 0000000000000001 "
        "0000000000000002 " +
        fields_hex);
    bytes.resize(std::max(bytes.size(), kReportRequestBytes), 0);
    return bytes;
  };
  auto field = [](int tag, std::size_t length) {
    char head[8];
    std::snprintf(head, sizeof head, "%02x %02zx ", tag, length);
    return std::string(head) + std::string(2 * length, '4');
  };
  struct Case {
    int tag;
    std::size_t least, most;
  };
  const Case cases[] = {{2, 1, 64}, {3, 1, 32}, {4, 1, 32}, {5, 8, 8}, {6, 4, 4}, {8, 1, 1}, {7, 32, 32}};
  for (const Case& c : cases) {
    ReportRequest request;
    EXPECT_EQ(DecodeReportRequest(request_with(field(c.tag, c.least)), request), WireError::kNone) << c.tag;
    EXPECT_EQ(DecodeReportRequest(request_with(field(c.tag, c.most)), request), WireError::kNone) << c.tag;
    EXPECT_EQ(DecodeReportRequest(request_with(field(c.tag, c.least - 1)), request), WireError::kField)
        << c.tag;
    EXPECT_EQ(DecodeReportRequest(request_with(field(c.tag, c.most + 1)), request), WireError::kField)
        << c.tag;
  }
  ReportRequest request;
  ASSERT_EQ(DecodeReportRequest(request_with(field(2, 3) + field(6, 4)), request), WireError::kNone);
  EXPECT_EQ(request.labels.box_name.text(), "DDD");
  EXPECT_EQ(request.labels.send_duration_ms, 0x44444444u);

  // The signature covers what comes before it, so nothing may follow it,
  // not even a field this side does not know.
  EXPECT_EQ(DecodeReportRequest(request_with(field(7, 32) + field(2, 3)), request), WireError::kField);
  EXPECT_EQ(DecodeReportRequest(request_with(field(7, 32) + field(0x7f, 1)), request), WireError::kField);
  EXPECT_EQ(DecodeReportRequest(request_with(field(7, 32) + field(7, 32)), request), WireError::kField);
  ASSERT_EQ(DecodeReportRequest(request_with(field(0x7f, 1) + field(7, 32) + "00"), request),
            WireError::kNone);
  EXPECT_EQ(request.signature.offset, 43u) << "after the unknown field, which it covers";
  EXPECT_EQ(DecodeReportRequest(request_with(field(7, 32) + "00 01"), request), WireError::kReserved);

  // Labels longer than their bounds are never encoded: a label refuses them.
  LabelBytes<kBoxIdMaxBytes> id;
  EXPECT_TRUE(id.Set("kept"));
  EXPECT_FALSE(id.Set(std::string(kBoxIdMaxBytes + 1, 'x')));
  EXPECT_EQ(id.text(), "kept");
}

TEST(WireIpBytes, AddsTheUdpAndIpHeaders) {
  // UDP adds 8 bytes and the IP header 20 for IPv4 or 40 for IPv6: 1400 becomes 1428 or 1448, and
  // a request of 128 becomes 156.
  EXPECT_EQ(IpBytesOfDatagram(1400, false), 1428u);
  EXPECT_EQ(IpBytesOfDatagram(1400, true), 1448u);
  EXPECT_EQ(IpBytesOfDatagram(kReportRequestBytes, false), 156u);
}

}  // namespace

// The fill part's start on a final request with every label, and the
// probes' figures on a latency request, both signed: each within its size,
// each read back as written.
TEST(Wire, FillFromAndProbeFiguresRoundTrip) {
  ReportRequest final_request{.session_id = 5,
                              .request_number = 9,
                              .version = kWireVersion2,
                              .flags = kRequestFinal,
                              .cookie = 1,
                              .fill_from = 123456};
  final_request.labels.box_name.Set(std::string(kBoxNameMaxBytes, 'n'));
  final_request.labels.box_id.Set(std::string(kBoxIdMaxBytes, 'i'));
  final_request.labels.interface.Set(std::string(kInterfaceMaxBytes, 'f'));
  final_request.labels.committed_bitps = 1;
  final_request.labels.send_duration_ms = 1;
  final_request.labels.measured_alone = 1;
  final_request.labels.run_id = 1;
  final_request.signature.present = true;
  ReportRequest latency{
      .session_id = 5, .request_number = 8, .version = kWireVersion2, .flags = kRequestLatency, .cookie = 1};
  latency.probes = ProbeFigures{.told = true,
                                .idle_min_us = 1,
                                .idle_median_us = 2,
                                .loaded_median_us = 3,
                                .loaded_p95_us = kNoRoundTrip,
                                .jitter_us = 5,
                                .counted = true,
                                .sent = 6,
                                .lost_forward = 7,
                                .lost_back = 8};
  latency.signature.present = true;
  struct Case {
    const ReportRequest* request;
    std::size_t bytes;
  } cases[] = {{&final_request, 253}, {&latency, kReportRequestBytes}};
  for (const Case& c : cases) {
    std::uint8_t out[kMaxRequestBytes];
    std::size_t bytes = EncodeReportRequest(*c.request, out);
    EXPECT_EQ(bytes, c.bytes);
    ReportRequest back;
    ASSERT_EQ(DecodeReportRequest(std::span<const std::uint8_t>(out, bytes), back), WireError::kNone);
    EXPECT_EQ(back.fill_from, c.request->fill_from);
    EXPECT_EQ(back.probes.told, c.request->probes.told);
    EXPECT_EQ(back.probes.loaded_median_us, c.request->probes.loaded_median_us);
    EXPECT_EQ(back.probes.loaded_p95_us, c.request->probes.loaded_p95_us);
    EXPECT_EQ(back.probes.lost_back, c.request->probes.lost_back);
    EXPECT_TRUE(back.signature.present);
  }
}

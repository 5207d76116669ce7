#include "base/wire.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

constexpr std::uint8_t kMagic[4] = {'N', 'P', 'S', 'K'};
constexpr std::uint64_t kLastSequence = ~std::uint64_t{0};

// The bytes 01 02 give 1 * 256 + 2 = 258. Nothing here checks bounds, so callers see to it that at
// + width lies within the span and that width is at most 8.
std::uint64_t Get(std::span<const std::uint8_t> bytes, std::size_t at, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = value << 8 | bytes[at + i];
  return value;
}

std::uint64_t Get64(std::span<const std::uint8_t> bytes, std::size_t at) { return Get(bytes, at, 8); }

std::uint32_t Get32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(Get(bytes, at, 4));
}

// Fills from the last byte backwards, low byte first: 258 in width 2 puts 02 at at + 1, then 01 at
// at. Bits beyond the width are dropped.
void Put(std::span<std::uint8_t> bytes, std::size_t at, std::size_t width, std::uint64_t value) {
  for (std::size_t i = width; i-- > 0; value >>= 8) bytes[at + i] = static_cast<std::uint8_t>(value);
}

void Put64(std::span<std::uint8_t> bytes, std::size_t at, std::uint64_t value) { Put(bytes, at, 8, value); }
void Put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t value) { Put(bytes, at, 4, value); }

// Bytes 0 to 3 are the magic, 4 the version, 5 the kind, 6 and 7 reserved, 8 to 15 the session id;
// DecodeHeader reads the same places and refuses reserved bytes that are not zero.
void PutHeader(std::span<std::uint8_t> out, std::uint8_t version, MessageKind kind,
               std::uint64_t session_id) {
  std::copy(std::begin(kMagic), std::end(kMagic), out.begin());
  out[4] = version;
  out[5] = static_cast<std::uint8_t>(kind);
  Put(out, 6, 2, 0);
  Put64(out, 8, session_id);
}

bool AllZero(std::span<const std::uint8_t> bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// The header, and that it announces the kind expected.
WireError ExpectHeader(std::span<const std::uint8_t> datagram, MessageKind kind, Header& header) {
  WireError error = DecodeHeader(datagram, header);
  if (error != WireError::kNone) return error;
  if (header.kind != kind) return WireError::kKind;
  return WireError::kNone;
}

// The fixed part of each message after the header: where each member sits
// and how wide it is. One table for encoding and decoding alike.
template <typename Message>
struct FixedField {
  std::size_t at;
  std::uint32_t Message::*u32 = nullptr;  // one of the two
  std::uint64_t Message::*u64 = nullptr;
};

template <typename Message>
constexpr FixedField<Message> U32(std::size_t at, std::uint32_t Message::*member) {
  return {at, member, nullptr};
}
template <typename Message>
constexpr FixedField<Message> U64(std::size_t at, std::uint64_t Message::*member) {
  return {at, nullptr, member};
}

constexpr FixedField<DataMessage> kDataFixed[] = {U64(16, &DataMessage::sequence)};
// The flags word (20) is read and written apart: version 1 has zeros there.
constexpr FixedField<ReportRequest> kRequestFixed[] = {
    U32(16, &ReportRequest::request_number),
    U64(24, &ReportRequest::datagrams_sent),
    U64(32, &ReportRequest::ip_bytes_sent),
};
// The members sit back to back from 16, and the last ends at 88. An offset changed here moves a
// member for encoder and decoder together, so both ends of an exchange need the same table.
constexpr FixedField<Report> kReportFixed[] = {
    U32(16, &Report::request_number),
    U32(20, &Report::flags),
    U64(24, &Report::datagrams_received),
    U64(32, &Report::ip_bytes_received),
    U64(40, &Report::first_arrival_ns),
    U64(48, &Report::last_arrival_ns),
    U64(56, &Report::lost),
    U64(64, &Report::reordered),
    U64(72, &Report::duplicated),
    U64(80, &Report::sequence_end),
};

template <typename Message, std::size_t N>
void ReadFixed(std::span<const std::uint8_t> datagram, const FixedField<Message> (&table)[N],
               Message& message) {
  for (const FixedField<Message>& field : table) {
    if (field.u32 != nullptr) message.*field.u32 = Get32(datagram, field.at);
    if (field.u64 != nullptr) message.*field.u64 = Get64(datagram, field.at);
  }
}

template <typename Message, std::size_t N>
void WriteFixed(const FixedField<Message> (&table)[N], const Message& message, std::span<std::uint8_t> out) {
  for (const FixedField<Message>& field : table) {
    if (field.u32 != nullptr) Put32(out, field.at, message.*field.u32);
    if (field.u64 != nullptr) Put64(out, field.at, message.*field.u64);
  }
}

// The optional fields each message may carry in version 2: one table per
// message that both the encoders and the decoders follow. Each entry knows
// its tag, the bounds of its value's length, how to write the value from the
// message (returning its length, 0 when the message has none: a field is
// never empty) and how to take a value within the bounds into the message.
// Integers are written only when non-zero.
template <typename Message>
struct Field {
  FieldTag tag;
  std::size_t least;
  std::size_t most;
  std::size_t (*put)(const Message& message, std::span<std::uint8_t> value);
  // `at`: where the field's tag sits in the datagram.
  void (*take)(std::span<const std::uint8_t> value, std::size_t at, Message& message);
  bool last = false;  // nothing but the end may follow it
};

constexpr std::size_t kFieldHead = 2;  // tag and length
constexpr std::size_t kMaxFieldValue = 255;

// Where each member lives, for the messages that have it; one accessor
// serves both the const message an encoder reads and the one a decoder fills.
struct CookieOf {
  static auto& Of(auto& message) { return message.cookie; }
};
struct BoxNameOf {
  static auto& Of(auto& message) { return message.labels.box_name; }
};
struct BoxIdOf {
  static auto& Of(auto& message) { return message.labels.box_id; }
};
struct InterfaceOf {
  static auto& Of(auto& message) { return message.labels.interface; }
};
struct CommittedOf {
  static auto& Of(auto& message) { return message.labels.committed_bitps; }
};
struct DurationOf {
  static auto& Of(auto& message) { return message.labels.send_duration_ms; }
};
struct AloneOf {
  static auto& Of(auto& message) { return message.labels.measured_alone; }
};
struct RunIdOf {
  static auto& Of(auto& message) { return message.labels.run_id; }
};
struct FillFromOf {
  static auto& Of(auto& message) { return message.fill_from; }
};
struct RateFlagsOf {
  static auto& Of(auto& message) { return message.rates.flags; }
};
struct SustainedOf {
  static auto& Of(auto& message) { return message.rates.sustained_bitps; }
};
struct PeakOf {
  static auto& Of(auto& message) { return message.rates.peak_bitps; }
};
struct BoostBytesOf {
  static auto& Of(auto& message) { return message.rates.boost_bytes; }
};
struct BoostMsOf {
  static auto& Of(auto& message) { return message.rates.boost_ms; }
};
struct OwnLossOf {
  static auto& Of(auto& message) { return message.rates.own_loss_ppm; }
};

// PutInteger sends nothing for zero, so a receiver cannot tell a zero from an absent field.
template <typename Message, typename Member, std::size_t kWidth>
std::size_t PutInteger(const Message& message, std::span<std::uint8_t> value) {
  std::uint64_t number = Member::Of(message);
  if (number == 0) return 0;
  Put(value, 0, kWidth, number);
  return kWidth;
}

template <typename Message, typename Member, std::size_t kWidth>
void TakeInteger(std::span<const std::uint8_t> value, std::size_t, Message& message) {
  auto& member = Member::Of(message);
  member = static_cast<std::remove_reference_t<decltype(member)>>(Get(value, 0, kWidth));
}

template <typename Message, typename Member, std::size_t kWidth>
constexpr Field<Message> Integer(FieldTag tag) {
  return {tag, kWidth, kWidth, PutInteger<Message, Member, kWidth>, TakeInteger<Message, Member, kWidth>};
}

template <typename Message, typename Member>
std::size_t PutText(const Message& message, std::span<std::uint8_t> value) {
  std::string_view text = Member::Of(message).text();
  std::copy(text.begin(), text.end(), value.begin());
  return text.size();
}

template <typename Message, typename Member>
void TakeText(std::span<const std::uint8_t> value, std::size_t, Message& message) {
  Member::Of(message).Set(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

// The upper bound comes from the label type itself, so the table follows a change of kMaxBytes.
// The lower bound of 1 makes a decoder refuse an empty text, which the encoder never writes.
template <typename Message, typename Member>
constexpr Field<Message> Text(FieldTag tag) {
  using Label = std::remove_reference_t<decltype(Member::Of(std::declval<Message&>()))>;
  return {tag, 1, Label::kMaxBytes, PutText<Message, Member>, TakeText<Message, Member>};
}

std::size_t PutSignature(const ReportRequest& message, std::span<std::uint8_t> value) {
  if (!message.signature.present) return 0;
  std::copy(message.signature.mac.begin(), message.signature.mac.end(), value.begin());
  return kSignatureBytes;
}

// The copy fits because the table allows exactly kSignatureBytes. The offset counts from the start
// of the datagram, so it is also the number of bytes that stand before the signature field.
void TakeSignature(std::span<const std::uint8_t> value, std::size_t at, ReportRequest& message) {
  message.signature.present = true;
  std::copy(value.begin(), value.end(), message.signature.mac.begin());
  message.signature.offset = at;
}

// The probes' figures, each a field of fixed words, present as a whole.
constexpr std::uint32_t ProbeFigures::*kRoundTripWords[] = {
    &ProbeFigures::idle_min_us, &ProbeFigures::idle_median_us, &ProbeFigures::loaded_median_us,
    &ProbeFigures::loaded_p95_us, &ProbeFigures::jitter_us};
constexpr std::uint32_t ProbeFigures::*kProbeCountWords[] = {&ProbeFigures::sent, &ProbeFigures::lost_forward,
                                                             &ProbeFigures::lost_back};

template <auto& kWords, bool ProbeFigures::*kGiven>
std::size_t PutWords(const ReportRequest& message, std::span<std::uint8_t> value) {
  if (!(message.probes.*kGiven)) return 0;
  std::size_t at = 0;
  for (auto word : kWords) Put32(value, (at++) * 4, message.probes.*word);
  return at * 4;
}

template <auto& kWords, bool ProbeFigures::*kGiven>
void TakeWords(std::span<const std::uint8_t> value, std::size_t, ReportRequest& message) {
  std::size_t at = 0;
  for (auto word : kWords) message.probes.*word = Get32(value, (at++) * 4);
  message.probes.*kGiven = true;
}

template <auto& kWords, bool ProbeFigures::*kGiven>
constexpr Field<ReportRequest> Words(FieldTag tag) {
  constexpr std::size_t kBytes = std::size(kWords) * 4;
  return {tag, kBytes, kBytes, PutWords<kWords, kGiven>, TakeWords<kWords, kGiven>};
}

constexpr Field<DataMessage> kDataFields[] = {Integer<DataMessage, CookieOf, 8>(FieldTag::kCookie)};
// The signature comes last: it covers every field before it.
constexpr Field<ReportRequest> kRequestFields[] = {
    Integer<ReportRequest, CookieOf, 8>(FieldTag::kCookie),
    Text<ReportRequest, BoxNameOf>(FieldTag::kBoxName),
    Text<ReportRequest, BoxIdOf>(FieldTag::kBoxId),
    Text<ReportRequest, InterfaceOf>(FieldTag::kInterface),
    Integer<ReportRequest, CommittedOf, 8>(FieldTag::kCommittedBitps),
    Integer<ReportRequest, DurationOf, 4>(FieldTag::kSendDurationMs),
    Integer<ReportRequest, AloneOf, 1>(FieldTag::kMeasuredAlone),
    Integer<ReportRequest, RunIdOf, 8>(FieldTag::kRunId),
    Integer<ReportRequest, FillFromOf, 4>(FieldTag::kFillFrom),
    Words<kRoundTripWords, &ProbeFigures::told>(FieldTag::kRoundTrips),
    Words<kProbeCountWords, &ProbeFigures::counted>(FieldTag::kProbeCounts),
    {FieldTag::kSignature, kSignatureBytes, kSignatureBytes, PutSignature, TakeSignature, true},
};
static_assert(kRequestFields[std::size(kRequestFields) - 1].tag == FieldTag::kSignature);
static_assert(kRequestFixedBytes + 10 + (kFieldHead + kBoxNameMaxBytes) + (kFieldHead + kBoxIdMaxBytes) +
                      (kFieldHead + kInterfaceMaxBytes) + 10 + 6 + 3 + 10 + 6 +
                      (kFieldHead + kSignatureBytes) <=
                  kMaxRequestBytes,
              "a final request with every field fits");
static_assert(kRequestFixedBytes + 10 + 6 + 22 + 14 + (kFieldHead + kSignatureBytes) <= kReportRequestBytes,
              "a latency request with its fields fits in the least request");
constexpr Field<Report> kReportFields[] = {
    Integer<Report, CookieOf, 8>(FieldTag::kCookie),
    Integer<Report, RateFlagsOf, 1>(FieldTag::kRateFlags),
    Integer<Report, SustainedOf, 8>(FieldTag::kSustainedBitps),
    Integer<Report, PeakOf, 8>(FieldTag::kPeakBitps),
    Integer<Report, BoostBytesOf, 8>(FieldTag::kBoostBytes),
    Integer<Report, BoostMsOf, 4>(FieldTag::kBoostMs),
    Integer<Report, OwnLossOf, 4>(FieldTag::kOwnLossPpm),
};
static_assert(kReportBytes + 10 + 3 + 10 + 10 + 10 + 6 + 6 <= kFinalRequestBytes,
              "an answer with every field fits in a final request");

// What may follow the fields: only zeros in requests and reports, anything in data messages, where
// ReadFields does not look past the end tag.
enum class Padding { kZero, kAny };

template <typename Message, std::size_t N>
const Field<Message>* FindField(const Field<Message> (&table)[N], std::uint8_t tag) {
  for (const Field<Message>& field : table) {
    if (static_cast<std::uint8_t>(field.tag) == tag) return &field;
  }
  return nullptr;
}

// Reads the fields in `area`, which begins at byte `base` of the datagram,
// into `message`; unknown tags are skipped.
template <typename Message, std::size_t N>
WireError ReadFields(std::span<const std::uint8_t> area, std::size_t base, const Field<Message> (&table)[N],
                     Padding padding, Message& message) {
  std::size_t at = 0;
  bool ended = false;  // a field that must be last was read
  while (at < area.size()) {
    std::uint8_t tag = area[at];
    // Tested before the length, as the end tag has no length byte.
    if (tag == static_cast<std::uint8_t>(FieldTag::kEnd)) break;
    // Even an unknown tag is refused here, because this test comes before the lookup.
    if (ended) return WireError::kField;
    // The first half guards the read of area[at + 1] and keeps the second subtraction from
    // wrapping. With 5 bytes left and a stated length of 4, 5 - 2 = 3 is less than 4, and the
    // field is refused as cut off.
    if (area.size() - at < kFieldHead || area.size() - at - kFieldHead < area[at + 1])
      return WireError::kField;
    std::size_t length = area[at + 1];
    // An unknown tag is stepped over by its stated length, so a sender can add fields that this
    // decoder ignores.
    if (const Field<Message>* field = FindField(table, tag)) {
      if (length < field->least || length > field->most) return WireError::kField;
      field->take(area.subspan(at + kFieldHead, length), base + at, message);
      ended = field->last;
    }
    at += kFieldHead + length;
  }
  if (padding == Padding::kZero && at < area.size() && !AllZero(area.subspan(at)))
    return WireError::kReserved;
  return WireError::kNone;
}

// Bytes of the fields before the table's entry `until` (all of them when
// `until` is N).
template <typename Message, std::size_t N>
std::size_t FieldBytes(const Field<Message> (&table)[N], const Message& message, std::size_t until = N) {
  // Measures by writing into scratch space: the same put functions serve here and in WriteFields,
  // so the two agree about each length. A field without a value costs nothing, not even its head;
  // a non-zero cookie costs 2 + 8 = 10 bytes.
  std::array<std::uint8_t, kMaxFieldValue> value;
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < until; ++i) {
    std::size_t length = table[i].put(message, value);
    if (length != 0) bytes += kFieldHead + length;
  }
  return bytes;
}

// Writes the fields at the start of `out`, which FieldBytes says is room enough.
template <typename Message, std::size_t N>
void WriteFields(const Field<Message> (&table)[N], const Message& message, std::span<std::uint8_t> out) {
  std::size_t at = 0;
  for (const Field<Message>& field : table) {
    std::size_t length = field.put(message, out.subspan(at + kFieldHead));
    // An absent field leaves `at` where it is, so the next one takes its place and no gap arises.
    // The head is written after the value because the length is known only once put returns.
    if (length == 0) continue;
    out[at] = static_cast<std::uint8_t>(field.tag);
    out[at + 1] = static_cast<std::uint8_t>(length);
    at += kFieldHead + length;
  }
}

bool KnownVersion(std::uint8_t version) { return version == kWireVersion1 || version == kWireVersion2; }

std::size_t RequestBytes(const ReportRequest& message) {
  if (message.version == kWireVersion1) return kReportRequestBytes;
  // The fields may need more than kReportRequestBytes, and message.bytes can ask for more still
  // but not for less; what the fields leave over becomes zero padding. DecodeReportRequest stores
  // the datagram's size there, so a request decoded and encoded again does not shrink.
  std::size_t least = std::max(kReportRequestBytes, kRequestFixedBytes + FieldBytes(kRequestFields, message));
  return std::max(least, message.bytes);
}

}  // namespace

const char* WireErrorName(WireError error) {
  // There is no default, so a compiler that warns about switches can point to an enumerator left
  // out; "unknown" answers a value outside the enum.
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
    case WireError::kField:
      return "field";
  }
  return "unknown";
}

// The length test comes first because the others index into the datagram. The magic is next, so
// traffic of another protocol is reported as that and not as a wrong version. The header is filled
// only after every test has passed.
WireError DecodeHeader(std::span<const std::uint8_t> datagram, Header& header) {
  if (datagram.size() < kHeaderBytes) return WireError::kShort;
  if (!std::equal(std::begin(kMagic), std::end(kMagic), datagram.begin())) return WireError::kMagic;
  if (!KnownVersion(datagram[4])) return WireError::kVersion;
  std::uint8_t kind = datagram[5];
  if (kind < static_cast<std::uint8_t>(MessageKind::kData) ||
      kind > static_cast<std::uint8_t>(MessageKind::kReport)) {
    return WireError::kKind;
  }
  if (datagram[6] != 0 || datagram[7] != 0) return WireError::kReserved;
  std::uint64_t session_id = Get64(datagram, 8);
  if (session_id == 0) return WireError::kZeroSession;
  header.version = datagram[4];
  header.kind = static_cast<MessageKind>(kind);
  header.session_id = session_id;
  return WireError::kNone;
}

WireError DecodeData(std::span<const std::uint8_t> datagram, DataMessage& message) {
  Header header;
  WireError error = ExpectHeader(datagram, MessageKind::kData, header);
  if (error != WireError::kNone) return error;
  if (datagram.size() < kDataMinBytes) return WireError::kLength;
  DataMessage decoded{header.session_id, 0, header.version, 0};
  ReadFixed(datagram, kDataFixed, decoded);
  // With the largest value refused, an accepted sequence plus one cannot wrap to 0.
  if (decoded.sequence == kLastSequence) return WireError::kSequence;
  if (header.version == kWireVersion2) {
    std::span<const std::uint8_t> area = datagram.subspan(kDataMinBytes);
    // A data message may be larger than kMaxRequestBytes, but fields are looked for only within
    // that many bytes from its start; a field that runs over the bound gives kField.
    error = ReadFields(area.first(std::min(area.size(), kMaxRequestBytes - kDataMinBytes)), kDataMinBytes,
                       kDataFields, Padding::kAny, decoded);
    if (error != WireError::kNone) return error;
  }
  message = decoded;
  return WireError::kNone;
}

WireError DecodeReportRequest(std::span<const std::uint8_t> datagram, ReportRequest& message) {
  Header header;
  WireError error = ExpectHeader(datagram, MessageKind::kReportRequest, header);
  if (error != WireError::kNone) return error;
  ReportRequest decoded{.session_id = header.session_id, .version = header.version, .bytes = datagram.size()};
  if (header.version == kWireVersion1) {
    // The size is exact in version 1 and a range in version 2, where fields and padding vary it.
    // Either test must pass before the reads at fixed offsets below.
    if (datagram.size() != kReportRequestBytes) return WireError::kLength;
    // Zero in version 1, so that a later version could give these bytes a meaning.
    if (Get32(datagram, 20) != 0 || !AllZero(datagram.subspan(kRequestFixedBytes)))
      return WireError::kReserved;
  } else {
    if (datagram.size() < kReportRequestBytes || datagram.size() > kMaxRequestBytes)
      return WireError::kLength;
    decoded.flags = Get32(datagram, 20);
    error = ReadFields(datagram.subspan(kRequestFixedBytes), kRequestFixedBytes, kRequestFields,
                       Padding::kZero, decoded);
    if (error != WireError::kNone) return error;
  }
  ReadFixed(datagram, kRequestFixed, decoded);
  message = decoded;
  return WireError::kNone;
}

WireError DecodeReport(std::span<const std::uint8_t> datagram, Report& message) {
  Header header;
  WireError error = ExpectHeader(datagram, MessageKind::kReport, header);
  if (error != WireError::kNone) return error;
  Report decoded;
  if (header.version == kWireVersion1) {
    if (datagram.size() != kReportBytes) return WireError::kLength;
  } else {
    if (datagram.size() < kReportBytes || datagram.size() > kMaxRequestBytes) return WireError::kLength;
    error = ReadFields(datagram.subspan(kReportBytes), kReportBytes, kReportFields, Padding::kZero, decoded);
    if (error != WireError::kNone) return error;
  }
  decoded.version = header.version;
  decoded.session_id = header.session_id;
  ReadFixed(datagram, kReportFixed, decoded);
  message = decoded;
  return WireError::kNone;
}

std::size_t EncodeData(const DataMessage& message, std::span<std::uint8_t> out) {
  if (!KnownVersion(message.version)) return 0;
  bool fields = message.version == kWireVersion2;
  std::size_t bytes = kDataMinBytes + (fields ? FieldBytes(kDataFields, message) : 0);
  // The end tag too, when there is room: the padding after it may hold anything.
  if (out.size() < bytes) return 0;
  PutHeader(out, message.version, MessageKind::kData, message.session_id);
  WriteFixed(kDataFixed, message, out);
  if (!fields) return kDataMinBytes;
  WriteFields(kDataFields, message, out.subspan(kDataMinBytes));
  // Without the tag a receiver would read the padding as fields. When the fields end exactly with
  // the datagram none is needed, as ReadFields stops at the end of its area. The tag counts in the
  // returned size; the padding behind it does not.
  if (out.size() > bytes) out[bytes++] = static_cast<std::uint8_t>(FieldTag::kEnd);
  return bytes;
}

std::size_t EncodeReportRequest(const ReportRequest& message, std::span<std::uint8_t> out) {
  if (!KnownVersion(message.version)) return 0;
  std::size_t bytes = RequestBytes(message);
  if (bytes > kMaxRequestBytes || out.size() < bytes) return 0;
  PutHeader(out, message.version, MessageKind::kReportRequest, message.session_id);
  WriteFixed(kRequestFixed, message, out);
  // A version 1 decoder refuses anything but zero here, so flags set on such a message are not
  // sent.
  Put32(out, 20, message.version == kWireVersion1 ? 0 : message.flags);
  // Must come before WriteFields, whose output it would otherwise erase. It clears what the buffer
  // held: old bytes behind the fields would be read as more fields or refused as non-zero padding.
  std::fill(out.begin() + kRequestFixedBytes, out.begin() + static_cast<std::ptrdiff_t>(bytes),
            std::uint8_t{0});
  if (message.version == kWireVersion2) WriteFields(kRequestFields, message, out.subspan(kRequestFixedBytes));
  return bytes;
}

std::size_t EncodeReport(const Report& message, std::span<std::uint8_t> out) {
  if (!KnownVersion(message.version)) return 0;
  bool fields = message.version == kWireVersion2;
  std::size_t bytes = kReportBytes + (fields ? FieldBytes(kReportFields, message) : 0);
  if (out.size() < bytes) return 0;
  PutHeader(out, message.version, MessageKind::kReport, message.session_id);
  WriteFixed(kReportFixed, message, out);
  if (fields) WriteFields(kReportFields, message, out.subspan(kReportBytes));
  return bytes;
}

// Where WriteFields puts the signature's tag, counted without the signature itself, so it can be
// asked before there is one. The other optional fields shift it, so they must be final by then.
// The version is not looked at, though only version 2 messages carry fields.
std::size_t RequestSignatureOffset(const ReportRequest& message) {
  return kRequestFixedBytes + FieldBytes(kRequestFields, message, std::size(kRequestFields) - 1);
}

// The size at the IP layer, without options, extension headers or link framing: 100 payload bytes
// count as 100 + 8 + 20 = 128 over IPv4 and 100 + 8 + 40 = 148 over IPv6.
std::uint64_t IpBytesOfDatagram(std::size_t udp_payload_bytes, bool ipv6) {
  constexpr std::uint64_t kUdpHeader = 8;
  return udp_payload_bytes + kUdpHeader + (ipv6 ? 40 : 20);
}

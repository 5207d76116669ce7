#include "datagram.h"

#include <algorithm>

namespace {

void Malformed(DropCounts& drops, WireError error) { ++drops.malformed[static_cast<std::size_t>(error)]; }

void CountData(SessionTable& table, Gate& gate, const Datagram& datagram, DropCounts& drops,
               std::uint64_t now_ns) {
  DataMessage data;
  WireError error = DecodeData(datagram.head, data);
  if (error != WireError::kNone) return Malformed(drops, error);
  CookieCheck check{gate.cookies, data.version == kWireVersion2 ? data.cookie : 0};
  if (!AddData(table, data, IpBytesOfDatagram(datagram.bytes, datagram.ipv6), datagram.peer, now_ns, check)) {
    ++drops.table_full;
  }
}

// Answers about sessions not vouched for cost their source a token, and the
// thread one of its own; those about vouched ones a token of the thread's
// vouched ceiling, which only in-run answers wait for.
bool MayAnswer(Gate& gate, const Answer& answer, const UdpAddress& peer, std::uint64_t now_ns) {
  if (answer.vouched) return TakeToken(gate.vouched_answers, kThreadVouchedAnswers, now_ns) || !answer.in_run;
  if (gate.sources != nullptr && !TakeSourceToken(*gate.sources, peer, now_ns)) return false;
  return TakeToken(gate.answers, kThreadAnswers, now_ns);
}

// Checked only for a session's first final request, the one its row keeps,
// so that a flood of made-up signatures costs no more than other junk.
bool IsSigned(const Gate& gate, const Datagram& datagram, const ReportRequest& request) {
  const RequestSignature& signature = request.signature;
  if (gate.fleet_key == nullptr || !signature.present || signature.offset > datagram.head.size())
    return false;
  return Verify(*gate.fleet_key, datagram.head.first(signature.offset), signature.mac);
}

std::size_t AnswerRequest(SessionTable& table, Gate& gate, const Datagram& datagram, DropCounts& drops,
                          std::uint64_t now_ns, std::span<std::uint8_t> out) {
  // Only the head was read: a longer datagram is the wrong length for a
  // request even when its head would pass.
  ReportRequest request;
  WireError error = datagram.bytes != datagram.head.size() ? WireError::kLength
                                                           : DecodeReportRequest(datagram.head, request);
  if (error != WireError::kNone) {
    Malformed(drops, error);
    return 0;
  }
  if (!datagram.to_unicast) {
    ++drops.unanswerable;
    return 0;
  }
  // A latency request's signature is checked only when its cookie is good:
  // a flood of made-up ones costs no more than other junk.
  CookieCheck check{gate.cookies, request.cookie};
  bool probes_signed = (request.flags & kRequestLatency) != 0 && Vouches(check, request.session_id) &&
                       IsSigned(gate, datagram, request);
  Answer answer = AnswerRequest(table, request, datagram.peer, now_ns, check, probes_signed);
  // The row is kept whether or not the answer goes out: a lost answer is
  // asked again, and the repeat writes nothing.
  if (answer.final_row && gate.finished) {
    answer.final_row->story.authenticated = IsSigned(gate, datagram, request);
    gate.finished(std::move(*answer.final_row));
  }
  if (answer.withheld == Withheld::kUnknownVersion1) {
    ++drops.unknown_version1;
    return 0;
  }
  if (answer.withheld == Withheld::kSessionLimit) {
    ++drops.session_limited;
    return 0;
  }
  if (!MayAnswer(gate, answer, datagram.peer, now_ns)) {
    ++drops.source_limited;
    return 0;
  }
  if (answer.report.version == kWireVersion2 && gate.cookies != nullptr) {
    answer.report.cookie = CookieOf(*gate.cookies, request.session_id);
  }
  static_assert(kReportBytes <= kReportRequestBytes, "an answer must never outweigh its request");
  std::span<std::uint8_t> room = out.first(std::min(out.size(), datagram.bytes));
  std::size_t bytes = EncodeReport(answer.report, room);
  if (bytes != 0) return bytes;
  // A request without room for the rates (an older tester's) gets the
  // answer it always got.
  answer.report.rates = {};
  return EncodeReport(answer.report, room);
}

}  // namespace

void AddDrops(DropCounts& into, const DropCounts& from) {
  for (std::size_t i = 0; i < kWireErrorCount; ++i) into.malformed[i] += from.malformed[i];
  into.table_full += from.table_full;
  into.unanswerable += from.unanswerable;
  into.answers_failed += from.answers_failed;
  into.unknown_version1 += from.unknown_version1;
  into.session_limited += from.session_limited;
  into.source_limited += from.source_limited;
}

std::size_t HandleDatagram(SessionTable& table, Gate& gate, const Datagram& datagram, std::uint64_t now_ns,
                           DropCounts& drops, std::span<std::uint8_t> answer) {
  Header header;
  WireError error = DecodeHeader(datagram.head, header);
  if (error != WireError::kNone) {
    Malformed(drops, error);
    return 0;
  }
  switch (header.kind) {
    case MessageKind::kData:
      CountData(table, gate, datagram, drops, now_ns);
      return 0;
    case MessageKind::kReportRequest:
      return AnswerRequest(table, gate, datagram, drops, now_ns, answer);
    case MessageKind::kReport:  // nothing the sink takes
      break;
  }
  Malformed(drops, WireError::kKind);
  return 0;
}

#include "datagram.h"

namespace {

void Malformed(DropCounts& drops, WireError error) { ++drops.Malformed[static_cast<std::size_t>(error)]; }

}  // namespace

void AddDrops(DropCounts& into, const DropCounts& from) {
  for (std::size_t i = 0; i < kWireErrorCount; ++i) into.Malformed[i] += from.Malformed[i];
  into.table_full += from.table_full;
  into.unanswerable += from.unanswerable;
  into.answers_failed += from.answers_failed;
}

std::size_t HandleDatagram(SessionTable& table, const Datagram& datagram, std::uint64_t now_ns,
                           DropCounts& drops, std::span<std::uint8_t> answer) {
  Header header;
  WireError error = DecodeHeader(datagram.head, header);
  if (error != WireError::kNone) {
    Malformed(drops, error);
    return 0;
  }
  if (header.kind == MessageKind::kData) {
    DataMessage data;
    error = DecodeData(datagram.head, data);
    if (error != WireError::kNone) {
      Malformed(drops, error);
    } else if (!AddData(table, data, IpBytesOfDatagram(datagram.bytes, datagram.ipv6), datagram.peer,
                        now_ns)) {
      ++drops.table_full;
    }
    return 0;
  }
  if (header.kind != MessageKind::kReportRequest) {  // a report: nothing the sink takes
    Malformed(drops, WireError::kKind);
    return 0;
  }
  // Only the head was read: a longer datagram is the wrong length for a
  // request even when its head would pass.
  ReportRequest request;
  error = datagram.bytes != datagram.head.size() ? WireError::kLength
                                                 : DecodeReportRequest(datagram.head, request);
  if (error != WireError::kNone) {
    Malformed(drops, error);
    return 0;
  }
  if (!datagram.to_unicast) {
    ++drops.unanswerable;
    return 0;
  }
  Report report = AnswerRequest(table, request, datagram.peer, now_ns);
  static_assert(kReportBytes <= kReportRequestBytes, "an answer must never outweigh its request");
  return EncodeReport(report, answer);
}

#include "datagram.h"

namespace {

void Malformed(DropCounts& drops, WireError error) { ++drops.Malformed[static_cast<std::size_t>(error)]; }

}  // namespace

void AddDrops(DropCounts& into, const DropCounts& from) {
  for (std::size_t i = 0; i < kWireErrorCount; ++i) into.Malformed[i] += from.Malformed[i];
  into.TableFull += from.TableFull;
  into.Unanswerable += from.Unanswerable;
  into.AnswersFailed += from.AnswersFailed;
}

std::size_t HandleDatagram(SessionTable& table, const Datagram& datagram, std::uint64_t now_ns,
                           DropCounts& drops, std::span<std::uint8_t> answer) {
  Header header;
  WireError error = DecodeHeader(datagram.Head, header);
  if (error != WireError::kNone) {
    Malformed(drops, error);
    return 0;
  }
  if (header.Kind == MessageKind::kData) {
    DataMessage data;
    error = DecodeData(datagram.Head, data);
    if (error != WireError::kNone) {
      Malformed(drops, error);
    } else if (!AddData(table, data, IpBytesOfDatagram(datagram.Bytes, datagram.Ipv6), datagram.Peer,
                        now_ns)) {
      ++drops.TableFull;
    }
    return 0;
  }
  if (header.Kind != MessageKind::kReportRequest) {  // a report: nothing the sink takes
    Malformed(drops, WireError::kKind);
    return 0;
  }
  // Only the head was read: a longer datagram is the wrong length for a
  // request even when its head would pass.
  ReportRequest request;
  error = datagram.Bytes != datagram.Head.size() ? WireError::kLength
                                                 : DecodeReportRequest(datagram.Head, request);
  if (error != WireError::kNone) {
    Malformed(drops, error);
    return 0;
  }
  if (!datagram.ToUnicast) {
    ++drops.Unanswerable;
    return 0;
  }
  Report report = AnswerRequest(table, request, datagram.Peer, now_ns);
  static_assert(kReportBytes <= kReportRequestBytes, "an answer must never outweigh its request");
  return EncodeReport(report, answer);
}

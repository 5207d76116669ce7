// Feeds a stream of datagrams, arbitrary or well-formed, into the sink's
// datagram handling over a small session table, and checks every answer
// and every session against the counting rules. As long as each of a
// session's datagrams arrives within the window behind its highest
// sequence number, a plain set of the numbers says exactly what the counts
// must be.
//
// Input: a list of steps, each an opcode byte and its operands.
//   op % 8 = 0..2  raw datagram: u16 size, that many bytes, a flags byte
//                  (bit 0: IPv6, bit 1: not to a unicast address); the flags
//                  of the other datagrams are the op's top bits
//   op % 8 = 3..4  data: session 1..8, u16 sequence (bit 3 of op: a byte and a
//                  multiple of half the window), u16 size, a variant byte
//   op % 8 = 5     report request: session 1..8, request number byte, u16 sent,
//                  a variant byte
//                  (variant bit 0: version 2; bit 1: the session's right cookie,
//                  bit 2: a wrong one; bit 3: the final flag; bit 4: the link's
//                  labels, a name and an id of the next byte's length, at most
//                  their bounds; bit 5: a signature; bit 6: a run id; bit 7:
//                  padded with room for the final answer's rates)
//   op % 8 = 6     the clock moves on by u16 ns
//   op % 8 = 7     idle sessions are finished
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/wire.h"
#include "fuzz_input.h"
#include "receive/cookie.h"
#include "receive/datagram.h"
#include "receive/session_table.h"

namespace {

constexpr std::size_t kMaxSessions = 4;
constexpr std::uint64_t kIdleNs = 20000;

using fuzz::Check;
using fuzz::Input;

// What a session's counts must be, while it can be known exactly.
struct Model {
  std::set<std::uint64_t> seen;
  std::uint64_t total = 0;
  std::uint64_t reordered = 0;
  std::uint64_t end = 0;
  bool exact = true;
};

void CheckCounts(const SessionCounts& counts, const Model* model) {
  Check(counts.datagrams <= counts.sequence_end);
  // A session starts with a datagram counted, or registered by a request
  // before any arrived.
  Check(counts.datagrams >= 1 || counts.sequence_end == 0);
  Check(counts.first_arrival_ns <= counts.last_arrival_ns);
  Check(counts.ip_bytes >= counts.datagrams * IpBytesOfDatagram(kDataMinBytes, false));
  // Datagrams sent before the session was counted from (its start found the
  // room full) are not its losses; those of them that arrived are counted.
  Check(counts.early <= counts.datagrams);
  const std::uint64_t not_counted = counts.counted_from - std::min(counts.early, counts.counted_from);
  Check(Lost(counts) + counts.datagrams + not_counted >= counts.sequence_end);
  if (model == nullptr || !model->exact) return;
  Check(counts.datagrams == model->seen.size());
  Check(counts.duplicated == model->total - model->seen.size());
  Check(counts.reordered == model->reordered);
  Check(counts.sequence_end == model->end);
}

void CheckFinished(const std::vector<FinishedSession>& finished, std::map<std::uint64_t, Model>& models) {
  for (const FinishedSession& session : finished) {
    auto it = models.find(session.id);
    CheckCounts(session.counts, it == models.end() ? nullptr : &it->second);
    models.erase(session.id);
  }
}

bool SameData(const DataMessage& a, const DataMessage& b) {
  return a.session_id == b.session_id && a.sequence == b.sequence && a.version == b.version &&
         a.cookie == b.cookie;
}

bool SameRequest(const ReportRequest& a, const ReportRequest& b) {
  return a.session_id == b.session_id && a.request_number == b.request_number &&
         a.datagrams_sent == b.datagrams_sent && a.ip_bytes_sent == b.ip_bytes_sent &&
         a.version == b.version && a.flags == b.flags && a.cookie == b.cookie && a.bytes == b.bytes &&
         a.labels.box_name.text() == b.labels.box_name.text() &&
         a.labels.box_id.text() == b.labels.box_id.text() &&
         a.labels.interface.text() == b.labels.interface.text() &&
         a.labels.committed_bitps == b.labels.committed_bitps &&
         a.labels.send_duration_ms == b.labels.send_duration_ms && a.labels.run_id == b.labels.run_id &&
         a.signature.present == b.signature.present && a.signature.mac == b.signature.mac;
}

bool SameReport(const Report& a, const Report& b) {
  return a.session_id == b.session_id && a.request_number == b.request_number && a.flags == b.flags &&
         a.datagrams_received == b.datagrams_received && a.ip_bytes_received == b.ip_bytes_received &&
         a.first_arrival_ns == b.first_arrival_ns && a.last_arrival_ns == b.last_arrival_ns &&
         a.lost == b.lost && a.reordered == b.reordered && a.duplicated == b.duplicated &&
         a.sequence_end == b.sequence_end && a.version == b.version && a.cookie == b.cookie &&
         a.rates.flags == b.rates.flags && a.rates.sustained_bitps == b.rates.sustained_bitps &&
         a.rates.peak_bitps == b.rates.peak_bitps && a.rates.boost_bytes == b.rates.boost_bytes &&
         a.rates.boost_ms == b.rates.boost_ms && a.rates.own_loss_ppm == b.rates.own_loss_ppm;
}

// A vouched session's sub-intervals hold every datagram it counted, and
// only those.
void CheckSeries(const FinishedSession& session) {
  if (!session.has_series) return;
  std::uint64_t bytes = 0;
  std::uint64_t datagrams = 0;
  for (std::size_t k = 0; k < kArrivalBuckets; ++k) {
    bytes += session.series.buckets[k].ip_bytes;
    datagrams += session.series.buckets[k].datagrams;
  }
  Check(bytes == session.counts.ip_bytes && datagrams == session.counts.datagrams);
}

// A valid message decodes to fields that encode to a message that decodes
// to the same fields; in version 1, which has no fields to skip, to the
// same bytes.
void CheckRoundTrip(std::span<const std::uint8_t> bytes) {
  std::uint8_t out[kMaxRequestBytes];
  DataMessage data;
  if (DecodeData(bytes, data) == WireError::kNone) {
    std::size_t size = EncodeData(data, out);
    DataMessage again;
    Check(size >= kDataMinBytes && DecodeData(std::span(out, size), again) == WireError::kNone &&
          SameData(data, again));
    if (data.version == kWireVersion1)
      Check(size == kDataMinBytes && std::equal(out, out + size, bytes.begin()));
  }
  ReportRequest request;
  if (DecodeReportRequest(bytes, request) == WireError::kNone) {
    std::size_t size = EncodeReportRequest(request, out);
    ReportRequest again;
    Check(size == bytes.size() && DecodeReportRequest(std::span(out, size), again) == WireError::kNone &&
          SameRequest(request, again));
    if (request.version == kWireVersion1) Check(std::equal(bytes.begin(), bytes.end(), out));
  }
  Report report;
  if (DecodeReport(bytes, report) == WireError::kNone) {
    std::size_t size = EncodeReport(report, out);
    Report again;
    Check(size <= bytes.size() && DecodeReport(std::span(out, size), again) == WireError::kNone &&
          SameReport(report, again));
    if (report.version == kWireVersion1)
      Check(size == bytes.size() && std::equal(bytes.begin(), bytes.end(), out));
  }
}

CookieMaker& Cookies() {
  static CookieMaker maker = [] {
    CookieMaker m;
    Check(OpenCookieMaker(m, CookieKey{{9, 8, 7}}));
    return m;
  }();
  return maker;
}

// The cookie a variant byte asks for.
std::uint64_t CookieFor(std::uint64_t variant, std::uint64_t session) {
  if ((variant & 2) != 0) return CookieOf(Cookies(), session);
  if ((variant & 4) != 0) return CookieOf(Cookies(), session) ^ 0x5a;
  return 0;
}

std::vector<std::uint8_t> NextDatagram(Input& in, std::uint8_t op) {
  std::vector<std::uint8_t> bytes;
  switch (op % 8) {
    case 3:
    case 4: {
      std::uint64_t session = 1 + in.Take(1) % 8;
      // With bit 3 a number a few half-windows on from a small one, so that
      // numbers one window apart, which share a bit of the window, come often.
      std::uint64_t sequence = in.Take(2);
      if ((op & 8) != 0) sequence = sequence % 4 * (kSequenceWindow / 2) + (sequence >> 8);
      bytes.resize(std::max<std::size_t>(kDataMinBytes + 11, in.Take(2) % 1501));
      std::uint64_t variant = in.Take(1);
      std::uint8_t version = (variant & 1) != 0 ? kWireVersion2 : kWireVersion1;
      EncodeData(DataMessage{.session_id = session,
                             .sequence = sequence,
                             .version = version,
                             .cookie = CookieFor(variant, session)},
                 bytes);
      return bytes;
    }
    case 5: {
      std::uint64_t session = 1 + in.Take(1) % 8;
      auto number = static_cast<std::uint32_t>(in.Take(1));
      std::uint64_t sent = in.Take(2);
      std::uint64_t variant = in.Take(1);
      std::uint8_t version = (variant & 1) != 0 ? kWireVersion2 : kWireVersion1;
      std::uint32_t flags = (variant & 8) != 0 ? kRequestFinal : 0;
      ReportRequest request{.session_id = session,
                            .request_number = number,
                            .datagrams_sent = sent,
                            .ip_bytes_sent = sent * 1428,
                            .version = version,
                            .flags = flags,
                            .cookie = CookieFor(variant, session)};
      if ((variant & 16) != 0) {
        std::size_t length = in.Take(1);
        request.labels.box_name.Set(std::string(std::min(length, kBoxNameMaxBytes), 'n'));
        request.labels.box_id.Set(std::string(std::min(length, kBoxIdMaxBytes), 'i'));
        request.labels.interface.Set("wan0");
        request.labels.committed_bitps = 100'000'000;
        request.labels.send_duration_ms = 30'000;
      }
      if ((variant & 64) != 0) request.labels.run_id = 0x0123456789abcdef ^ session;
      if ((variant & 128) != 0) request.bytes = kFinalRequestBytes;
      request.signature.present = (variant & 32) != 0;
      bytes.resize(kMaxRequestBytes);
      bytes.resize(EncodeReportRequest(request, bytes));
      return bytes;
    }
    default:
      return in.Bytes(in.Take(2) % 1501);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in{data, size};
  SessionTable table(kMaxSessions, kIdleNs, 0x1234);
  // Shared by every input, as it is by a sink's threads: its 16384 sources
  // would cost more to set up than an input takes to run.
  static SourceLimits sources(0x4321);
  Gate gate{.cookies = &Cookies(), .sources = &sources};
  std::map<std::uint64_t, Model> models;
  DropCounts drops;
  std::uint64_t now = 1;
  while (!in.Empty()) {
    auto op = static_cast<std::uint8_t>(in.Take(1));
    if (op % 8 == 6) {
      now += in.Take(2);
      continue;
    }
    if (op % 8 == 7) {
      CheckFinished(ExpireIdle(table, now), models);
      continue;
    }
    std::vector<std::uint8_t> whole = NextDatagram(in, op);
    std::uint64_t flags = (op % 8 <= 2) ? in.Take(1) : op >> 4;
    Datagram datagram;
    datagram.bytes = whole.size();
    datagram.head = std::span<const std::uint8_t>(whole.data(), std::min(whole.size(), kHeadBytes));
    datagram.ipv6 = (flags & 1) != 0;
    datagram.to_unicast = (flags & 2) == 0;
    datagram.peer = *ParseUdpAddress(datagram.ipv6 ? "[2001:db8::1]:4000" : "192.0.2.1:4000", kListenRules);
    CheckRoundTrip(whole);

    std::uint64_t table_full_before = drops.table_full;
    std::uint8_t answer[kMaxRequestBytes] = {};
    DropCounts before = drops;
    std::size_t answered = HandleDatagram(table, gate, datagram, now, drops, answer);
    Check(table.plain.load() <= kMaxSessions && table.vouched.load() <= kMaxSessions);
    Check(table.count.load() == table.plain.load() + table.vouched.load());

    ReportRequest request;
    bool is_request = DecodeReportRequest(whole, request) == WireError::kNone;
    bool withheld = drops.unknown_version1 + drops.session_limited + drops.source_limited >
                    before.unknown_version1 + before.session_limited + before.source_limited;
    Check(answered == 0 || (is_request && datagram.to_unicast));
    Check(answered > 0 || !is_request || !datagram.to_unicast || withheld);
    Check(answered <= datagram.bytes);  // never amplifies
    if (answered > 0) {
      Report report;
      Check(DecodeReport(std::span<const std::uint8_t>(answer, answered), report) == WireError::kNone);
      Check(report.session_id == request.session_id && report.request_number == request.request_number);
      Check(report.version == request.version);
      Check(report.version == kWireVersion1 || report.cookie == CookieOf(Cookies(), request.session_id));
      Check((report.flags & kReportSessionKnown) != 0 || report.version == kWireVersion2);
      FinishedSession session;
      bool known = LookUp(table, request.session_id, session);
      Check(known == ((report.flags & kReportSessionKnown) != 0));
      // Rates only on a final answer, about a session vouched for.
      Check(report.rates.flags == 0 || (known && session.has_series && (request.flags & kRequestFinal) != 0));
      Check((report.rates.flags & kRatesTold) == 0 || (report.rates.flags & kRatesCounted) != 0);
      if (known) CheckSeries(session);
      Check(report.datagrams_received <= report.sequence_end);
      if (known) {
        auto it = models.find(request.session_id);
        CheckCounts(session.counts, it == models.end() ? nullptr : &it->second);
        Check(report.datagrams_received == session.counts.datagrams && report.lost == Lost(session.counts));
      } else {
        Check(report.datagrams_received == 0 && report.lost == 0 && report.sequence_end == 0);
      }
    }

    DataMessage message;
    if (DecodeData(datagram.head, message) == WireError::kNone && drops.table_full == table_full_before) {
      Model& model = models[message.session_id];
      ++model.total;
      // Only a number below the window when it arrives is counted by a rule
      // of thumb rather than by what the window saw.
      if (message.sequence + kSequenceWindow < model.end) model.exact = false;
      if (model.seen.insert(message.sequence).second && message.sequence < model.end) ++model.reordered;
      model.end = std::max(model.end, message.sequence + 1);
      FinishedSession session;
      Check(LookUp(table, message.session_id, session));
      CheckCounts(session.counts, &model);
      CheckSeries(session);
    }
  }
  CheckFinished(TakeAll(table), models);
  Check(table.count.load() == 0);
  return 0;
}

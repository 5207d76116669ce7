#include "receive/session_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "session_row.h"

namespace {

constexpr std::uint64_t kIdle = 30 * kNanosPerSecond;
constexpr std::uint64_t kBytes = 1428;

UdpAddress Peer(const char* text) { return *ParseUdpAddress(text, kListenRules); }

struct TableTest : ::testing::Test {
  void Make(std::size_t max_sessions) { table = std::make_unique<SessionTable>(max_sessions, kIdle, 0x5eed); }
  bool Data(std::uint64_t id, std::uint64_t sequence, std::uint64_t now,
            const char* peer = "192.0.2.1:4000") {
    return AddData(*table, DataMessage{.session_id = id, .sequence = sequence}, kBytes, Peer(peer), now);
  }
  std::vector<std::uint64_t> Ids(const std::vector<FinishedSession>& sessions) {
    std::vector<std::uint64_t> ids;
    for (const FinishedSession& s : sessions) ids.push_back(s.id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  std::unique_ptr<SessionTable> table;
};

// A tester measuring its link alone says so in its labels; the flag stays
// with the session until its row is made, and a later request without
// labels does not take it away.
TEST_F(TableTest, MeasuredAloneReachesTheFinishedSession) {
  Make(16);
  for (std::uint64_t id : {7u, 8u}) {
    for (std::uint64_t s = 0; s < 3; ++s) ASSERT_TRUE(Data(id, s, 1));
    ReportRequest labelled{
        .session_id = id, .request_number = 1, .datagrams_sent = 3, .version = kWireVersion2};
    labelled.labels.interface.Set("ppp3");
    labelled.labels.measured_alone = id == 7 ? 1 : 0;
    AnswerRequest(*table, labelled, Peer("192.0.2.1:4000"), 2);
    ReportRequest final_request{.session_id = id,
                                .request_number = 2,
                                .datagrams_sent = 3,
                                .version = kWireVersion2,
                                .flags = kRequestFinal};
    Answer answer = AnswerRequest(*table, final_request, Peer("192.0.2.1:4000"), 3);
    ASSERT_TRUE(answer.final_row.has_value()) << id;
    EXPECT_EQ(MeasuredAlone(*answer.final_row), id == 7) << id;
  }
}

// NAT may change the peer's address and port mid-run; the id alone says
// which session a datagram belongs to.
TEST_F(TableTest, APeerThatRebindsStaysOneSession) {
  Make(16);
  for (std::uint64_t s = 0; s < 5; ++s) ASSERT_TRUE(Data(7, s, 1, "192.0.2.1:4000"));
  for (std::uint64_t s = 5; s < 10; ++s) ASSERT_TRUE(Data(7, s, 2, "198.51.100.9:6123"));
  Report report =
      AnswerRequest(
          *table,
          ReportRequest{
              .session_id = 7, .request_number = 1, .datagrams_sent = 10, .ip_bytes_sent = 10 * kBytes},
          Peer("[2001:db8::5]:7000"), 3)
          .report;
  EXPECT_EQ(report.datagrams_received, 10u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.duplicated, 0u);
  EXPECT_EQ(table->count.load(), 1u);
  std::vector<FinishedSession> all = TakeAll(*table);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(FormatUdpAddress(all[0].peer), "[2001:db8::5]:7000");  // the latest heard from
}

TEST_F(TableTest, AFullTableRefusesNewSessionsButKeepsCountingItsOwn) {
  Make(2);
  ASSERT_TRUE(Data(1, 0, 0));
  ASSERT_TRUE(Data(2, 0, 0));
  EXPECT_FALSE(Data(3, 0, kIdle / 2));
  EXPECT_TRUE(Data(1, 1, kIdle / 2));
  FinishedSession refused;
  EXPECT_FALSE(LookUp(*table, 3, refused));
  FinishedSession one;
  ASSERT_TRUE(LookUp(*table, 1, one));
  EXPECT_EQ(one.counts.datagrams, 2u);
  EXPECT_EQ(table->count.load(), 2u);

  // Once a session has expired there is room again.
  EXPECT_EQ(Ids(ExpireIdle(*table, kIdle)), (std::vector<std::uint64_t>{2}));
  EXPECT_TRUE(Data(3, 0, kIdle));
  EXPECT_FALSE(Data(4, 0, kIdle));
  EXPECT_EQ(table->count.load(), 2u);
}

TEST_F(TableTest, SessionsFinishAfterTheIdleTimeAndRequestsKeepThemAlive) {
  Make(16);
  ASSERT_TRUE(Data(1, 0, 1000));
  ASSERT_TRUE(Data(2, 0, 1000));
  ASSERT_EQ(
      AnswerRequest(
          *table,
          ReportRequest{.session_id = 2, .request_number = 1, .datagrams_sent = 1, .ip_bytes_sent = kBytes},
          Peer("192.0.2.1:4000"), 1000 + kIdle / 2)
          .withheld,
      Withheld::kNo);

  EXPECT_TRUE(ExpireIdle(*table, 1000 + kIdle - 1).empty());
  std::vector<FinishedSession> first = ExpireIdle(*table, 1000 + kIdle);
  EXPECT_EQ(Ids(first), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(first[0].counts.datagrams, 1u);
  EXPECT_EQ(Ids(ExpireIdle(*table, 1000 + kIdle / 2 + kIdle)), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(table->count.load(), 0u);

  // A clock reading older than the session's last activity finishes nothing.
  ASSERT_TRUE(Data(3, 0, 5 * kIdle));
  EXPECT_TRUE(ExpireIdle(*table, 5 * kIdle - 1).empty());
}

// A version-1 tester takes any answer for the truth, so it gets none for a
// session the sink is not counting; a version-2 one gets zeros without the
// known flag. Neither request starts a session.
TEST_F(TableTest, ARequestForAnUnknownSessionStartsNothing) {
  Make(16);
  Answer v1 = AnswerRequest(
      *table,
      ReportRequest{
          .session_id = 99, .request_number = 4, .datagrams_sent = 1000, .ip_bytes_sent = 1000 * kBytes},
      Peer("192.0.2.1:4000"), 5);
  EXPECT_EQ(v1.withheld, Withheld::kUnknownVersion1);
  ReportRequest request{
      .session_id = 99, .request_number = 5, .datagrams_sent = 1000, .version = kWireVersion2};
  Answer v2 = AnswerRequest(*table, request, Peer("192.0.2.1:4000"), 5);
  ASSERT_EQ(v2.withheld, Withheld::kNo);
  EXPECT_EQ(v2.report.session_id, 99u);
  EXPECT_EQ(v2.report.request_number, 5u);
  EXPECT_EQ(v2.report.version, kWireVersion2);
  EXPECT_EQ(v2.report.flags, 0u);
  EXPECT_EQ(v2.report.datagrams_received, 0u);
  EXPECT_EQ(v2.report.lost, 0u);
  EXPECT_EQ(table->count.load(), 0u);
  EXPECT_TRUE(TakeAll(*table).empty());
}

// The admission rules, as a flood meets them: made-up sessions fill only
// the plain room, and a sender that shows the sink's cookie always finds
// room among the vouched.
struct AdmissionTest : TableTest {
  AdmissionTest() {
    EXPECT_TRUE(OpenCookieMaker(maker, CookieKey{{1, 2, 3}}));
    Make(2);
  }
  CookieCheck Showing(std::uint64_t cookie) { return CookieCheck{&maker, cookie}; }
  CookieCheck Right(std::uint64_t id) { return Showing(CookieOf(maker, id)); }
  bool VouchedData(std::uint64_t id, std::uint64_t sequence, const CookieCheck& check) {
    return AddData(
        *table,
        DataMessage{
            .session_id = id, .sequence = sequence, .version = kWireVersion2, .cookie = check.presented},
        kBytes, Peer("192.0.2.1:4000"), 1, check);
  }
  Answer Request(std::uint64_t id, const CookieCheck& check, std::uint32_t flags = 0) {
    ReportRequest request{.session_id = id, .request_number = 1, .version = kWireVersion2, .flags = flags};
    return AnswerRequest(*table, request, Peer("192.0.2.1:4000"), 1, check);
  }
  CookieMaker maker;
};

TEST_F(AdmissionTest, AFullPlainRoomLeavesTheVouchedRoomOpen) {
  ASSERT_TRUE(Data(1, 0, 1));
  ASSERT_TRUE(Data(2, 0, 1));
  EXPECT_FALSE(Data(3, 0, 1));
  EXPECT_FALSE(VouchedData(4, 0, Showing(CookieOf(maker, 4) ^ 1))) << "a wrong cookie vouches for nothing";
  EXPECT_FALSE(VouchedData(4, 0, Right(5))) << "another session's cookie vouches for nothing";
  EXPECT_TRUE(VouchedData(4, 0, Right(4)));
  EXPECT_TRUE(VouchedData(5, 0, Right(5)));
  EXPECT_FALSE(VouchedData(6, 0, Right(6))) << "the vouched room is bounded too";
  EXPECT_EQ(table->refused.load(), 4u);  // 3, 4 twice (plain, since unvouched), 6
  EXPECT_EQ(table->plain.load(), 2u);
  EXPECT_EQ(table->vouched.load(), 2u);
  EXPECT_EQ(table->count.load(), 4u);
  // Without its cookie, the refused session's final request says why.
  EXPECT_EQ(Request(6, Right(6), kRequestFinal).report.flags, kReportSessionRefused);
  EXPECT_EQ(Request(6, {}, kRequestFinal).report.flags, 0u) << "no cookie: nothing known of it";
}

TEST_F(AdmissionTest, APlainSessionThatShowsTheCookieMovesOverAndFreesItsPlace) {
  ASSERT_TRUE(Data(1, 0, 1));
  ASSERT_TRUE(Data(2, 0, 1));
  ASSERT_TRUE(VouchedData(1, 1, Right(1)));
  EXPECT_EQ(table->plain.load(), 1u);
  EXPECT_EQ(table->vouched.load(), 1u);
  EXPECT_TRUE(Data(3, 0, 1)) << "the place it left is free";
  Answer answer = Request(1, {});
  EXPECT_TRUE(answer.vouched);
  EXPECT_EQ(answer.report.datagrams_received, 2u) << "counted on across the move";
}

// A tester registers with its cookie before its data is known to arrive:
// a link that delivers nothing then reads as a true 0, not as unknown. The
// final request never registers, or a session refused earlier would come
// back as a made-up 0.
TEST_F(AdmissionTest, ARequestWithTheCookieRegistersUnlessItIsTheFinalOne) {
  EXPECT_EQ(Request(7, Right(7), kRequestFinal).report.flags, 0u);
  EXPECT_EQ(table->count.load(), 0u);
  EXPECT_EQ(Request(7, Showing(12345)).report.flags, 0u);
  EXPECT_EQ(table->count.load(), 0u);
  Answer registered = Request(7, Right(7));
  EXPECT_EQ(registered.report.flags, kReportSessionKnown);
  EXPECT_TRUE(registered.vouched);
  EXPECT_EQ(registered.report.datagrams_received, 0u);
  Answer final_answer = Request(7, {}, kRequestFinal);
  EXPECT_EQ(final_answer.report.flags, kReportSessionKnown);
  std::vector<FinishedSession> all = TakeAll(*table);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_TRUE(all[0].exchanged);
}

// A tester's first datagrams go out before its cookie comes back. While a
// flood holds the plain room full they find no room, and the session is
// counted from its first datagram with the cookie, or from the request that
// showed it: what was sent before is not the link's loss. With room there,
// a start that did not arrive is loss as ever.
TEST_F(AdmissionTest, AStartThatFoundThePlainRoomFullIsNotLost) {
  struct Case {
    const char* name;
    bool plain_full;
    bool registers;            // the request with the cookie comes before its data
    std::uint64_t early_late;  // datagrams of the uncounted start that arrive after all
    std::uint64_t lost;        // of 1000 sent, the first 30 before the cookie
  };
  for (Case c : {Case{"plain room full, data first", true, false, 0, 0},
                 Case{"plain room full, registered first", true, true, 0, 0},
                 Case{"plain room full, two of the start late", true, false, 2, 0},
                 Case{"room in the plain room: the start was lost on the way", false, false, 0, 30}}) {
    SCOPED_TRACE(c.name);
    Make(2);
    if (c.plain_full) {
      ASSERT_TRUE(Data(1, 0, 1));
      ASSERT_TRUE(Data(2, 0, 1));
    }
    const std::uint64_t id = 9;
    if (c.registers) {
      ReportRequest registration{
          .session_id = id, .request_number = 2, .datagrams_sent = 30, .version = kWireVersion2};
      ASSERT_EQ(AnswerRequest(*table, registration, Peer("192.0.2.1:4000"), 1, Right(id)).report.flags,
                kReportSessionKnown);
    }
    for (std::uint64_t sequence = 30; sequence < 1000; ++sequence)
      ASSERT_TRUE(VouchedData(id, sequence, Right(id)));
    for (std::uint64_t sequence = 0; sequence < c.early_late; ++sequence) ASSERT_TRUE(Data(id, sequence, 2));
    ReportRequest final_request{.session_id = id,
                                .request_number = 3,
                                .datagrams_sent = 1000,
                                .version = kWireVersion2,
                                .flags = kRequestFinal};
    Answer answer = AnswerRequest(*table, final_request, Peer("192.0.2.1:4000"), 3, Right(id));
    EXPECT_EQ(answer.report.datagrams_received, 970 + c.early_late);
    EXPECT_EQ(answer.report.lost, c.lost);
    ASSERT_TRUE(answer.final_row);
    RecordRow row = RowOf(*answer.final_row, RowEnding::kFinal, "sink", ReadRowClock());
    EXPECT_EQ(row.lost, c.lost);
    // A start missed with room to spare may be another sink's (a NAT
    // rebinding); one this sink's cookie vouched for in a full room is not.
    EXPECT_EQ(row.partial, !c.plain_full);
  }
}

// Every vouched session is counted per sub-interval, from a place it gives
// back when it leaves; a plain one is not, until it moves over, and then
// keeps what arrived before.
TEST_F(AdmissionTest, VouchedSessionsHaveASeriesOfTheirOwn) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(Data(1, 0, 1));
    ASSERT_TRUE(Data(1, 1, 1));
    ASSERT_TRUE(VouchedData(2, 0, Right(2)));
    ASSERT_TRUE(VouchedData(3, 0, Right(3)));
    FinishedSession plain;
    ASSERT_TRUE(LookUp(*table, 1, plain));
    EXPECT_FALSE(plain.has_series);
    ASSERT_TRUE(VouchedData(1, 2, Right(1))) << "moves over once the vouched room has space";
    ASSERT_EQ(table->vouched.load(), 2u);
    std::vector<FinishedSession> all = TakeAll(*table);
    ASSERT_EQ(all.size(), 3u);
    for (const FinishedSession& session : all) {
      SCOPED_TRACE(session.id);
      std::uint64_t counted = 0;
      for (const ArrivalSeries::Bucket& bucket : session.series.buckets) counted += bucket.ip_bytes;
      if (session.id == 1) {
        EXPECT_FALSE(session.has_series) << "the vouched room was full";
        continue;
      }
      EXPECT_TRUE(session.has_series);
      EXPECT_EQ(counted, kBytes) << "places given back start empty";
    }
  }
  EXPECT_LE(table->series.unused, 2u) << "places are used again";
}

// A vouched session's in-run requests are answered from a bucket of their
// own: a flood of them is bounded, and its final requests (8 within two
// seconds) are all answered after it.
TEST_F(AdmissionTest, InRunRequestsNeverUseUpTheFinalOnes) {
  ASSERT_EQ(Request(7, Right(7)).report.flags, kReportSessionKnown);
  struct Step {
    std::uint64_t at_ns;
    int in_run_answered;  // of 1000 asked at that moment
  };
  std::uint32_t number = 2;
  for (Step step : {Step{2, static_cast<int>(kInRunAnswers.burst)},
                    Step{2 + kNanosPerSecond, static_cast<int>(kInRunAnswers.per_second)}}) {
    SCOPED_TRACE(step.at_ns);
    int answered = 0;
    for (int i = 0; i < 1000; ++i) {
      ReportRequest request{.session_id = 7, .request_number = number++, .version = kWireVersion2};
      Answer answer = AnswerRequest(*table, request, Peer("192.0.2.1:4000"), step.at_ns);
      if (answer.withheld == Withheld::kNo) {
        EXPECT_TRUE(answer.in_run);
        ++answered;
      }
    }
    EXPECT_EQ(answered, step.in_run_answered);
  }
  for (int i = 0; i < 8; ++i) {
    ReportRequest final_request{
        .session_id = 7, .request_number = number++, .version = kWireVersion2, .flags = kRequestFinal};
    Answer answer = AnswerRequest(*table, final_request, Peer("192.0.2.1:4000"),
                                  2 + kNanosPerSecond + static_cast<std::uint64_t>(i) * kNanosPerSecond / 4);
    EXPECT_EQ(answer.withheld, Withheld::kNo) << "final request " << i;
    EXPECT_FALSE(answer.in_run);
  }
}

// The link's own loss is what was lost in the later half of the run, as
// told by the first in-run request to arrive in it: an overdrive at first
// (half of the first half lost) is not the link's, a link that loses every
// fiftieth datagram throughout is.
TEST_F(AdmissionTest, TheOwnLossIsTheLaterHalfs) {
  struct Case {
    const char* name;
    int early_every;  // of the first 1000 datagrams, every this many arrives
    int later_lost_every;
    double own_loss;
  };
  const Case cases[] = {
      {"overdrive at first only", 2, 0, 0.0},
      {"random loss throughout", 1, 50, 0.02},
  };
  std::uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ReportRequest registration{.session_id = id, .request_number = 1, .version = kWireVersion2};
    registration.labels.send_duration_ms = 2000;
    ASSERT_EQ(AnswerRequest(*table, registration, Peer("192.0.2.1:4000"), 1, Right(id)).report.flags,
              kReportSessionKnown);
    auto data = [&](std::uint64_t sequence, std::uint64_t at) {
      AddData(*table, DataMessage{.session_id = id, .sequence = sequence, .version = kWireVersion2}, kBytes,
              Peer("192.0.2.1:4000"), at, {});
    };
    std::uint32_t number = 2;
    auto in_run = [&](std::uint64_t sent, std::uint64_t at, std::uint32_t flags = 0) {
      ReportRequest request{.session_id = id,
                            .request_number = number++,
                            .datagrams_sent = sent,
                            .version = kWireVersion2,
                            .flags = flags};
      request.labels.send_duration_ms = 2000;
      return AnswerRequest(*table, request, Peer("192.0.2.1:4000"), at);
    };
    constexpr std::uint64_t kMs = 1'000'000;
    for (std::uint64_t s = 0; s < 1000; ++s) {
      if (s % c.early_every == 0 && (c.later_lost_every == 0 || s % c.later_lost_every != 7))
        data(s, 2 + s * kMs);
      if (s % 100 == 99) in_run(s + 1, 2 + s * kMs);
    }
    for (std::uint64_t s = 1000; s < 2000; ++s) {
      if (c.later_lost_every == 0 || s % c.later_lost_every != 7) data(s, 2 + s * kMs);
      if (s % 100 == 99) in_run(s + 1, 2 + s * kMs);
    }
    Answer last = in_run(2000, 2 + 2001 * kMs, kRequestFinal);
    ASSERT_TRUE(last.final_row);
    std::optional<double> own = OwnLossOf(*last.final_row);
    ASSERT_TRUE(own);
    EXPECT_NEAR(*own, c.own_loss, 0.001);
    double far_end = static_cast<double>(Lost(last.final_row->counts)) / 2000;
    if (c.early_every > 1) {
      EXPECT_NEAR(far_end, 0.25, 0.001) << "the raw loss stays";
    }
    TakeAll(*table);
  }
}

TEST_F(AdmissionTest, ASessionGetsABurstOfAnswersThenAFewASecond) {
  ASSERT_TRUE(Data(1, 0, 1));
  ReportRequest request{1, 1, 1, kBytes};
  int answered = 0;
  for (int i = 0; i < 100; ++i) {
    answered += AnswerRequest(*table, request, Peer("192.0.2.1:4000"), 1).withheld == Withheld::kNo;
  }
  EXPECT_EQ(answered, static_cast<int>(kSessionAnswers.burst));
  EXPECT_EQ(AnswerRequest(*table, request, Peer("192.0.2.1:4000"), 1).withheld, Withheld::kSessionLimit);
  std::uint64_t later = 1 + kNanosPerSecond;
  answered = 0;
  for (int i = 0; i < 100; ++i) {
    answered += AnswerRequest(*table, request, Peer("192.0.2.1:4000"), later).withheld == Withheld::kNo;
  }
  EXPECT_EQ(answered, static_cast<int>(kSessionAnswers.per_second));
}

TEST_F(TableTest, TakeAllEmptiesTheTable) {
  Make(16);
  for (std::uint64_t id = 1; id <= 5; ++id) ASSERT_TRUE(Data(id, 0, 1));
  EXPECT_EQ(Ids(TakeAll(*table)), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(table->count.load(), 0u);
  EXPECT_TRUE(TakeAll(*table).empty());
}

// Thousands of sessions share 64 shards, so slots collide and runs form;
// finishing every other one must leave each survivor findable, counted on,
// and the freed room usable.
TEST_F(TableTest, ManySessionsComeAndGoWithoutLosingAny) {
  constexpr std::uint64_t kSessions = 6000;
  Make(kSessions);
  for (std::uint64_t id = 1; id <= kSessions; ++id) ASSERT_TRUE(Data(id, 0, id % 2 == 0 ? 0 : kIdle));
  EXPECT_FALSE(Data(kSessions + 1, 0, kIdle));
  EXPECT_EQ(ExpireIdle(*table, kIdle).size(), kSessions / 2);
  for (std::uint64_t id = 1; id <= kSessions; ++id) {
    FinishedSession found;
    ASSERT_EQ(LookUp(*table, id, found), id % 2 == 1) << id;
    if (id % 2 == 1) {
      ASSERT_TRUE(Data(id, 1, kIdle));
      ASSERT_TRUE(LookUp(*table, id, found));
      EXPECT_EQ(found.counts.datagrams, 2u) << id;
    }
  }
  for (std::uint64_t id = kSessions + 1; id <= kSessions + kSessions / 2; ++id) {
    ASSERT_TRUE(Data(id, 0, kIdle)) << id;
  }
  EXPECT_FALSE(Data(2 * kSessions, 0, kIdle));
  EXPECT_EQ(TakeAll(*table).size(), kSessions);
}

// Several receiving threads share the sessions: every datagram is counted
// exactly once whichever thread gets it.
TEST_F(TableTest, ThreadsSharingSessionsCountEachDatagramOnce) {
  constexpr int kThreads = 4;
  constexpr std::uint64_t kSessions = 32;
  constexpr std::uint64_t kPerSession = 2000;
  Make(kSessions);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint64_t s = static_cast<std::uint64_t>(t); s < kPerSession; s += kThreads) {
        for (std::uint64_t id = 1; id <= kSessions; ++id) Data(id, s, s);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::vector<FinishedSession> all = TakeAll(*table);
  ASSERT_EQ(all.size(), kSessions);
  for (const FinishedSession& s : all) {
    EXPECT_EQ(s.counts.datagrams, kPerSession) << s.id;
    EXPECT_EQ(s.counts.duplicated, 0u) << s.id;
    EXPECT_EQ(s.counts.sequence_end, kPerSession) << s.id;
    EXPECT_EQ(s.counts.ip_bytes, kPerSession * kBytes) << s.id;
  }
}

}  // namespace

// A fill part at the end (the commitment whatever arrives: 70% lost here)
// is left out of the link's own loss and of the run the rates are read
// over, once the final request names where it began and an in-run request
// came at its start; without the name, it counts as before.
TEST_F(AdmissionTest, TheFillPartIsLeftOutOfTheOwnFigures) {
  struct Case {
    const char* name;
    std::uint32_t fill_from;
    double own_loss;
    std::uint64_t window_end_ms;
  };
  const Case cases[] = {
      {"fill part named", 1600, 0.0, 1599},
      {"not named: an older tester", 0, 0.7 * 400 / 900, 2000},  // from the in-run request at 1100
  };
  std::uint64_t id = 300;
  constexpr std::uint64_t kMs = 1'000'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    ReportRequest registration{.session_id = id, .request_number = 1, .version = kWireVersion2};
    registration.labels.send_duration_ms = 2000;
    ASSERT_EQ(AnswerRequest(*table, registration, Peer("192.0.2.1:4000"), 1, Right(id)).report.flags,
              kReportSessionKnown);
    std::uint32_t number = 2;
    auto request = [&](std::uint64_t sent, std::uint64_t at, std::uint32_t flags, std::uint32_t fill_from) {
      ReportRequest r{.session_id = id,
                      .request_number = number++,
                      .datagrams_sent = sent,
                      .version = kWireVersion2,
                      .flags = flags,
                      .fill_from = fill_from};
      return AnswerRequest(*table, r, Peer("192.0.2.1:4000"), at);
    };
    for (std::uint64_t s = 0; s < 2000; ++s) {
      bool in_fill = s >= 1600;
      if (!in_fill || s % 10 < 3)
        AddData(*table, DataMessage{.session_id = id, .sequence = s, .version = kWireVersion2}, kBytes,
                Peer("192.0.2.1:4000"), 2 + s * kMs, {});
      // In-run requests every 100 datagrams up to the fill part's start, none in it.
      if (s % 100 == 99 && s < 1600) request(s + 1, 2 + s * kMs, 0, 0);
    }
    // The latency request, then the final one.
    ReportRequest latency{.session_id = id,
                          .request_number = number++,
                          .datagrams_sent = 2000,
                          .version = kWireVersion2,
                          .flags = kRequestLatency};
    latency.probes = ProbeFigures{.told = true,
                                  .idle_min_us = 50,
                                  .idle_median_us = 60,
                                  .loaded_median_us = 55000,
                                  .loaded_p95_us = 56000,
                                  .jitter_us = 300,
                                  .counted = true,
                                  .sent = 100,
                                  .lost_forward = 2,
                                  .lost_back = 1};
    Answer latency_answer = AnswerRequest(*table, latency, Peer("192.0.2.1:4000"), 2 + 2001 * kMs, {}, true);
    EXPECT_EQ(latency_answer.withheld, Withheld::kNo);
    EXPECT_FALSE(latency_answer.in_run);
    Answer last = request(2000, 2 + 2002 * kMs, kRequestFinal, c.fill_from);
    ASSERT_TRUE(last.final_row);
    std::optional<double> own = OwnLossOf(*last.final_row);
    ASSERT_TRUE(own);
    EXPECT_NEAR(*own, c.own_loss, 0.002);
    RunWindow window = RunWindowOf(*last.final_row);
    EXPECT_NEAR(static_cast<double>(window.end_ns - window.first_ns) / kMs, c.window_end_ms, 1.5);
    EXPECT_EQ(last.final_row->probes.loaded_median_us, 55000u);
    EXPECT_TRUE(last.final_row->probes_signed);
    EXPECT_EQ(last.final_row->probes.lost_back, 1u);
    TakeAll(*table);
  }
}

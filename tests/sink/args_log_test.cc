#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/udp_address.h"
#include "sink_args.h"
#include "sink_log.h"

namespace {

// Port 0 is accepted as given, and leading zeros in a port are dropped: 007 comes back as 7. Only
// a text without any port gets 9.
TEST(ListenAddress, ParsesIpv4AndBracketedIpv6WithPort9WhenAbsent) {
  const std::pair<const char*, const char*> good[] = {
      {"0.0.0.0:9", "0.0.0.0:9"},
      {"127.0.0.1", "127.0.0.1:9"},
      {"127.0.0.1:5009", "127.0.0.1:5009"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.1.2.3:65535", "10.1.2.3:65535"},
      {"[::]:9", "[::]:9"},
      {"[::1]", "[::1]:9"},
      {"[::1]:5009", "[::1]:5009"},
      {"[2001:db8::7]:007", "[2001:db8::7]:7"},
  };
  for (const auto& [text, formatted] : good) {
    std::optional<UdpAddress> address = ParseUdpAddress(text, kListenRules);
    ASSERT_TRUE(address.has_value()) << text;
    EXPECT_EQ(FormatUdpAddress(*address), formatted) << text;
  }
  // A colon promises a port, so an empty one is refused instead of falling back to 9. Ports are
  // plain digits up to 65535, without sign or trailing characters. Brackets are required around
  // IPv6 and refused around IPv4, and host names are not resolved.
  const char* bad[] = {"",
                       ":9",
                       "127.0.0.1:",
                       "127.0.0.1:65536",
                       "127.0.0.1:-1",
                       "127.0.0.1:+9",
                       "127.0.0.1:9x",
                       "localhost:9",
                       "::1",
                       "[::1",
                       "[::1]9",
                       "[::1]:",
                       "[127.0.0.1]:9",
                       "[]:9",
                       "1.2.3:9",
                       "1.2.3.4.5",
                       "[::1]:9:9",
                       " 127.0.0.1"};
  for (const char* text : bad) EXPECT_FALSE(ParseUdpAddress(text, kListenRules).has_value()) << text;
}

// The default_listen flag lets a caller tell these two built-in addresses from the same ones typed
// by the user.
TEST(SinkArgs, DefaultsToBothWildcardsOnPort9) {
  Result<SinkArgs> result = ParseSinkArgs({});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->listen.size(), 2u);
  EXPECT_EQ(FormatUdpAddress(result->listen[0]), "0.0.0.0:9");
  EXPECT_EQ(FormatUdpAddress(result->listen[1]), "[::]:9");
  EXPECT_TRUE(result->default_listen);
  EXPECT_EQ(result->idle_seconds, 30u);
}

// Repeating an option means two different things here: each --listen adds an address in order,
// while a later --idle replaces the earlier one, so 5 then 7 leaves 7. Giving any address also
// drops both wildcards, which is why the list holds two entries and not four.
TEST(SinkArgs, TakesRepeatedListenAndIdleInBothSpellings) {
  Result<SinkArgs> result =
      ParseSinkArgs({"--listen", "127.0.0.1:5009", "--listen=[::1]", "--idle=5", "--idle", "7"});
  ASSERT_TRUE(result) << result.error();
  ASSERT_EQ(result->listen.size(), 2u);
  EXPECT_EQ(FormatUdpAddress(result->listen[0]), "127.0.0.1:5009");
  EXPECT_EQ(FormatUdpAddress(result->listen[1]), "[::1]:9");
  EXPECT_FALSE(result->default_listen);
  EXPECT_EQ(result->idle_seconds, 7u);
}

// --require-key stands alone: the --keep-days=7 after it must still be read as an option, not
// taken as its value.
TEST(SinkArgs, TakesTheRecordsOptions) {
  Result<SinkArgs> result =
      ParseSinkArgs({"--db=/srv/r.sqlite", "--sink-id", "sink-a.1", "--fleet-key", "/k", "--require-key",
                     "--keep-days=7", "--keep-hourly-days", "30", "--max-db-mib", "64"});
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->db, "/srv/r.sqlite");
  EXPECT_EQ(result->sink_id, "sink-a.1");
  EXPECT_EQ(result->fleet_key, "/k");
  EXPECT_TRUE(result->require_key);
  EXPECT_EQ(result->keep_days, 7u);
  EXPECT_EQ(result->keep_hourly_days, 30u);
  EXPECT_EQ(result->max_db_mib, 64u);
  // An empty command line shows the values of options left out; changing a default in the parser
  // has to be matched here.
  Result<SinkArgs> defaults = ParseSinkArgs({});
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->db, "");
  EXPECT_FALSE(defaults->require_key);
  EXPECT_EQ(defaults->keep_days, 35u);
  EXPECT_EQ(defaults->keep_hourly_days, 400u);
  EXPECT_EQ(defaults->max_db_mib, 1024u);
}

TEST(SinkArgs, TakesTheWebServersOptions) {
  Result<SinkArgs> result =
      ParseSinkArgs({"--http", "[::1]:8443", "--http-tls-cert=/c.pem", "--http-tls-key", "/k.pem",
                     "--http-users", "/users", "--silent-after", "2", "--retire-after=3", "--incident-links",
                     "5", "--metrics-links", "20", "--metrics-boxes", "30"});
  ASSERT_TRUE(result) << result.error();
  ASSERT_TRUE(result->http);
  EXPECT_EQ(FormatUdpAddress(*result->http), "[::1]:8443");
  EXPECT_EQ(result->http_tls_cert, "/c.pem");
  EXPECT_EQ(result->http_tls_key, "/k.pem");
  EXPECT_EQ(result->http_users, "/users");
  EXPECT_EQ(result->silent_after_hours, 2u);
  EXPECT_EQ(result->retire_after_days, 3u);
  EXPECT_EQ(result->incident_links, 5u);
  EXPECT_EQ(result->metrics_links, 20u);
  EXPECT_EQ(result->metrics_boxes, 30u);
  Result<SinkArgs> defaults = ParseSinkArgs({});
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->http);
  EXPECT_EQ(defaults->silent_after_hours, 26u);
  EXPECT_EQ(defaults->retire_after_days, 14u);
  EXPECT_EQ(defaults->incident_links, 3u);
  EXPECT_EQ(defaults->metrics_links, 10000u);
  EXPECT_EQ(defaults->metrics_boxes, 10000u);
}

TEST(SinkArgs, HttpListensOnLoopbackUnlessAnAddressIsGivenAndNeedsAPort) {
  const std::pair<std::string, std::string> good[] = {
      {"8080", "127.0.0.1:8080"},   {":8080", "127.0.0.1:8080"}, {"0", "127.0.0.1:0"},
      {"0.0.0.0:80", "0.0.0.0:80"}, {"[::]:8080", "[::]:8080"},  {"192.0.2.1:65535", "192.0.2.1:65535"},
  };
  for (const auto& [text, want] : good) {
    std::optional<UdpAddress> address = ParseHttpAddress(text);
    ASSERT_TRUE(address) << text;
    EXPECT_EQ(FormatUdpAddress(*address), want) << text;
  }
  for (const char* bad :
       {"", ":", "127.0.0.1", "[::1]", "::1:80", "host:80", "65536", "1.2.3.4:x", "[::1:80"}) {
    EXPECT_FALSE(ParseHttpAddress(bad)) << bad;
  }
}

TEST(SinkArgs, RejectsWhatItDoesNotKnowSayingWhat) {
  // Each entry pairs an argument list with a fragment its error must contain. A missing value says
  // "needs", an empty or out-of-range one says "bad", and the rest are options that conflict or
  // depend on each other. The two ages use different units: 48 hours equals 2 days, so that pair
  // shows that retiring must come strictly later than falling silent.
  const std::pair<std::vector<std::string>, const char*> bad[] = {
      {{"--listen"}, "--listen needs"},
      {{"--listen", "nowhere"}, "nowhere"},
      {{"--listen="}, "bad --listen"},
      {{"--idle", "0"}, "bad --idle"},
      {{"--idle", "86401"}, "bad --idle"},
      {{"--idle", "1.5"}, "bad --idle"},
      {{"--idle"}, "--idle needs"},
      {{"--port", "9"}, "unknown argument '--port'"},
      {{"extra"}, "unknown argument 'extra'"},
      {{"--listenx=1.2.3.4"}, "unknown argument"},
      {{"--db"}, "--db needs"},
      {{"--db="}, "bad --db"},
      {{"--sink-id", "a b"}, "bad --sink-id"},
      {{"--sink-id", std::string(65, 'x')}, "bad --sink-id"},
      {{"--keep-days", "0"}, "bad --keep-days"},
      {{"--max-db-mib", "-1"}, "bad --max-db-mib"},
      {{"--db", "off", "--require-key"}, "--require-key needs a record"},
      {{"--http"}, "--http needs"},
      {{"--http", "127.0.0.1"}, "bad --http"},
      {{"--http", "80", "--db", "off"}, "needs one"},
      {{"--http-users", "/u"}, "need --http"},
      {{"--http", "80", "--http-users", "/u"}, "--http-users needs TLS"},
      {{"--http", "80", "--http-tls-cert", "/c"}, "go together"},
      {{"--http", "80", "--silent-after", "0"}, "bad --silent-after"},
      {{"--http", "80", "--silent-after", "48", "--retire-after", "2"}, "longer than --silent-after"},
      {{"--metrics-links", "x"}, "bad --metrics-links"},
  };
  for (const auto& [args, words] : bad) {
    Result<SinkArgs> result = ParseSinkArgs(args);
    ASSERT_FALSE(result) << args[0];
    EXPECT_NE(result.error().find(words), std::string::npos) << args[0] << ": " << result.error();
  }
  EXPECT_TRUE(ParseSinkArgs({"--help"})->help);
}

// The rate is 1428000 bytes times 8, or 11424000 bits, over 0.11424 s, which gives 100 Mbit/s.
// Lost is 1010 sent minus 1000 received, so 10; the sequence end of 1005 would have given 5, so
// the sender's count takes precedence. The id is padded to 16 hex digits.
TEST(SinkLog, FinishedLineCarriesTheCountsAndTheRateOverTheArrivalWindow) {
  FinishedSession session;
  session.id = 0x00ab00cd00ef0012;
  session.peer = *ParseUdpAddress("192.0.2.7:40000", kListenRules);
  session.counts.datagrams = 1000;
  session.counts.ip_bytes = 1428000;
  session.counts.first_arrival_ns = 5 * kNanosPerSecond;
  session.counts.last_arrival_ns = 5 * kNanosPerSecond + 114240000;  // 0.11424 s
  session.counts.sequence_end = 1005;
  session.counts.datagrams_sent = 1010;
  session.counts.reordered = 3;
  session.counts.duplicated = 2;
  EXPECT_EQ(FormatFinished(session),
            "finished session=00ab00cd00ef0012 peer=192.0.2.7:40000 bytes=1428000 datagrams=1000 "
            "lost=10 reordered=3 duplicated=2 rate=100.00Mbit/s");

  // With first and last arrival equal the window is zero and there is nothing to divide by, so a
  // dash replaces the rate.
  session.counts.datagrams = 1;
  session.counts.last_arrival_ns = session.counts.first_arrival_ns;
  EXPECT_NE(FormatFinished(session).find(" rate=-"), std::string::npos);
}

TEST(SinkLog, SessionsWithoutAReportExchangeAreSummedUpWithTheirSources) {
  // Counts keep their defaults, so the checks below compare only the start of each line, up to the
  // space after the peer.
  auto session = [](std::uint64_t id, const char* peer, bool exchanged) {
    FinishedSession finished;
    finished.id = id;
    finished.peer = *ParseUdpAddress(peer, kListenRules);
    finished.exchanged = exchanged;
    return finished;
  };
  const std::vector<FinishedSession> sessions = {
      session(1, "192.0.2.7:40000", true),
      session(2, "192.0.2.7:40001", false),
      session(3, "192.0.2.7:40002", false),  // another port of the same source
      session(4, "198.51.100.1:9", false),
      session(5, "[2001:db8::1]:9", false),
      session(6, "[2001:db8::1]:10", false),
      session(7, "[2001:db8::2]:9", true),  // a tester's: its own line, not a source
  };
  std::vector<std::string> lines = FinishedLines(sessions);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("finished session=0000000000000001 peer=192.0.2.7:40000 ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("finished session=0000000000000007 peer=[2001:db8::2]:9 ")) << lines[1];
  EXPECT_EQ(lines[2], "finished 5 sessions without a report exchange, from 3 sources");
  EXPECT_EQ(CountUnexchangedSources(sessions), 3u);

  EXPECT_EQ(FinishedLines({sessions[0], sessions[6]}).size(), 2u) << "no summary of nothing";
  // A single session also pins the singular wording of both nouns.
  EXPECT_EQ(FinishedLines({sessions[3]}),
            std::vector<std::string>{"finished 1 session without a report exchange, from 1 source"});
  EXPECT_TRUE(FinishedLines({}).empty());
}

// A spoofed sender never sees the cookie and cannot sign: its sessions are
// summed up even when a request of theirs was answered.
TEST(SinkLog, SessionsNoTesterOfTheFleetMakesAreSummedUp) {
  struct Case {
    const char* what;
    bool exchanged, vouched, signed_, version1;
    bool own_line, own_line_with_key;
  };
  const Case cases[] = {
      {"a version-2 tester's, vouched", true, true, false, false, true, false},
      {"a signed one", true, true, true, false, true, true},
      {"version 2, never vouched", true, false, false, false, false, false},
      {"version 1: no cookie to show", true, false, false, true, true, false},
      {"no report exchange", false, true, true, false, false, false},
  };
  for (const Case& c : cases) {
    FinishedSession session;
    session.exchanged = c.exchanged;
    session.vouched = c.vouched;
    session.story.authenticated = c.signed_;
    session.story.version = c.version1 ? kWireVersion1 : kWireVersion2;
    EXPECT_EQ(HasOwnLine(session, false), c.own_line) << c.what;
    EXPECT_EQ(HasOwnLine(session, true), c.own_line_with_key) << c.what << ", the key required";
  }
  auto spoofed = [](std::uint64_t id, const char* peer) {
    FinishedSession session;
    session.id = id;
    session.peer = *ParseUdpAddress(peer, kListenRules);
    session.exchanged = true;
    session.story.version = kWireVersion2;
    return session;
  };
  std::vector<FinishedSession> sessions = {spoofed(1, "10.0.0.1:1"), spoofed(2, "10.0.0.1:2"),
                                           spoofed(3, "10.0.0.2:1")};
  sessions[2].vouched = true;
  EXPECT_EQ(FinishedLines(sessions).size(), 2u);
  EXPECT_EQ(FinishedLines(sessions)[1],
            "finished 2 version-2 sessions never vouched for by the cookie, from 1 source");
  EXPECT_EQ(FinishedLines(sessions, true),
            std::vector<std::string>{"finished 3 unsigned sessions, kept out of the record, from 2 sources"});
}

// The time is rounded to one decimal, so 1.04 prints as 1.0, and a count of one switches to
// "session".
TEST(SinkLog, RefusedLineSaysTheTableIsFullAndHowManyInWhatTime) {
  EXPECT_EQ(FormatRefused(1234, 65536, 1.04),
            "table full (65536 sessions): 1234 new sessions refused in the last 1.0 s");
  EXPECT_EQ(FormatRefused(1, 65536, 0.3),
            "table full (65536 sessions): 1 new session refused in the last 0.3 s");
}

// Reasons with a zero count are printed too, so the line keeps the same fields in the same order.
// The malformed counts are indexed by WireError; a new reason in the line means extending this
// expected text.
TEST(SinkLog, DropLineNamesEveryReason) {
  DropCounts drops;
  drops.malformed[static_cast<std::size_t>(WireError::kMagic)] = 4;
  drops.malformed[static_cast<std::size_t>(WireError::kLength)] = 2;
  drops.table_full = 7;
  drops.answers_failed = 1;
  EXPECT_EQ(FormatDrops(drops),
            "dropped short=0 magic=4 version=0 kind=0 reserved=0 zero-session=0 length=2 "
            "sequence=0 field=0 table-full=7 unanswerable=0 answers-failed=1 unknown-v1=0 session-limited=0 "
            "source-limited=0");
}

}  // namespace

/*
 * Pins down how TrafficDidNotLeave judges a run by comparing the bytes handed out for sending with
 * the bytes the interface counted. An empty result means the traffic is accepted; otherwise the
 * failure carries a code and a message, and both are checked. The tests go from a counter that
 * rose, through a silent one with and without an unreachable error, to runs where nothing was
 * handed out.
 */
#include "pace_verdict.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

namespace {

// Used both to build tallies and as the size passed to the function, so 100 datagrams give the
// 151400 bytes quoted in the messages.
constexpr double kWireBytes = 1514;

PacePlan Plan() {
  PacePlan plan;
  plan.nic = "eth9";
  plan.sink = "198.19.255.1:9";
  return plan;
}

SendTally Handed(double datagrams) {
  // Fields other than handed_bytes keep their defaults; tests that need an error set it
  // afterwards.
  SendTally tally;
  tally.handed_bytes = datagrams * kWireBytes;
  return tally;
}

TEST(TrafficDidNotLeave, AcceptsACounterThatRose) {
  EXPECT_FALSE(TrafficDidNotLeave(Plan(), Handed(1000), 900 * kWireBytes, kWireBytes));
  // Below 1% of what was handed out, but too few datagrams to tell.
  EXPECT_FALSE(TrafficDidNotLeave(Plan(), Handed(3), 1, kWireBytes));
}

TEST(TrafficDidNotLeave, CallsASilentCounterAnUnresolvedNextHop) {
  // The counter need not be exactly zero to fail: 10 of 151400 bytes is under 0.01%, far below the
  // 1% mark.
  for (double counted : {0.0, 10.0}) {
    std::optional<TesterResult> failure = TrafficDidNotLeave(Plan(), Handed(100), counted, kWireBytes);
    ASSERT_TRUE(failure.has_value()) << counted;
    EXPECT_EQ(failure->Code, kTrafficDidNotLeave);
    EXPECT_EQ(failure->Message,
              "traffic to 198.19.255.1:9 did not leave interface \"eth9\": the sink's next hop is "
              "probably unresolved (no ARP/neighbour answer) (the interface counted " +
                  std::to_string(static_cast<int>(counted)) + " bytes for 151400 bytes sent)");
    EXPECT_EQ(failure->SendNicBitps, 0);
  }
}

TEST(TrafficDidNotLeave, NamesTheUnreachableErrorWhenSendsMetOne) {
  SendTally tally = Handed(100);
  // With this flag set, the code changes to kNoRouteToSink and the system's error text replaces
  // the guess about an unresolved next hop.
  tally.saw_unreachable = true;
  tally.last_error = EHOSTUNREACH;
  std::optional<TesterResult> failure = TrafficDidNotLeave(Plan(), tally, 0, kWireBytes);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Code, kNoRouteToSink);
  // The expected text calls strerror itself, so it matches whatever wording the C library uses.
  EXPECT_EQ(failure->Message, std::string("traffic to 198.19.255.1:9 did not leave interface "
                                          "\"eth9\": ") +
                                  strerror(EHOSTUNREACH) +
                                  "; the sink's next hop did not answer neighbour resolution "
                                  "(the interface counted 0 bytes for 151400 bytes sent)");
}

TEST(TrafficDidNotLeave, TellsNothingSentFromNothingToSend) {
  // No bytes were handed out, so last_error decides the outcome: EPERM here gives kSendFailed,
  // while the empty tally below is blamed on a short DURATION.
  SendTally refused;
  refused.last_error = EPERM;
  std::optional<TesterResult> failure = TrafficDidNotLeave(Plan(), refused, 0, kWireBytes);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->Code, kSendFailed);
  EXPECT_EQ(failure->Message, std::string("nothing could be sent to 198.19.255.1:9 on interface "
                                          "\"eth9\": ") +
                                  strerror(EPERM));

  // A counter that rose all the same counted other traffic.
  for (double counted : {0.0, 5.0 * kWireBytes}) {
    // The second pass counts 7570 bytes against none handed out and must still fail with the same
    // message.
    failure = TrafficDidNotLeave(Plan(), SendTally{}, counted, kWireBytes);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Code, kTrafficDidNotLeave);
    EXPECT_EQ(failure->Message,
              "nothing was sent on interface \"eth9\": DURATION is too short for "
              "one datagram at RATE");
  }
}

}  // namespace

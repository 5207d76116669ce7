/*
 * Follows the packet loss from ping's output to the reported line. LossFieldOfLine picks the loss
 * out of one line, with a numbered field as fallback; LossFieldNumber derives that number from a
 * probe's output. PingOutputFilter gathers the losses of output that arrives in arbitrary chunks,
 * and PingReport words the result. The last test checks the argument list built for ping.
 */
#include "measure/ping_summary.h"

#include <gtest/gtest.h>

#include "measure/packet_loss.h"

namespace {

struct LineCase {
  std::string line;
  // Counts from 1 and matters when the line has no loss in a known shape: field 2 of "unusual
  // packet loss report" is "packet".
  int field_number;
  // Whether the line counts as a loss summary. A line that yields can still give an empty field,
  // as "a b packet loss" does when asked for field 6.
  bool yields;
  std::string field;
};

class SummaryLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(SummaryLines, YieldTheLossField) {
  const LineCase& c = GetParam();
  // Starts non-empty so that a yielded empty field shows that the call really wrote it.
  std::string field = "unset";
  EXPECT_EQ(LossFieldOfLine(c.line, c.field_number, field), c.yields);
  if (c.yields) {
    EXPECT_EQ(field, c.field);
  }
}

// The percentage is found wherever it stands: in the row with duplicates and errors field 6 is
// "+8", yet the tenth field, 40%, is expected. The last two rows yield nothing, one for lack of
// the words "packet loss", the other because they are capitalised.
INSTANTIATE_TEST_SUITE_P(
    Table, SummaryLines,
    ::testing::Values(
        LineCase{.line = "30 packets transmitted, 30 received, 0% packet loss, time 29040ms",
                 .field_number = 6,
                 .yields = true,
                 .field = "0%"},
        LineCase{.line = "30 packets transmitted, 20 received, 33.3333% packet loss, time 1621ms",
                 .field_number = 6,
                 .yields = true,
                 .field = "33.3333%"},
        LineCase{
            .line =
                "20 packets transmitted, 12 received, +8 duplicates, +8 errors, 40% packet loss, time 1067ms",
            .field_number = 6,
            .yields = true,
            .field = "40%"},
        LineCase{.line = "3 packets transmitted, 0 received, +3 errors, 100% packet loss, time 412ms",
                 .field_number = 6,
                 .yields = true,
                 .field = "100%"},
        LineCase{.line = "30 packets transmitted, 27 packets received, 10% packet loss",
                 .field_number = 7,
                 .yields = true,
                 .field = "10%"},
        LineCase{.line = "30 packets transmitted, 27 packets received, 2 duplicates, 10% packet loss",
                 .field_number = 7,
                 .yields = true,
                 .field = "10%"},
        LineCase{.line = "30 packets transmitted, 27 packets received, +2 duplicates, 10% packet loss",
                 .field_number = 6,
                 .yields = true,
                 .field = "10%"},
        LineCase{.line = "\t 5 packets transmitted, 5 received, 0% packet loss",
                 .field_number = 6,
                 .yields = true,
                 .field = "0%"},
        // Summaries of another shape fall back to the numbered field.
        LineCase{.line = "unusual packet loss report", .field_number = 2, .yields = true, .field = "packet"},
        LineCase{.line = "a b packet loss", .field_number = 6, .yields = true, .field = ""},
        LineCase{.line = "rtt min/avg/max/mdev = 0.1/0.2/0.3/0.0 ms",
                 .field_number = 6,
                 .yields = false,
                 .field = ""},
        LineCase{.line = "30 packets transmitted, 30 received, 0% Packet Loss",
                 .field_number = 6,
                 .yields = false,
                 .field = ""}));

// The wording "27 packets received," has one word more than "30 received,", which moves the loss
// from the sixth field to the seventh. An empty probe output means the sixth.
TEST(LossFieldNumber, SeventhFieldWhenTheProbeSawReceived) {
  EXPECT_EQ(LossFieldNumber("0%\n"), 6);
  EXPECT_EQ(LossFieldNumber("received,\n"), 7);
  EXPECT_EQ(LossFieldNumber(""), 6);
}

TEST(PingOutputFilter, JoinsLinesSplitAcrossChunksAndKeepsAnUnterminatedLast) {
  std::string capture;
  // The filter writes its results into the local capture, which therefore has to outlive it.
  PingOutputFilter filter{.field_number = 6, .capture = capture};
  // This chunk ends inside a line, and the next one cuts "received" in two, so the first summary
  // is whole only after the third.
  filter.Feed("PING host (198.19.255.1) from 198.18.0.2 ppp0: 56(84) bytes of data.\n64 bytes");
  filter.Feed(" from x\n\n--- host ping statistics ---\n30 packets transmitted, 27 rec");
  filter.Feed("eived, 10% packet loss, time 29040ms\nrtt min/avg/max/mdev = 1/2/3/4 ms\n");
  // No line feed ends this line, so it takes Finish to tell the filter that the line is complete.
  // The captured "0%" still gets a line feed.
  filter.Feed("4 packets transmitted, 4 received, 0% packet loss");
  filter.Finish();
  EXPECT_EQ(capture, "10%\n0%\n");
}

// A line feed is added only where the captured text lacks one, so "0%\n" does not end in two.
TEST(PingReport, AlwaysEndsWithALineFeed) {
  EXPECT_EQ(PingReport("eth0", "0%\n"), "网卡eth0丢包率为0%\n");
  EXPECT_EQ(PingReport("eth0", ""), "网卡eth0丢包率为\n");
  EXPECT_EQ(PingReport("eth0", "ping: SO_BINDTODEVICE eth0: No such device"),
            "网卡eth0丢包率为ping: SO_BINDTODEVICE eth0: No such device\n");
}

// The name holds a space, shell syntax and a line feed, and must come through unchanged as the
// single element after -I.
TEST(PingCommand, KeepsTheInterfaceOneArgument) {
  std::vector<std::string> cmd = PingCommand("a b;$(rm x)\n", 30);
  // An ASSERT, since the indexing below would run past the end of a shorter vector.
  ASSERT_EQ(cmd.size(), 6u);
  EXPECT_EQ(cmd[0], "ping");
  EXPECT_EQ(cmd[2], "-I");
  EXPECT_EQ(cmd[3], "a b;$(rm x)\n");
  EXPECT_EQ(cmd[4], "-c");
  EXPECT_EQ(cmd[5], "30");
}

}  // namespace

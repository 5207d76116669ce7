/*
 * Runs the log queue and its writer thread against real pipes whose reader works, stalls or goes
 * away, and checks which lines come out and how many are counted as dropped. QueueLine puts lines
 * in, RunLogWriter moves them to the descriptor on its own thread, and CloseLogQueue ends that
 * within a time budget. Tests that start the thread join it before they read the counter or close
 * the write end. Fill and Drain play a reader that stalls and comes back; the last two tests go
 * through LogLine, with standard error put on a pipe.
 */
#include "log_queue.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "sink_log.h"

namespace {

using std::chrono::milliseconds;

// Owns both ends; -1 marks one already closed. A test that closes an end itself must set it to -1,
// or the destructor would close that number again after it may have been reused.
struct Pipe {
  int read = -1;
  int write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) close(read);
    if (write >= 0) close(write);
  }
};

// Fills the pipe through a descriptor of its own, so that the writer's stays
// blocking: a reader that has stalled. Returns the bytes it took.
std::size_t Fill(const Pipe& pipe) {
  // Opening through /proc makes a new open file description, so O_NONBLOCK applies to the filler
  // alone; a dup would share the flag with the writer's end.
  int filler =
      open(("/proc/self/fd/" + std::to_string(pipe.write)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  EXPECT_GE(filler, 0);
  std::size_t filled = 0;
  std::string block(4096, 'f');
  // On Linux a 4096-byte write to a pipe goes in whole or fails, so the blocks can leave a gap.
  // Single bytes then fill it until not even one fits.
  for (const std::string& chunk : {block, std::string("f")}) {
    for (ssize_t n; (n = write(filler, chunk.data(), chunk.size())) > 0;)
      filled += static_cast<std::size_t>(n);
  }
  close(filler);
  return filled;
}

// Everything in the pipe once its writers have closed.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[65536];
  // A write end still open anywhere makes this read block instead of returning 0.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

// Reads what Fill put there, and no more: the reader comes back.
void Drain(const Pipe& pipe, std::size_t filled) {
  char buffer[4096];
  while (filled > 0) {
    // Capping by filled keeps the lines written behind the filler in the pipe for a later ReadAll.
    ssize_t n = read(pipe.read, buffer, std::min(filled, sizeof buffer));
    ASSERT_GT(n, 0);
    filled -= static_cast<std::size_t>(n);
  }
}

std::string Line(int n) { return "line " + std::to_string(n) + "\n"; }

TEST(LogQueue, DropsWhatExceedsItsLinesOrBytesAndCountsIt) {
  struct Case {
    const char* what;
    std::size_t max_lines;
    std::size_t max_bytes;
    std::vector<std::size_t> sizes;
    std::vector<bool> queued;
  };
  // With 25 bytes, 10 + 10 = 20 fit, a third 10 would make 30, 5 makes exactly 25 and 1 more is
  // refused. A refused line does not keep out a smaller one after it.
  const Case cases[] = {
      {"lines", 3, 1000, {10, 10, 10, 10, 10}, {true, true, true, false, false}},
      {"bytes", 100, 25, {10, 10, 10, 5, 1}, {true, true, false, true, false}},
      {"a line larger than the whole", 100, 25, {26, 10}, {false, true}},
  };
  for (const Case& c : cases) {
    LogQueue queue(c.max_lines, c.max_bytes);
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      EXPECT_EQ(QueueLine(queue, std::string(c.sizes[i], 'x')), c.queued[i]) << c.what << " line " << i;
      if (!c.queued[i]) ++dropped;
    }
    EXPECT_EQ(queue.dropped, dropped) << c.what;
    EXPECT_LE(queue.lines.size(), c.max_lines) << c.what;
    EXPECT_LE(queue.bytes, c.max_bytes) << c.what;
  }
}

TEST(LogQueue, WritesTheLinesInOrderAndSaysWhereAndHowManyWereDropped) {
  Pipe pipe;
  LogQueue queue(4, 1000);
  for (int n = 1; n <= 6; ++n) QueueLine(queue, Line(n));  // 5 and 6 find no room
  std::thread writer(RunLogWriter, std::ref(queue), pipe.write);
  // Once the four are out, the note follows at once, before any later line.
  std::string expected = Line(1) + Line(2) + Line(3) + Line(4) + DroppedLinesNote(2);
  std::string out;
  while (out.size() < expected.size()) {
    char buffer[4096];
    ssize_t n = read(pipe.read, buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(out, expected);
  QueueLine(queue, Line(7));
  EXPECT_TRUE(CloseLogQueue(queue, milliseconds(5000)));
  writer.join();
  // ReadAll needs the write end closed, and the writer must be joined first since it uses this
  // descriptor.
  close(pipe.write);
  pipe.write = -1;
  EXPECT_EQ(ReadAll(pipe.read), Line(7));
  EXPECT_EQ(DroppedLinesNote(2), "nicprobe-sink: 2 log lines dropped: the log reader fell behind\n");
  EXPECT_EQ(DroppedLinesNote(1), "nicprobe-sink: 1 log line dropped: the log reader fell behind\n");
}

TEST(LogQueue, AStalledReaderCostsLinesNotTheCloser) {
  Pipe pipe;
  Fill(pipe);
  LogQueue queue(8, 1000);
  std::thread writer(RunLogWriter, std::ref(queue), pipe.write);
  for (int n = 1; n <= 20; ++n) QueueLine(queue, Line(n));
  // The closer waits for the budget and then some, but never for the reader.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(CloseLogQueue(queue, milliseconds(100)));
  auto waited = std::chrono::steady_clock::now() - start;
  writer.join();
  EXPECT_GE(waited, milliseconds(100));
  EXPECT_LT(waited, milliseconds(5000));
  // The count takes in the lines that were accepted but never got out, as well as those that found
  // no room.
  EXPECT_EQ(queue.dropped, 20u) << "every line is dropped, queued or not";
  EXPECT_FALSE(QueueLine(queue, Line(21))) << "a closed queue takes nothing";
}

TEST(LogQueue, AReaderThatComesBackGetsTheLinesAndTheCount) {
  Pipe pipe;
  std::size_t filled = Fill(pipe);
  LogQueue queue(8, 1000);
  std::thread writer(RunLogWriter, std::ref(queue), pipe.write);
  for (int n = 1; n <= 20; ++n) QueueLine(queue, Line(n));
  Drain(pipe, filled);
  EXPECT_TRUE(CloseLogQueue(queue, milliseconds(5000)));
  writer.join();
  close(pipe.write);
  pipe.write = -1;
  std::string out = ReadAll(pipe.read);
  // The writer had taken a line or none when the queue filled: 8 or 9 lines
  // out, in order, then the count of the rest.
  std::string nine = Line(1) + Line(2) + Line(3) + Line(4) + Line(5) + Line(6) + Line(7) + Line(8);
  if (out.starts_with(nine + Line(9))) {
    EXPECT_EQ(out, nine + Line(9) + DroppedLinesNote(11));
  } else {
    EXPECT_EQ(out, nine + DroppedLinesNote(12));
  }
}

TEST(LogQueue, AReaderThatWentAwayEndsTheWriterAtOnce) {
  // With the default action a write to a pipe without a reader would kill the test process;
  // ignored, it fails with EPIPE.
  signal(SIGPIPE, SIG_IGN);  // as the sink does
  Pipe pipe;
  close(pipe.read);
  pipe.read = -1;
  LogQueue queue(8, 1000);
  std::thread writer(RunLogWriter, std::ref(queue), pipe.write);
  for (int n = 1; n <= 5; ++n) QueueLine(queue, Line(n));
  EXPECT_TRUE(CloseLogQueue(queue, milliseconds(5000)));
  writer.join();
  EXPECT_EQ(queue.dropped, 5u);
}

TEST(LogQueue, AnUnqueuedLineWaitsForRoomNoLongerThanItsPatience) {
  Pipe pipe;
  std::size_t filled = Fill(pipe);
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WriteLineWithin(pipe.write, Line(1), milliseconds(100)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5000));
  Drain(pipe, filled);
  EXPECT_TRUE(WriteLineWithin(pipe.write, Line(2), milliseconds(100)));
  close(pipe.write);
  pipe.write = -1;
  EXPECT_EQ(ReadAll(pipe.read), Line(2));
}

// The sink's own log on a standard error that is a pipe.
struct StandardErrorOnPipe {
  Pipe pipe;
  int saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
  StandardErrorOnPipe() { dup2(pipe.write, STDERR_FILENO); }
  ~StandardErrorOnPipe() {
    dup2(saved, STDERR_FILENO);
    close(saved);
  }
  // Standard error must be put back before the read: it is a second write end of the pipe, and
  // while it is open ReadAll would not see the end.
  std::string Close() {
    dup2(saved, STDERR_FILENO);
    close(pipe.write);
    pipe.write = -1;
    return ReadAll(pipe.read);
  }
};

TEST(SinkLogWriter, CutsALineToWhatAPipeTakesWhole) {
  StandardErrorOnPipe err;
  LogLine(std::string(10000, 'x'));
  std::string out = err.Close();
  // The prefix and the newline count within PIPE_BUF. POSIX writes up to that size to a pipe in
  // one piece, so lines from several threads do not mix.
  ASSERT_EQ(out.size(), std::size_t{PIPE_BUF});
  EXPECT_TRUE(out.starts_with("nicprobe-sink: xxx"));
  EXPECT_EQ(out.back(), '\n');
}

TEST(SinkLogWriter, StopsWithinItsBudgetWhenTheReaderHasStalled) {
  StandardErrorOnPipe err;
  std::size_t filled = Fill(err.pipe);
  StartLogWriter();
  for (int n = 0; n < 100000; ++n) LogLine("finished session=...");
  // The clock starts after the loop, so the bound is on the stop alone.
  auto start = std::chrono::steady_clock::now();
  StopLogWriter();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLogFlushBudget + milliseconds(2000));
  // Draining exactly the filler leaves any line written after it for Close to find.
  Drain(err.pipe, filled);
  EXPECT_EQ(err.Close(), "") << "nothing is written once the writer has stopped";
}

}  // namespace

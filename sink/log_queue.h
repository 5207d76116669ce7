// The log's way out: lines wait in a queue bounded in lines and bytes, and a
// writer thread of their own takes them to standard error. A reader that
// stalls (a stuck journald, a full terminal, a pipe nobody reads) costs
// lines, dropped and counted, never a wait for the thread that queues them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

inline constexpr std::string_view kLogPrefix = "nicprobe-sink: ";

// Enough for a burst of 16384 sessions finishing at once while the reader
// keeps up; some 4 MiB at most when the reader stalls.
inline constexpr std::size_t kLogQueueLines = 16384;
inline constexpr std::size_t kLogQueueBytes = 4 << 20;

// How long a stopping sink lets the writer finish what is queued.
inline constexpr std::chrono::milliseconds kLogFlushBudget{300};

struct QueuedLine {
  std::string text;                  // the whole line, newline included
  std::uint64_t dropped_before = 0;  // lines dropped between the one before and this one
};

using LogClock = std::chrono::steady_clock;

struct LogQueue {
  LogQueue(std::size_t max_lines, std::size_t max_bytes) : max_lines(max_lines), max_bytes(max_bytes) {}

  const std::size_t max_lines;
  const std::size_t max_bytes;
  std::mutex mutex;
  std::condition_variable work;          // for the writer: a line, a drop or the close
  std::condition_variable writer_ended;  // for the closer
  std::deque<QueuedLine> lines;
  std::size_t bytes = 0;
  std::uint64_t dropped_since_last = 0;  // dropped after the last line queued
  std::uint64_t dropped = 0;             // in all, at queueing and by the writer
  bool closing = false;
  LogClock::time_point give_up_at;  // once closing: drop what is not written by then
  bool writer_done = false;
};

// Queues one line (its newline included). False, and the line counted as
// dropped, when the queue is full or closing. Never waits for the writer.
bool QueueLine(LogQueue& queue, std::string line);

// The writer thread: writes the queued lines to fd, each in one write, until
// the queue is closed and written out or given up. Where lines were dropped,
// a line says how many, as soon as the writer gets to write it.
void RunLogWriter(LogQueue& queue, int fd);

// Closes the queue and lets the writer write what is queued for at most
// budget. True when the writer has ended; false when it is still stuck in a
// write that poll said would not block (another writer of the same pipe
// filled it first), which no one can interrupt.
bool CloseLogQueue(LogQueue& queue, std::chrono::milliseconds budget);

// Writes line whole to fd, waiting for room at most patience: for a line
// written before the writer thread starts.
bool WriteLineWithin(int fd, std::string_view line, std::chrono::milliseconds patience);

// "nicprobe-sink: 12 log lines dropped: the log reader fell behind\n"
std::string DroppedLinesNote(std::uint64_t count);

#include "log_queue.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

// How often a writer waiting for a stalled reader looks whether the queue
// is closing.
constexpr std::chrono::milliseconds kPollSlice{50};

int MillisecondsUntil(LogClock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - LogClock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, kPollSlice.count()));
}

// Waits until fd has room, in slices, for as long as deadline() (read
// afresh after each slice) lies ahead. Standard error's file description is
// shared with other processes, so it stays blocking: poll, not O_NONBLOCK.
template <typename Deadline>
bool AwaitRoom(int fd, Deadline deadline) {
  for (;;) {
    std::optional<LogClock::time_point> until = deadline();
    if (until && LogClock::now() >= *until) return false;
    pollfd out{fd, POLLOUT, 0};
    int ready = poll(&out, 1, until ? MillisecondsUntil(*until) : static_cast<int>(kPollSlice.count()));
    if (ready > 0) return (out.revents & POLLOUT) != 0;  // POLLERR, POLLHUP: nobody reads
    if (ready < 0 && errno != EINTR) return false;
  }
}

// One write for a line of at most PIPE_BUF bytes, which a pipe takes whole;
// a terminal or a file may take part of it, and the rest follows.
template <typename Deadline>
bool WriteWhole(int fd, std::string_view text, Deadline deadline) {
  while (!text.empty()) {
    if (!AwaitRoom(fd, deadline)) return false;
    ssize_t written = write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
    } else if (written == 0) {
      return false;  // no progress and no error: trying again would loop for ever
    } else if (errno != EINTR && errno != EAGAIN) {
      return false;  // nowhere left to say it
    }
  }
  return true;
}

// The deadline the writer works to: none while the queue is open (the
// queue drops what comes meanwhile), the close's once it closes.
std::optional<LogClock::time_point> WriterDeadline(LogQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (!queue.closing) return std::nullopt;
  return queue.give_up_at;
}

enum class Next { kLine, kNoteOnly, kEnd };

// Takes the next line, or the count of lines dropped since the last one
// queued once the queue has been written out. Drops what is left once the
// close's deadline has passed.
Next TakeNext(LogQueue& queue, QueuedLine& next) {
  std::unique_lock lock(queue.mutex);
  queue.work.wait(lock,
                  [&] { return !queue.lines.empty() || queue.dropped_since_last > 0 || queue.closing; });
  if (queue.closing && LogClock::now() >= queue.give_up_at) {
    queue.dropped += queue.lines.size();
    queue.lines.clear();
    queue.bytes = 0;
    return Next::kEnd;
  }
  if (!queue.lines.empty()) {
    next = std::move(queue.lines.front());
    queue.lines.pop_front();
    queue.bytes -= next.text.size();
    return Next::kLine;
  }
  if (queue.dropped_since_last > 0) {
    next = QueuedLine{{}, queue.dropped_since_last};
    queue.dropped_since_last = 0;
    return Next::kNoteOnly;
  }
  return Next::kEnd;
}

}  // namespace

bool QueueLine(LogQueue& queue, std::string line) {
  bool queued = false;
  {
    std::lock_guard lock(queue.mutex);
    queued = !queue.closing && queue.lines.size() < queue.max_lines &&
             queue.bytes + line.size() <= queue.max_bytes;
    if (queued) {
      queue.bytes += line.size();
      queue.lines.push_back(QueuedLine{std::move(line), queue.dropped_since_last});
      queue.dropped_since_last = 0;
    } else {
      ++queue.dropped_since_last;
      ++queue.dropped;
    }
  }
  queue.work.notify_one();  // a drop too: an empty queue's writer then says so
  return queued;
}

void RunLogWriter(LogQueue& queue, int fd) {
  auto deadline = [&] { return WriterDeadline(queue); };
  std::uint64_t unsaid = 0;  // lines lost that no note has told of yet
  QueuedLine next;
  for (Next kind; (kind = TakeNext(queue, next)) != Next::kEnd;) {
    unsaid += next.dropped_before;
    if (unsaid > 0 && WriteWhole(fd, DroppedLinesNote(unsaid), deadline)) unsaid = 0;
    if (kind == Next::kLine && !WriteWhole(fd, next.text, deadline)) {
      ++unsaid;
      std::lock_guard lock(queue.mutex);
      ++queue.dropped;
    }
  }
  {
    std::lock_guard lock(queue.mutex);
    queue.writer_done = true;
  }
  queue.writer_ended.notify_all();
}

bool CloseLogQueue(LogQueue& queue, std::chrono::milliseconds budget) {
  std::unique_lock lock(queue.mutex);
  if (!queue.closing) {
    queue.closing = true;
    queue.give_up_at = LogClock::now() + budget;
  }
  queue.work.notify_one();
  // The writer gives up at the deadline within one poll slice; a little
  // longer than that, and it is stuck in a write.
  return queue.writer_ended.wait_until(lock, queue.give_up_at + 2 * kPollSlice,
                                       [&] { return queue.writer_done; });
}

bool WriteLineWithin(int fd, std::string_view line, std::chrono::milliseconds patience) {
  LogClock::time_point until = LogClock::now() + patience;
  return WriteWhole(fd, line, [&] { return std::optional(until); });
}

std::string DroppedLinesNote(std::uint64_t count) {
  return std::string(kLogPrefix) + std::to_string(count) + (count == 1 ? " log line" : " log lines") +
         " dropped: the log reader fell behind\n";
}

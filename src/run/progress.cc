/*
 * Draws the status line from a thread of its own about once a second until told to stop.
 * StartProgress fills the shared progress object and starts the thread, which works out the ended
 * count from the wait group's pending one. StopProgress sets a flag under the mutex, wakes the
 * thread and joins it.
 */
#include "run/progress.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/report.h"
#include "measure/measurement.h"

namespace {

struct Progress {
  WaitGroup* wg = nullptr;
  std::size_t measurements = 0;
  double expected_seconds = 0;
  std::chrono::steady_clock::time_point start;
  std::mutex mutex;
  std::condition_variable stop_requested;
  bool stopping = false;
  std::thread drawer;
};

Progress progress;

void DrawUntilStopped() {
  std::unique_lock<std::mutex> lock(progress.mutex);
  while (!progress.stopping) {
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - progress.start).count();
    // The min keeps the unsigned subtraction from wrapping: 6 measurements with 2 pending give 4
    // ended.
    std::size_t ended = progress.measurements - std::min(progress.measurements, progress.wg->Pending());
    SetStatusLine(ProgressText(elapsed, progress.expected_seconds, ended, progress.measurements));
    // Waiting releases the mutex, so StopProgress can set the flag; an early wakeup merely redraws
    // sooner.
    progress.stop_requested.wait_for(lock, std::chrono::seconds(1));
  }
}

}  // namespace

double ExpectedSeconds(const std::string& time) { return LongestExpectedSeconds({.time = time}).value_or(0); }

std::string ProgressText(double elapsed_seconds, double expected_seconds, std::size_t ended,
                         std::size_t measurements) {
  std::string text = "已用" + std::to_string(static_cast<long long>(elapsed_seconds)) + "秒";
  if (expected_seconds > 0) {
    // Rounded up, so 34 expected and 10.4 elapsed show 24 left; from 34 on the result is not
    // positive and the other wording appears.
    double remaining = std::ceil(expected_seconds - elapsed_seconds);
    text +=
        remaining > 0 ? ",预计剩余" + std::to_string(static_cast<long long>(remaining)) + "秒" : ",即将完成";
  }
  text += ",已完成" + std::to_string(ended) + "/" + std::to_string(measurements) + "项测量";
  return text;
}

void StartProgress(WaitGroup& wg, std::size_t measurements, const std::string& time) {
  if (!isatty(STDERR_FILENO)) return;
  progress.wg = &wg;
  progress.measurements = measurements;
  progress.expected_seconds = ExpectedSeconds(time);
  progress.start = std::chrono::steady_clock::now();
  try {
    // The fields above are set before the thread exists, so it reads them complete.
    progress.drawer = std::thread(DrawUntilStopped);
  } catch (const std::system_error&) {
    // No thread to spare: the run goes on without its status line.
  }
}

void StopProgress() {
  // Not joinable when no terminal was found or the thread could not start.
  if (!progress.drawer.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(progress.mutex);
    progress.stopping = true;
  }
  progress.stop_requested.notify_all();
  // Joined with the mutex released, since the thread needs it to wake, and before the erase, so
  // nothing is redrawn afterwards.
  progress.drawer.join();
  ClearStatusLine();
}

#include "pace_clock.h"

#include <poll.h>
#include <time.h>

namespace {

timespec ToTimespec(Nanos value) {
  return timespec{static_cast<time_t>(value / kSecond), static_cast<long>(value % kSecond)};
}

}  // namespace

Nanos Now() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * kSecond + now.tv_nsec;
}

void SleepUntil(Nanos deadline) {
  timespec until = ToTimespec(deadline);
  // An early wake-up (a signal) only makes the loop look at the clock again.
  clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
}

bool WaitWritable(int fd, Nanos deadline) {
  Nanos left = deadline - Now();
  if (left <= 0) return false;
  pollfd entry{fd, POLLOUT, 0};
  timespec timeout = ToTimespec(left);
  return ppoll(&entry, 1, &timeout, nullptr) > 0;
}

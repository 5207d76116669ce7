#include "run/stop_signals.h"

#include <signal.h>

#include "common/threads.h"
#include "run/early_end.h"
#include "run/exit_status.h"

namespace {

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void* WaitForStopSignal(void*) {
  sigset_t set = StopSignals();
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  EndRunEarly(ExitStatusForSignal(sig));
}

}  // namespace

void WatchStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Without the watcher the signals would stay blocked and ignored: unblock
  // them again so they end the process the default way.
  if (StartDetachedThread(WaitForStopSignal, nullptr, 64 << 10) != 0)
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

#include "run/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include "common/children.h"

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
  EndRunEarly(128 + sig);
}

}  // namespace

void WatchStopSignals() {
  sigset_t set = StopSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 64 << 10);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  // Without the watcher the signals would stay blocked and ignored: unblock
  // them again so they end the process the default way.
  if (pthread_create(&thread, &attr, WaitForStopSignal, nullptr) != 0)
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  pthread_attr_destroy(&attr);
}

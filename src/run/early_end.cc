#include "run/early_end.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "base/error_text.h"
#include "common/children.h"
#include "common/report.h"
#include "measure/provisioning/tester_provisioning.h"
#include "run/exit_status.h"
#include "run/run_queue.h"

namespace {

// A tester gets this long to stop sending after SIGTERM before SIGKILL.
constexpr std::chrono::seconds kTermGrace{2};
constexpr std::chrono::seconds kKillGrace{1};

std::atomic<bool> ending{false};

}  // namespace

void EndRunEarly(int status) {
  if (ending.exchange(true)) {
    for (;;) pause();
  }
  MuteReports();
  StopSpawning();
  TheTaskQueue().Stop();
  DiscardPartialDownload();
  TerminateChildren(kTermGrace, kKillGrace);
  ClearStatusLine();
  _exit(status);
}

void EndRunIfWriteFailed(int error) {
  if (error == 0) return;
  ClearStatusLine();  // before the message, which would otherwise trail it
  if (error == EPIPE) EndRunEarly(kExitReaderGone);
  WriteError(std::string("nicprobe: cannot write standard output: ") + ErrorText(error) + "\n");
  EndRunEarly(kExitCannotWrite);
}

bool RunIsEndingEarly() { return ending; }

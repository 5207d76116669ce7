// nicprobe: measures the transmit bandwidth and the packet loss of many
// network interfaces at once.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/capture_output.h"
#include "common/children.h"
#include "common/report.h"
#include "common/search_path.h"
#include "common/wait_group.h"
#include "measure/tester_provisioning.h"
#include "run/interfaces.h"
#include "run/options.h"
#include "run/progress.h"
#include "run/start_tests.h"
#include "run/stop_signals.h"

int main(int argc, char** argv) {
  PrepareDescriptors();
  KeepAbsoluteSearchPath();
  // A reader that goes away shows as EPIPE on the next report, which ends
  // the run cleanly; children get the default back when they start.
  signal(SIGPIPE, SIG_IGN);
  WriteReport("测速中,请等待结果\n");

  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "nicprobe";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = ParseOptions(args);
  switch (parsed.outcome) {
    case ParseOutcome::kHelp:
      WriteError(UsageText(program));
      return 0;
    case ParseOutcome::kError:
      WriteError(parsed.error + "\n" + UsageText(program));
      return 2;
    case ParseOutcome::kRun:
      break;
  }

  const Options& options = parsed.options;
  if (options.nic.empty() || options.speed.empty()) {
    WriteReport("参数有误\n");
    return 0;
  }

  // Before the fetch: Ctrl-C during a download removes the partial file.
  WatchStopSignals();
  bool fetched = EnsureTester();

  WaitGroup wg;
  std::vector<std::string> names = ListInterfaces(options.nic);
  for (const std::string& name : names) StartTests(wg, name, options.speed, options.time);
  // An empty name measures nothing.
  auto measured = std::count_if(names.begin(), names.end(), [](const std::string& n) { return !n.empty(); });
  StartProgress(wg, 2 * static_cast<size_t>(measured), options.time);
  wg.Wait();
  StopProgress();
  // Tasks also finish when an early end kills their children; that end
  // owns the exit status, so let it complete.
  if (RunIsEnding()) {
    for (;;) pause();
  }
  if (fetched) ReleaseDownload();
  return 0;
}

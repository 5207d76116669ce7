// nicprobe: measures the transmit bandwidth and the packet loss of many
// network interfaces at once.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/result.h"
#include "common/report.h"
#include "common/wait_group.h"
#include "measure/measurement.h"
#include "measure/packet_loss.h"
#include "measure/provisioning/download_settings.h"
#include "measure/provisioning/tester_provisioning.h"
#include "run/early_end.h"
#include "run/exit_status.h"
#include "run/interfaces.h"
#include "run/measurement_tasks.h"
#include "run/options.h"
#include "run/process_setup.h"
#include "run/progress.h"
#include "run/stop_signals.h"

namespace {

// An empty name (two commas in a row, the line feed that ends ifconfig's
// list) measures nothing: it gets no tasks at all.
std::vector<std::string> NamesToMeasure(std::vector<std::string> names) {
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
  return names;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcess();
  EndRunIfWriteFailed(WriteReport("测速中,请等待结果\n"));

  std::string program = argc > 0 && argv[0] != nullptr ? argv[0] : "nicprobe";
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  Result<CommandLine> parsed = ParseOptions(args);
  if (!parsed) {
    WriteError(parsed.error() + "\n" + UsageText(program));
    return kExitBadOptionOrTester;
  }
  if (parsed->help) {
    WriteError(UsageText(program));
    return kExitCompleted;
  }

  const Options& options = parsed->options;
  if (options.nic.empty() || options.speed.empty()) {
    EndRunIfWriteFailed(WriteReport("参数有误\n"));
    return kExitCompleted;
  }

  // A packaged nicprobe would otherwise ping one public host from every
  // router, with no way to point it at one of the fleet's own.
  if (Result<> target = ChoosePingTarget(getenv("NICPROBE_PING_TARGET")); !target)
    WriteError("nicprobe: " + target.error() + "\n");

  // Before the fetch: Ctrl-C during a download removes the partial file.
  WatchStopSignals();
  Result<EnsuredTester> tester = EnsureTester(kDownloadSettings);
  if (!tester) {
    WriteError("nicprobe: " + tester.error() + "\n");
    return kExitBadOptionOrTester;
  }
  if (!tester->warning.empty()) WriteError("nicprobe: " + tester->warning + "\n");

  WaitGroup wg;
  std::vector<std::string> names = NamesToMeasure(ListInterfaces(options.nic));
  for (const std::string& name : names) StartTests(wg, name, options.speed, options.time);
  StartProgress(wg, kMeasurementsPerInterface * names.size(), options.time);
  ServeTests();
  // An early end drops the waiting tasks, and the others finish as it kills
  // their children; that end owns the exit status, so let it complete.
  if (RunIsEndingEarly()) {
    for (;;) pause();
  }
  wg.Wait();
  StopProgress();
  if (tester->fetched) ReleaseDownload();
  return kExitCompleted;
}

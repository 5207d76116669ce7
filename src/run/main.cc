// nicprobe: measures the transmit bandwidth and the packet loss of many
// network interfaces at once.
#include <string>
#include <vector>

#include "common/capture_output.h"
#include "common/report.h"
#include "common/wait_group.h"
#include "run/interfaces.h"
#include "run/options.h"
#include "run/start_tests.h"

int main(int argc, char** argv) {
  PrepareDescriptors();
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

  WaitGroup wg;
  for (const std::string& name : ListInterfaces(options.nic))
    StartTests(wg, name, options.speed, options.time);
  wg.Wait();
  return 0;
}

// nicprobe-measure: measures every link a router's config file names, each
// against its own commitment, and tells where each figure came from.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/error_text.h"
#include "base/write_fully.h"
#include "build_config.h"
#include "measure/bandwidth.h"
#include "measure/packet_loss.h"
#include "measure/provisioning/tester_check.h"
#include "run/interfaces.h"
#include "runner/child_runs.h"
#include "runner/config.h"
#include "runner/link_plan.h"
#include "runner/link_results.h"

namespace {

constexpr int kExitAllFromFarEnd = 0;
constexpr int kExitSomeLinkWithoutFarEnd = 1;
constexpr int kExitBadConfig = 2;
constexpr int kExitCannotRun = 3;

// The retest of short links, alone: at most this many, within this time.
constexpr std::size_t kMaxRetests = 10;
constexpr std::chrono::seconds kRetestBudget{300};
// What a nicprobe run may take besides its duration: the packet-loss test,
// a fetch of the tester, and some slack.
constexpr std::chrono::seconds kNicprobeAllowance{static_cast<int>(kPacketLossSeconds) + 300 + 60};
constexpr std::chrono::seconds kTesterAllowance{15};

bool journal_priorities = false;

// Under systemd, standard output is the journal's stream, which reads a
// "<N>" prefix as the line's priority.
bool StdoutIsJournal() {
  const char* stream = getenv("JOURNAL_STREAM");
  struct stat st;
  if (stream == nullptr || fstat(STDOUT_FILENO, &st) != 0) return false;
  unsigned long long device = 0, inode = 0;
  if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
  return device == st.st_dev && inode == st.st_ino;
}

void Say(int priority, const std::string& text) {
  std::string prefix = journal_priorities ? "<" + std::to_string(priority) + ">" : "";
  WriteFully(STDOUT_FILENO, prefix + text + "\n");
}

void Complain(const std::string& text) { WriteFully(STDERR_FILENO, "nicprobe-measure: " + text + "\n"); }

std::string UsageText() {
  return "Usage: nicprobe-measure [--config FILE]\n"
         "Measures every link that FILE (default " +
         std::string(kDefaultConfigPath) +
         ") names, each against its own commitment; see nicprobe-measure(8) and nicprobe.conf(5).\n";
}

// Where this program lies.
std::string ProgramDirectory() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return "/usr/bin";
  std::string self(path, static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// nicprobe beside this program (a build folder), or in the bin folder
// beside its sbin (an installation).
std::string NicprobePath() {
  std::string directory = ProgramDirectory();
  std::string beside = directory + "/nicprobe";
  std::string installed = directory + "/../bin/nicprobe";
  if (access(beside.c_str(), X_OK) != 0 && access(installed.c_str(), X_OK) == 0) return installed;
  return beside;
}

// One id for every tester of this run, so that the sink knows them as
// measured together.
std::string NewRunId() {
  unsigned char bytes[16];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return "";
  std::string id;
  char hex[3];
  for (unsigned char b : bytes) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    id += hex;
  }
  return id;
}

void SetIfGiven(const char* name, const std::optional<std::string>& value) {
  if (value) setenv(name, value->c_str(), 1);
}

void SetChildEnvironment(const RunnerConfig& config, const std::string& result_dir) {
  SetIfGiven("NICPROBE_SINK", config.sink);
  SetIfGiven("NICPROBE_BOX", config.box_name);
  SetIfGiven("NICPROBE_BOX_ID", config.box_id);
  SetIfGiven("NICPROBE_FLEET_KEY_FILE", config.fleet_key_file);
  SetIfGiven("NICPROBE_PING_TARGET", config.ping_target);
  setenv("NICPROBE_RUN_ID", NewRunId().c_str(), 1);
  setenv("NICPROBE_RESULT_DIR", result_dir.c_str(), 1);
  unsetenv("NICPROBE_ALONE");
}

// A folder of our own for the testers' results: made anew (mkdtemp, 0700),
// so nobody else can have a link waiting in it.
Result<std::string> MakeResultDir() {
  const char* base = getenv("RUNTIME_DIRECTORY");
  std::string pattern = std::string(base != nullptr && base[0] == '/' ? base : "/tmp") + "/results.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr)
    return Failure{"cannot make a folder for the results in " + pattern + ": " + ErrorText(errno)};
  return pattern;
}

std::vector<std::string> NicprobeCommand(const std::string& nicprobe, const CommitmentClass& c, int seconds) {
  std::string names;
  for (const std::string& name : c.names) names += (names.empty() ? "" : ",") + name;
  return {nicprobe, "-nic", names, "-speed", c.speed, "-time", std::to_string(seconds)};
}

// Every class at once, as nicprobe measures every link at once; nicprobe's
// lines pass through as they come.
bool MeasureTogether(const RunnerConfig& config, const std::vector<CommitmentClass>& classes,
                     std::map<std::string, LinkOutcome>& outcomes) {
  std::string nicprobe = NicprobePath();
  auto allowed = std::chrono::seconds(config.duration_seconds) + kNicprobeAllowance;
  std::vector<ChildRun> runs(classes.size());
  bool all_started = true;
  for (std::size_t i = 0; i < classes.size(); ++i) {
    if (int error =
            StartChild(NicprobeCommand(nicprobe, classes[i], config.duration_seconds), allowed, runs[i]);
        error != 0) {
      Complain("cannot start " + nicprobe + ": " + ErrorText(error));
      all_started = false;
    }
  }
  std::vector<ChildRun> started;
  for (ChildRun& run : runs) {
    if (run.pid > 0) started.push_back(run);
  }
  FollowChildren(started, [&](std::size_t, const std::string& line) {
    WriteFully(STDOUT_FILENO, line);
    ReadPrintedLine(line, outcomes);
  });
  for (const ChildRun& run : started) {
    if (run.timed_out) Complain("nicprobe ran past its time and was stopped");
    if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
      Complain("nicprobe " + DescribeStatus(run.status));
  }
  return all_started;
}

// The tester alone on each short link, one after another, with nicprobe's
// own command line for it.
void RetestAlone(const RunnerConfig& config, const std::string& result_dir,
                 std::vector<LinkOutcome*> shorts) {
  if (shorts.size() > kMaxRetests) {
    Say(4, std::to_string(shorts.size()) + " links fell short; retesting the first " +
               std::to_string(kMaxRetests) + " alone");
    shorts.resize(kMaxRetests);
  }
  // nicprobe checked the tester before it ran it; it is run here as root
  // once more, so the same check again: nothing another user could change
  // lies on the way to it.
  Result<TesterState> tester = InspectTester(kTesterPath);
  if (!tester || *tester != TesterState::kTrusted) {
    Say(4, std::string("short links not retested alone: ") + kTesterPath + " " +
               (tester ? "is missing" : "is refused: " + tester.error()));
    return;
  }
  auto end = std::chrono::steady_clock::now() + kRetestBudget;
  auto needed = std::chrono::seconds(config.duration_seconds) + kTesterAllowance;
  setenv("NICPROBE_ALONE", "1", 1);
  for (LinkOutcome* outcome : shorts) {
    auto left = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
    if (left < needed) {
      Say(4, outcome->link.name + " alone: not retested, the retest's " +
                 std::to_string(kRetestBudget.count()) + " s are spent");
      continue;
    }
    ChildRun run;
    std::vector<std::string> command =
        TesterCommand(outcome->link.name, outcome->link.speed, std::to_string(config.duration_seconds));
    if (int error = StartChild(command, needed, run); error != 0) {
      Say(4, outcome->link.name + " alone: cannot start the tester: " + ErrorText(error));
      continue;
    }
    std::vector<ChildRun> one{run};
    FollowChildren(one, [](std::size_t, const std::string&) {});
    std::map<std::string, KeptResult> kept = TakeKeptResults(result_dir);
    if (auto found = kept.find(outcome->link.name); found != kept.end()) outcome->alone = found->second;
    if (std::optional<JournalLine> line = DescribeRetest(*outcome)) Say(line->priority, line->text);
  }
  unsetenv("NICPROBE_ALONE");
}

Result<> WriteTextfile(const std::string& dir, const std::string& text) {
  std::string final_path = dir + "/nicprobe.prom";
  std::string temporary = dir + "/.nicprobe.prom." + std::to_string(getpid());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Failure{"cannot create " + temporary + ": " + ErrorText(errno)};
  int error = WriteFully(fd, text);
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temporary.c_str(), final_path.c_str()) != 0) error = errno;
  if (error != 0) {
    unlink(temporary.c_str());
    return Failure{"cannot write " + final_path + ": " + ErrorText(error)};
  }
  return Done{};
}

void RemoveResultDir(const std::string& dir) {
  (void)TakeKeptResults(dir);
  rmdir(dir.c_str());
}

int Run(const std::string& config_path) {
  Result<RunnerConfig> config = ReadConfig(config_path);
  if (!config) {
    Complain(config.error() + "; nothing measured");
    return kExitBadConfig;
  }
  Result<std::vector<PlannedLink>> links = PlanLinks(*config, [](const std::string& keyword) {
    std::vector<std::string> names;
    for (std::string& name : ListInterfaces(keyword)) {
      // A comma would split the name in nicprobe's -nic list.
      if (!name.empty() && name.find(',') == std::string::npos) names.push_back(std::move(name));
    }
    return names;
  });
  if (!links) {
    Complain(links.error() + "; nothing measured");
    return kExitBadConfig;
  }
  if (links->empty()) {
    Say(5, config_path + " names no links (or its keywords select none); nothing to measure");
    return kExitAllFromFarEnd;
  }
  Result<std::string> result_dir = MakeResultDir();
  if (!result_dir) {
    Complain(result_dir.error());
    return kExitCannotRun;
  }
  SetChildEnvironment(*config, *result_dir);
  double started = static_cast<double>(time(nullptr));

  std::map<std::string, LinkOutcome> by_name;
  for (const PlannedLink& link : *links) by_name[link.name] = LinkOutcome{.link = link};
  bool started_all = MeasureTogether(*config, ClassesOf(*links), by_name);
  for (auto& [name, kept] : TakeKeptResults(*result_dir)) {
    if (auto found = by_name.find(name); found != by_name.end()) found->second.kept = kept;
  }
  std::vector<LinkOutcome*> ordered;
  for (const PlannedLink& link : *links) ordered.push_back(&by_name[link.name]);
  bool all_far_end = started_all;
  std::vector<LinkOutcome*> shorts;
  for (LinkOutcome* outcome : ordered) {
    JournalLine line = DescribeOutcome(*outcome);
    Say(line.priority, line.text);
    all_far_end = all_far_end && outcome->kept && FromFarEnd(*outcome->kept);
    if (PrintedShort(*outcome)) shorts.push_back(outcome);
  }
  if (config->retest_short && !shorts.empty()) RetestAlone(*config, *result_dir, shorts);
  RemoveResultDir(*result_dir);

  if (config->textfile_dir) {
    std::vector<LinkOutcome> copies;
    for (LinkOutcome* outcome : ordered) copies.push_back(*outcome);
    if (Result<> written = WriteTextfile(*config->textfile_dir, TextfileMetrics(copies, started)); !written)
      Complain(written.error());
  }
  if (!all_far_end) {
    Say(3, "some links have no figure from the far end; see the lines above");
    return kExitSomeLinkWithoutFarEnd;
  }
  return kExitAllFromFarEnd;
}

}  // namespace

int main(int argc, char** argv) {
  journal_priorities = StdoutIsJournal();
  std::string config_path = kDefaultConfigPath;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      WriteFully(STDOUT_FILENO, UsageText());
      return 0;
    }
    if (arg == "--version") {
      WriteFully(STDOUT_FILENO, std::string("nicprobe-measure ") + NICPROBE_VERSION + "\n");
      return 0;
    }
    if (arg == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (arg.rfind("--config=", 0) == 0) {
      config_path = arg.substr(9);
    } else {
      Complain("unknown argument \"" + arg + "\"\n" + UsageText());
      return kExitBadConfig;
    }
  }
  return Run(config_path);
}

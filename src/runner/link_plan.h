// The links a config file selects, each with its commitment, and the
// nicprobe runs that measure them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "runner/config.h"

struct PlannedLink {
  std::string name{};
  double mbps = 0;
  std::string speed{};
};

// Every link of one commitment: one nicprobe run.
struct CommitmentClass {
  std::string speed{};
  std::vector<std::string> names{};
};

// The names a group keyword selects (nicprobe's own reading of ifconfig).
using KeywordLister = std::function<std::vector<std::string>(const std::string& keyword)>;

// Each interface once, in the file's order. A name written out beats a
// keyword that also selects it, wherever either stands; a name that two
// keywords select is a mistake, told with both lines.
Result<std::vector<PlannedLink>> PlanLinks(const RunnerConfig& config, const KeywordLister& list_keyword);

// The links grouped by commitment, in the order each commitment first comes.
std::vector<CommitmentClass> ClassesOf(const std::vector<PlannedLink>& links);

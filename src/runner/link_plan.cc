#include "runner/link_plan.h"

#include <map>
#include <set>

Result<std::vector<PlannedLink>> PlanLinks(const RunnerConfig& config, const KeywordLister& list_keyword) {
  std::set<std::string> written_out;
  for (const LinkEntry& entry : config.links) written_out.insert(entry.names.begin(), entry.names.end());
  std::map<std::string, const LinkEntry*> by_keyword;  // a keyword's name -> the entry that took it
  std::vector<PlannedLink> links;
  for (const LinkEntry& entry : config.links) {
    if (!entry.keyword) {
      for (const std::string& name : entry.names) links.push_back({name, entry.mbps, entry.speed});
      continue;
    }
    for (const std::string& name : list_keyword(*entry.keyword)) {
      if (name.empty() || written_out.count(name) != 0) continue;
      auto [at, fresh] = by_keyword.emplace(name, &entry);
      if (!fresh)
        return Failure{config.path + ":" + std::to_string(entry.line) + ": key \"" + entry.key +
                       "\" selects " + name + ", which \"" + at->second->key + "\" on line " +
                       std::to_string(at->second->line) + " selects too; name it in a key of its own"};
      links.push_back({name, entry.mbps, entry.speed});
    }
  }
  return links;
}

std::vector<CommitmentClass> ClassesOf(const std::vector<PlannedLink>& links) {
  std::vector<CommitmentClass> classes;
  for (const PlannedLink& link : links) {
    CommitmentClass* found = nullptr;
    for (CommitmentClass& c : classes) {
      if (c.speed == link.speed) found = &c;
    }
    if (found == nullptr) found = &classes.emplace_back(CommitmentClass{.speed = link.speed});
    found->names.push_back(link.name);
  }
  return classes;
}

#include "vouched_sources.h"

#include <algorithm>

std::vector<VouchedCount> CountVouchedSources(SessionTable& table) {
  std::vector<SourcePrefix> sources;
  for (TableShard& shard : table.shards) {
    std::lock_guard lock(shard.mutex);
    for (const SessionSlot& slot : shard.slots) {
      if (slot.id != 0 && slot.entry->vouched) sources.push_back(PrefixOf(slot.entry->peer));
    }
  }
  std::sort(sources.begin(), sources.end());
  std::vector<VouchedCount> counts;
  for (const SourcePrefix& source : sources) {
    if (!counts.empty() && counts.back().first == source) {
      ++counts.back().second;
    } else {
      counts.emplace_back(source, 1);
    }
  }
  return counts;
}

void PublishVouchedSources(VouchedSources& sources, std::vector<VouchedCount> counts) {
  auto copy = std::make_shared<const std::vector<VouchedCount>>(std::move(counts));
  std::lock_guard lock(sources.mutex);
  sources.counts = std::move(copy);
}

std::shared_ptr<const std::vector<VouchedCount>> LatestVouchedSources(VouchedSources& sources) {
  std::lock_guard lock(sources.mutex);
  return sources.counts;
}

std::uint32_t VouchedSessionsOf(const std::vector<VouchedCount>& counts, const SourcePrefix& source) {
  auto at =
      std::lower_bound(counts.begin(), counts.end(), source,
                       [](const VouchedCount& entry, const SourcePrefix& key) { return entry.first < key; });
  return at != counts.end() && at->first == source ? at->second : 0;
}

// How many sessions vouched for by the cookie each source holds, so that the
// reflector can give a box behind NAT a budget per link it measures. A
// copy, made every 250 ms from the table, that the reflecting threads
// read without touching the table's locks.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "session_table.h"
#include "source_limit.h"

using VouchedCount = std::pair<SourcePrefix, std::uint32_t>;

struct VouchedSources {
  std::mutex mutex;
  std::shared_ptr<const std::vector<VouchedCount>> counts = std::make_shared<std::vector<VouchedCount>>();
};

// Sorted by source; each source once. Walks every shard under its lock.
std::vector<VouchedCount> CountVouchedSources(SessionTable& table);

void PublishVouchedSources(VouchedSources& sources, std::vector<VouchedCount> counts);

// The latest copy, for a reader to look up in as long as it likes.
std::shared_ptr<const std::vector<VouchedCount>> LatestVouchedSources(VouchedSources& sources);

std::uint32_t VouchedSessionsOf(const std::vector<VouchedCount>& counts, const SourcePrefix& source);

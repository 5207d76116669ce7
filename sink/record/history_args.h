// The command line of `nicprobe-sink history`.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "record_store.h"

enum class HistoryFormat { kTable, kCsv, kJson };

struct HistoryOptions {
  std::string where;  // the store: an SQLite file or a PostgreSQL URL
  HistoryQuery query;
  HistoryFormat format = HistoryFormat::kTable;
  bool help = false;
};

// args: what follows "history"; now_ms: what spans back from now count
// from. Each option not given has its default (the default record, table).
Result<HistoryOptions> ParseHistoryArgs(const std::vector<std::string>& args, std::int64_t now_ms);

std::string HistoryUsage();

#include "record_row.h"

const char* RowEndingName(RowEnding ending) {
  switch (ending) {
    case RowEnding::kFinal:
      return "final";
    case RowEnding::kExpired:
      return "expired";
    case RowEnding::kSinkStopped:
      return "sink stopped";
  }
  return "final";
}

RowEnding EndingFromName(std::string_view name) {
  for (RowEnding ending : {RowEnding::kFinal, RowEnding::kExpired, RowEnding::kSinkStopped}) {
    if (name == RowEndingName(ending)) return ending;
  }
  return RowEnding::kFinal;
}

bool IsShort(const RecordRow& row) {
  // Without a commitment only the loss says anything.
  bool under_delivered =
      row.committed_bitps > 0 &&
      row.delivered_bitps < kShortDeliveredShare * static_cast<double>(row.committed_bitps);
  return under_delivered || row.far_end_loss > kShortLossShare;
}

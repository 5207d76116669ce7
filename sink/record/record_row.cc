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

bool IsShort(const RecordRow& row) {
  const bool under_commitment =
      row.committed_bitps > 0 &&
      row.delivered_bitps < kShortDeliveredShare * static_cast<double>(row.committed_bitps);
  return under_commitment || row.far_end_loss > kShortLossShare;
}

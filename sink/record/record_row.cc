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

double KeptBitps(const RecordRow& row) { return row.sustained_bitps.value_or(row.delivered_bitps); }

double LinkLoss(const RecordRow& row) { return row.own_loss.value_or(row.far_end_loss); }

bool IsShort(const RecordRow& row) {
  // Without a commitment only the loss says anything.
  bool under_delivered = row.committed_bitps > 0 &&
                         KeptBitps(row) < kShortDeliveredShare * static_cast<double>(row.committed_bitps);
  return under_delivered || LinkLoss(row) > kShortLossShare;
}

std::string ShortSql(std::string_view delivered_share, std::string_view loss_share, bool has_sustained) {
  std::string kept = has_sustained ? "coalesce(sustained_bitps, delivered_bitps)" : "delivered_bitps";
  std::string loss = has_sustained ? "coalesce(own_loss, far_end_loss)" : "far_end_loss";
  return "((committed_bitps > 0 AND " + kept + " < " + std::string(delivered_share) +
         " * committed_bitps) OR " + loss + " > " + std::string(loss_share) + ")";
}

#include "record_store.h"

std::string PeerAddress(const std::string& peer) {
  if (peer.starts_with('[')) {
    std::size_t close = peer.find(']');
    // In "[::1]:40" close is 4, so 3 characters are kept: "::1".
    return close == std::string::npos ? peer.substr(1) : peer.substr(1, close - 1);
  }
  return peer.substr(0, peer.find(':'));
}

std::string LinkBoxId(const RecordRow& row) {
  if (!row.box_id.empty()) return row.box_id;
  return kVersion1BoxPrefix + PeerAddress(row.peer);
}

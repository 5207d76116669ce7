#include "waiting_store.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include "open_store.h"

namespace {

std::int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

class WaitingStore final : public RecordStore {
 public:
  WaitingStore(std::string where, StoreMode mode, std::string why, std::int64_t retry_ms)
      : where_(std::move(where)),
        mode_(mode),
        why_(std::move(why)),
        retry_ms_(retry_ms),
        tried_at_ms_(SteadyNowMs()) {}

  Result<> Write(std::span<const RecordRow> rows) override {
    if (Result<> ready = Ready(); !ready) return ready;
    return store_->Write(rows);
  }
  Result<bool> Maintain(std::int64_t now_unix_ms, const Retention& retention, std::string& notice) override {
    if (Result<> ready = Ready(); !ready) return Failure{ready.error()};
    return store_->Maintain(now_unix_ms, retention, notice);
  }
  Result<std::vector<RecordRow>> Read(const HistoryQuery& query) override {
    if (Result<> ready = Ready(); !ready) return Failure{ready.error()};
    return store_->Read(query);
  }
  Result<std::vector<LinkLatest>> LatestPerLink() override {
    if (Result<> ready = Ready(); !ready) return Failure{ready.error()};
    return store_->LatestPerLink();
  }
  Result<LinkSeries> ReadSeries(const SeriesQuery& query) override {
    if (Result<> ready = Ready(); !ready) return Failure{ready.error()};
    return store_->ReadSeries(query);
  }
  std::string Describe() const override { return store_ ? store_->Describe() : where_; }
  // From any thread: the store once it is open, whatever Ready does meanwhile.
  void Interrupt() override {
    if (RecordStore* store = open_.load()) store->Interrupt();
  }

 private:
  // One thread at a time uses a store; the lock only keeps the reopening
  // whole should a caller share it.
  Result<> Ready() {
    std::lock_guard lock(mutex_);
    if (store_) return Done{};
    const std::int64_t now = SteadyNowMs();
    if (now - tried_at_ms_ >= retry_ms_) {
      tried_at_ms_ = now;
      Result<std::unique_ptr<RecordStore>> opened = OpenRecordStore(where_, mode_);
      if (opened) {
        store_ = std::move(*opened);
        open_.store(store_.get());
        return Done{};
      }
      why_ = opened.error();
    }
    return Failure{"the record is unavailable: " + why_};
  }

  const std::string where_;
  const StoreMode mode_;
  std::string why_;
  const std::int64_t retry_ms_;
  std::int64_t tried_at_ms_;
  std::unique_ptr<RecordStore> store_;
  std::atomic<RecordStore*> open_{nullptr};
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<RecordStore> OpenRecordStoreOrWait(const std::string& where, StoreMode mode, std::string& why,
                                                   std::int64_t retry_ms) {
  Result<std::unique_ptr<RecordStore>> opened = OpenRecordStore(where, mode);
  if (opened) {
    why.clear();
    return std::move(*opened);
  }
  why = opened.error();
  return std::make_unique<WaitingStore>(where, mode, why, retry_ms);
}

#include "store/DbProxy.h"

#include <atomic>

namespace orv {

namespace {
// The owner keeps the instance alive; readers go through the atomic pointer so that a
// thread that sees the instance also sees it fully built.
std::unique_ptr<TDatabaseModel> GOwnedModel;
std::atomic<TDatabaseModel*> GModel{nullptr};
std::mutex GPublishLock;
}  // namespace

TDatabaseModel* DatabaseModel() noexcept { return GModel.load(std::memory_order_acquire); }

void PublishDatabaseModel(std::unique_ptr<TDatabaseModel> Model) {
  std::lock_guard Guard(GPublishLock);
  GModel.store(Model.get(), std::memory_order_release);
  GOwnedModel = std::move(Model);
}

}  // namespace orv

/*
 * Opens a batch on the published store when there is one, and commits it once, from Commit or the
 * destructor, logging a failed commit.
 */
#include "store/StoreBatch.h"

#include <exception>

#include "core/Logging.h"
#include "store/DbProxy.h"

namespace orv {

TStoreBatch::TStoreBatch(std::string What) noexcept {
  try {
    FWhat = std::move(What);
    TDatabaseModel* Model = DatabaseModel();
    if (!Model) return;
    Model->BeginBatch();
    // Set only after BeginBatch returns, so a batch that failed to begin is never committed.
    FModel = Model;
  } catch (...) {
    // Not begun: the writes run one by one.
  }
}

TStoreBatch::~TStoreBatch() { Commit(); }

void TStoreBatch::Commit() noexcept {
  TDatabaseModel* Model = FModel;
  FModel = nullptr;
  if (!Model) return;
  try {
    Model->CommitBatch();
  } catch (const std::exception& Error) {
    LogFmt("Store writes of %s could not be committed: %s", FWhat, Error.what());
  } catch (...) {
  }
}

}  // namespace orv

#include "kroll/ReconcileQueue.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TReconcileSettings GSettings;
}  // namespace

TReconcileSettings GetReconcileSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetReconcileSettings(const TReconcileSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

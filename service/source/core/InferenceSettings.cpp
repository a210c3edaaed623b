#include "core/InferenceSettings.h"

#include <mutex>

namespace orv {

namespace {

std::mutex GSettingsLock;
TTavikBackendSettings GSettings;

}  // namespace

TTavikBackendSettings GetTavikBackendSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetTavikBackendSettings(const TTavikBackendSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

void UpdateTavikBackendSettings(const std::function<void(TTavikBackendSettings&)>& Change) {
  std::lock_guard Lock(GSettingsLock);
  Change(GSettings);
}

}  // namespace orv

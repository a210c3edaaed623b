#include "recognition/TavikClient.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TTavikClientSettings GSettings;
}  // namespace

TTavikClientSettings GetTavikClientSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetTavikClientSettings(const TTavikClientSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

#include "recognition/LlamaHealthMonitor.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
THealthCheckSettings GSettings;
}  // namespace

THealthCheckSettings GetHealthCheckSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetHealthCheckSettings(const THealthCheckSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

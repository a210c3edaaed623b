#include "kroll/KrollBackendHttp.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TRelaySettings GSettings;
}  // namespace

TRelaySettings GetRelaySettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetRelaySettings(const TRelaySettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

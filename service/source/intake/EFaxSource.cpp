#include "intake/EFaxSource.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TEFaxSettings GSettings;
}  // namespace

TEFaxSettings GetEFaxSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetEFaxSettings(const TEFaxSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

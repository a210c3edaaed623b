#include "intake/SRFaxSource.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TSRFaxSettings GSettings;
}  // namespace

TSRFaxSettings GetSRFaxSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetSRFaxSettings(const TSRFaxSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

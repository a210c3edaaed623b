#include "recognition/InferenceQueue.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TInferenceProxySettings GSettings;
}  // namespace

TInferenceProxySettings GetInferenceProxySettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetInferenceProxySettings(const TInferenceProxySettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

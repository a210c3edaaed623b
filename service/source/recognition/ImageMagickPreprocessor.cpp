#include "recognition/ImageMagickPreprocessor.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TImageMagickSettings GSettings;
}  // namespace

TImageMagickSettings GetImageMagickSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetImageMagickSettings(const TImageMagickSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

}  // namespace orv

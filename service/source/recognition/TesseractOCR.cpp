#include "recognition/TesseractOCR.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GSettingsLock;
TTesseractSettings GSettings;
}  // namespace

TTesseractSettings GetTesseractSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetTesseractSettings(const TTesseractSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

bool TesseractConfigured() { return !GetTesseractSettings().Path.empty(); }

}  // namespace orv

#include "recognition/RxClassifier.h"

#include <filesystem>
#include <mutex>

#include "platform/ProgramData.h"

namespace orv {

namespace {
std::mutex GSettingsLock;
TClassifierSettings GSettings;
}  // namespace

TClassifierSettings GetClassifierSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetClassifierSettings(const TClassifierSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

std::string ClassifierTemplatesDir() {
  const std::string Configured = GetClassifierSettings().Templates;
  return Configured.empty() ? ExecutableFolder() + "class_templates" : Configured;
}

std::string ClassifierBundlePath() {
  const std::string Configured = GetClassifierSettings().Bundle;
  return Configured.empty() ? ExecutableFolder() + "class_templates.rxtpl" : Configured;
}

bool ClassifierTemplatesPresent() {
  std::error_code Error;
  if (std::filesystem::is_regular_file(ClassifierBundlePath(), Error)) return true;
  return std::filesystem::is_directory(ClassifierTemplatesDir(), Error);
}

bool ClassifierEnabled() { return GetClassifierSettings().Enabled && ClassifierTemplatesPresent(); }

bool LoadClassifierAtStart() { return false; }

}  // namespace orv

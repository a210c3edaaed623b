/*
 * Keeps the classifier settings in one shared settings record and turns them into template
 * locations, using names beside the executable when a configured path is empty.
 * LoadClassifierAtStart and ReloadClassifierTemplates hand these locations to PreloadTemplates,
 * which replaces the live template set that preloaded classification reads.
 */
#include "recognition/RxClassifier.h"

#include <filesystem>

#include "core/Logging.h"
#include "core/SettingsRecord.h"
#include "platform/ProgramData.h"
#include "recognition/RxFormClassifier.h"

namespace orv {

namespace {
// Every accessor below reads a fresh snapshot through this record, so a change is seen by the next
// call.
TSettingsRecord<TClassifierSettings> GSettings;
}  // namespace

TClassifierSettings GetClassifierSettings() {
  return GSettings.Get();
}

void SetClassifierSettings(const TClassifierSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateClassifierSettings(const std::function<void(TClassifierSettings&)>& Change) {
  GSettings.Update(Change);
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
  // Filesystem errors count as absent. The bundle is tried first, so the folder matters only when
  // no bundle file exists.
  if (std::filesystem::is_regular_file(ClassifierBundlePath(), Error)) return true;
  return std::filesystem::is_directory(ClassifierTemplatesDir(), Error);
}

bool ClassifierEnabled() { return GetClassifierSettings().Enabled && ClassifierTemplatesPresent(); }

bool LoadClassifierAtStart() {
  const TClassifierSettings Settings = GetClassifierSettings();
  if (!Settings.Enabled) {
    Log("Rx classifier disabled (classifier.enabled=no)");
    return false;
  }
  const std::string Bundle = ClassifierBundlePath();
  const std::string Folder = ClassifierTemplatesDir();
  if (!ClassifierTemplatesPresent()) {
    LogFmt("WARNING: Rx classifier enabled but no template bundle or directory found at: %s or %s",
           Bundle, Folder);
    return false;
  }
  std::error_code FsError;
  // Decides once which source to use, so the log line below names the one actually loaded.
  const bool UseBundle = std::filesystem::is_regular_file(Bundle, FsError);
  const std::string Source = UseBundle ? Bundle : Folder;
  int Count = 0;
  std::string Error;
  // Only one location is passed non-empty, because the loader takes the bundle whenever its path
  // is non-empty and would otherwise ignore the folder.
  if (!PreloadTemplates(UseBundle ? "" : Folder, UseBundle ? Bundle : "", Settings.BundleKey, Count,
                        Error)) {
    LogFmt(
        "ERROR: Rx classifier failed to load templates from %s: %s - classification will fall "
        "back to the default prompt",
        Source, Error);
    return false;
  }
  LogFmt("Rx classifier ready: loaded %d templates from %s (min_confidence=%.3f)", Count, Source,
         Settings.MinConfidence);
  return true;
}

bool ReloadClassifierTemplates(const std::string& Path, int& Count, std::string& Error) {
  // An empty path names no bundle: the loader then reports the missing folder.
  return PreloadTemplates("", Path, GetClassifierSettings().BundleKey, Count, Error);
}

}  // namespace orv

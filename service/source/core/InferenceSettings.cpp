/*
 * Holds the page-preparation settings in one process-wide TSettingsRecord; the functions read a
 * snapshot, replace it whole, or edit it in place through that record.
 */
#include "core/InferenceSettings.h"

#include "core/SettingsRecord.h"

namespace orv {

namespace {

TSettingsRecord<TTavikBackendSettings> GSettings;

}  // namespace

TTavikBackendSettings GetTavikBackendSettings() {
  return GSettings.Get();
}

void SetTavikBackendSettings(const TTavikBackendSettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateTavikBackendSettings(const std::function<void(TTavikBackendSettings&)>& Change) {
  GSettings.Update(Change);
}

}  // namespace orv

#pragma once
// The page classifier's settings and file locations.

#include <functional>
#include <string>

namespace orv {

// [classifier] settings; read and replaced as whole snapshots (thread-safe).
struct TClassifierSettings {
  bool Enabled = true;
  // Template folder; empty = "class_templates" beside the executable.
  std::string Templates;
  // Template bundle; empty = "class_templates.rxtpl" beside the executable.
  std::string Bundle;
  std::string BundleKey;
  double MinConfidence = 0.45;
  double Class12MinConfidence = 0.65;
  double Class12MinMargin = 0.05;
  bool OscarMarkerForceClass1 = true;
};
TClassifierSettings GetClassifierSettings();
void SetClassifierSettings(const TClassifierSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateClassifierSettings(const std::function<void(TClassifierSettings&)>& Change);

std::string ClassifierTemplatesDir();
std::string ClassifierBundlePath();
// The bundle file exists, or else the template folder exists.
bool ClassifierTemplatesPresent();
// Enabled and ClassifierTemplatesPresent.
bool ClassifierEnabled();

// Loads the class templates at service start (the bundle when its file exists, else the
// folder) as the live set, and logs the outcome; false when none were loaded, in which
// case each page loads them afresh.
bool LoadClassifierAtStart();

// Makes the bundle at Path, read with the current bundle key, the live template set
// (whatever the enabled setting). On false the live set is unchanged and Error says why.
bool ReloadClassifierTemplates(const std::string& Path, int& Count, std::string& Error);

}  // namespace orv

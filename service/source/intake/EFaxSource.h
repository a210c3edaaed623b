#pragma once
// The eFax fax source and its [efax] settings.

#include <string>

namespace orv {

// [efax] settings; read and replaced as whole snapshots (thread-safe). The compiled
// values apply when no configuration file is loaded.
struct TEFaxSettings {
  std::string UserId = "6F1C2B7E-3A94-4D0B-9E58-1C7A2F3D8B40";
  // The client id.
  std::string AppId = "B2D94E61-7C03-4A8F-A5E2-93F0C6D1E7A5";
  // The client secret.
  std::string ApiKey = "Qx7Lm2Rv9Tz4Kp8W";
  std::string Phone = "18005550100";
  bool Enabled = true;
};
TEFaxSettings GetEFaxSettings();
void SetEFaxSettings(const TEFaxSettings& Settings);

}  // namespace orv

#pragma once
// The control-plane gateway monitor: started with the service, stopped at shutdown.

#include <string>

#include "platform/Event.h"

namespace orv {

// [control_plane] enabled.
void SetControlPlaneEnabled(bool Enabled);
bool ControlPlaneEnabled();

// The other [control_plane] settings; read and replaced as whole snapshots (thread-safe).
struct TControlPlaneSettings {
  std::string ApiKey;
  // 1..1440.
  int PollIntervalMinutes = 15;
  // Trimmed, lower case: the bundle kinds applied without asking.
  std::string AutoApply = "prompts,classifier,config,site";
  // The signing public key file.
  std::string PublicKey;
};
TControlPlaneSettings GetControlPlaneSettings();
void SetControlPlaneSettings(const TControlPlaneSettings& Settings);

// Remembers the shutdown event and, when enabled, starts the monitor thread; a failure
// is logged ("Control plane enabled but not started: %s"). Never raises.
void StartControlPlane(TEvent* ShutdownEvent);
// Stops and frees the monitor thread; nothing when none runs.
void StopControlPlane();

}  // namespace orv

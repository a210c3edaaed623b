#include "controlplane/ControlPlane.h"

#include <atomic>
#include <mutex>
#include <stdexcept>

#include "core/Logging.h"

namespace orv {

namespace {
std::mutex GStartStopLock;
std::atomic<bool> GEnabled{false};
TEvent* GShutdownEvent = nullptr;
bool GStopping = false;
std::mutex GSettingsLock;
TControlPlaneSettings GSettings;
}  // namespace

TControlPlaneSettings GetControlPlaneSettings() {
  std::lock_guard Lock(GSettingsLock);
  return GSettings;
}

void SetControlPlaneSettings(const TControlPlaneSettings& Settings) {
  std::lock_guard Lock(GSettingsLock);
  GSettings = Settings;
}

void SetControlPlaneEnabled(bool Enabled) { GEnabled.store(Enabled); }
bool ControlPlaneEnabled() { return GEnabled.load(); }

void StartControlPlane(TEvent* ShutdownEvent) {
  std::lock_guard Lock(GStartStopLock);
  GShutdownEvent = ShutdownEvent;
  GStopping = false;
  if (!GEnabled.load()) return;
  try {
    throw std::runtime_error("gateway monitor is not available in this build");
  } catch (const std::exception& Error) {
    LogFmt("Control plane enabled but not started: %s", Error.what());
  }
}

void StopControlPlane() {
  std::lock_guard Lock(GStartStopLock);
  GStopping = true;
}

}  // namespace orv

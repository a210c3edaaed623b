#pragma once
// The control-plane gateway monitor: started with the service, stopped at shutdown.

#include "platform/Event.h"

namespace orv {

// [control_plane] enabled.
void SetControlPlaneEnabled(bool Enabled);
bool ControlPlaneEnabled();

// Remembers the shutdown event and, when enabled, starts the monitor thread; a failure
// is logged ("Control plane enabled but not started: %s"). Never raises.
void StartControlPlane(TEvent* ShutdownEvent);
// Stops and frees the monitor thread; nothing when none runs.
void StopControlPlane();

}  // namespace orv

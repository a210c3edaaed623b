#pragma once
// The local model server process.

namespace orv {

// True while the service's own model-server process runs.
bool IsLlamaServerRunning();
// Stops the model-server process; nothing when none runs.
void StopLlamaServer();

}  // namespace orv

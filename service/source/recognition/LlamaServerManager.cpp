#include "recognition/LlamaServerManager.h"

namespace orv {

bool IsLlamaServerRunning() { return false; }

void StopLlamaServer() {}

}  // namespace orv

#include "recognition/LlamaServerManager.h"

#include <mutex>

#include "core/StrFormat.h"

namespace orv {

namespace {
std::mutex GConfigLock;
TLlamaServerConfig GConfig;
}  // namespace

TLlamaServerConfig GetLlamaServerConfig() {
  std::lock_guard Lock(GConfigLock);
  return GConfig;
}

void SetLlamaServerConfig(const TLlamaServerConfig& Config) {
  std::lock_guard Lock(GConfigLock);
  GConfig = Config;
}

std::string LlamaServerLocalUrl() {
  const TLlamaServerConfig Config = GetLlamaServerConfig();
  return Format("http://%s:%d", Config.Host, Config.Port);
}

bool StartLlamaServer() { return false; }

bool IsLlamaServerRunning() { return false; }

void StopLlamaServer() {}

}  // namespace orv

#pragma once
// The local model server process and its start settings.

#include <string>

namespace orv {

// [inference] settings of the local server; read and replaced as whole snapshots
// (thread-safe). The compiled values apply when no configuration file is loaded.
struct TLlamaServerConfig {
  std::string LlamaCppDir = "llama.cpp";
  // Relative to LlamaCppDir unless rooted.
  std::string ModelPath = "model/tavik-v2-q4_k_m.gguf";
  std::string MMProjPath = "model/tavik-v2-mmproj-q8_0.gguf";
  std::string Host = "127.0.0.1";
  int Port = 8080;
  int ContextSize = 32768;
  int Threads = 8;
  int GpuLayers = 0;
  // At least 1.
  int ParallelSlots = 1;
  bool AutoStart = false;
  int StartupTimeout = 120000;
};
TLlamaServerConfig GetLlamaServerConfig();
void SetLlamaServerConfig(const TLlamaServerConfig& Config);

// "http://<Host>:<Port>" of the local server.
std::string LlamaServerLocalUrl();

// Starts the local model server and waits until it is ready; false when it could not be
// started (the process management comes with the model-server work; until then always).
bool StartLlamaServer();

// True while the service's own model-server process runs.
bool IsLlamaServerRunning();
// Stops the model-server process; nothing when none runs.
void StopLlamaServer();

}  // namespace orv

#pragma once
// The local model server: its start settings, and the one server process this service
// starts (an outside llama.cpp-compatible program, "brisq-rx-llm" in the folder
// LlamaCppDir names), waits for, watches and stops. Every routine is thread-safe: one
// lock guards the process and the start-in-progress flag.

#include <functional>
#include <string>
#include <vector>

namespace orv {

// [inference] settings of the local server; read and replaced as whole snapshots
// (thread-safe). The compiled values apply when no configuration file is loaded.
struct TLlamaServerConfig {
  // LlamaCppDir, ModelPath and MMProjPath: relative to the executable's folder unless
  // rooted (see ResolveServerPath).
  std::string LlamaCppDir = "llama.cpp";
  std::string ModelPath = "model/tavik-v2-q4_k_m.gguf";
  std::string MMProjPath = "model/tavik-v2-mmproj-q8_0.gguf";
  std::string Host = "127.0.0.1";
  int Port = 8080;
  // Per parallel slot: the server gets ContextSize x ParallelSlots.
  int ContextSize = 32768;
  int Threads = 8;
  // Passed only when above 0.
  int GpuLayers = 0;
  // At least 1.
  int ParallelSlots = 1;
  bool AutoStart = false;
  int StartupTimeout = 120000;
};
TLlamaServerConfig GetLlamaServerConfig();
void SetLlamaServerConfig(const TLlamaServerConfig& Config);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateLlamaServerConfig(const std::function<void(TLlamaServerConfig&)>& Change);

// "http://<Host>:<Port>" of the local server.
std::string LlamaServerLocalUrl();
// The server program: the resolved LlamaCppDir and "brisq-rx-llm".
std::string LlamaServerExePath();
// A rooted path unchanged; any other appended to the executable's folder (never the
// current folder). Raises std::invalid_argument for a path holding a NUL character.
std::string ResolveServerPath(const std::string& Path);

// The server's argument vector (program first) for the resolved program and model files.
std::vector<std::string> LlamaServerArguments(const TLlamaServerConfig& Config,
                                              const std::string& Executable,
                                              const std::string& Model, const std::string& MMProj);
// The same as one line for the log, the program and file names in double quotes.
std::string LlamaServerCommandLine(const TLlamaServerConfig& Config, const std::string& Executable,
                                   const std::string& Model, const std::string& MMProj);

// Starts the local model server (own process group, standard streams on /dev/null,
// working folder = the program's folder) and waits until /health answers 200, up to
// StartupTimeout. True when it is ready or was already running; false (with its log
// line) when a start is already in progress, a file is missing, the program cannot be
// started, or it is not ready in time or ends meanwhile (then it is stopped). The wait
// runs without the lock, so status queries and stops are answered meanwhile.
bool StartLlamaServer();
// Polls the local /health once a second while the process runs; true at the first 200.
bool WaitForLlamaServerReady(int TimeoutMs);
// One GET of the local server's /health (2000 ms time-outs, no key): status 200.
bool ProbeLlamaServerHealth();

// True while the process this service started runs. Never signals a process.
bool IsLlamaServerRunning();
// Stops the process this service started: SIGTERM to its group, up to 5000 ms, then
// SIGKILL. Holds the lock throughout. Only logs when none was started.
void StopLlamaServer();

}  // namespace orv

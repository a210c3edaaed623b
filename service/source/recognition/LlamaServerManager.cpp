/*
 * Builds the local model server's command line, starts the server as a child process, polls its
 * /health until it is ready, and stops it. GServerLock guards the one process object and the
 * GStarting flag. StartLlamaServer claims the flag under the lock, then checks files and spawns
 * without it, stores the child under the lock, and waits for readiness without it. A TStartingFlag
 * guard clears the flag on every exit. IsLlamaServerRunning and StopLlamaServer take the same
 * lock, so they are answered while a start waits.
 */
#include "recognition/LlamaServerManager.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/AsyncHttp.h"
#include "core/Logging.h"
#include "core/SettingsRecord.h"
#include "core/StrFormat.h"
#include "platform/ProcessRunner.h"
#include "platform/ProgramData.h"

namespace orv {

namespace {

constexpr const char* kServerProgram = "brisq-rx-llm";
constexpr int kProbeTimeoutMs = 2000;
constexpr int kReadyPollMs = 1000;
constexpr uint32_t kStopGraceMs = 5000;

// Each start reads one copy of these settings, so a concurrent change cannot mix old and new
// values within a start.
TSettingsRecord<TLlamaServerConfig> GConfig;

// The server lock: the process and the start-in-progress flag. The process object goes
// with the module at a normal process end, which stops a server still running.
std::mutex GServerLock;
std::unique_ptr<TChildProcess> GProcess;
// Set from the moment a start claims the lock until that start returns, so any second concurrent
// StartLlamaServer is refused.
bool GStarting = false;

// Clears the start-in-progress flag however the start ends.
class TStartingFlag {
 public:
  // Runs as StartLlamaServer leaves, on every path including early returns and exceptions from
  // path resolution.
  ~TStartingFlag() {
    std::lock_guard Lock(GServerLock);
    GStarting = false;
  }
};

bool FileExists(const std::string& Path) {
  // The error_code overload does not throw: an unreadable path or a folder counts as missing.
  std::error_code Error;
  return std::filesystem::is_regular_file(Path, Error);
}

std::string FolderOf(const std::string& Path) {
  return std::filesystem::path(Path).parent_path().string();
}

}  // namespace

TLlamaServerConfig GetLlamaServerConfig() {
  return GConfig.Get();
}

void SetLlamaServerConfig(const TLlamaServerConfig& Config) {
  GConfig.Set(Config);
}

void UpdateLlamaServerConfig(const std::function<void(TLlamaServerConfig&)>& Change) {
  GConfig.Update(Change);
}

std::string LlamaServerLocalUrl() {
  const TLlamaServerConfig Config = GetLlamaServerConfig();
  return Format("http://%s:%d", Config.Host, Config.Port);
}

std::string ResolveServerPath(const std::string& Path) {
  // The error text shows only the part of the path before the NUL.
  if (Path.find('\0') != std::string::npos)
    throw std::invalid_argument("Illegal characters in path: " + Path.substr(0, Path.find('\0')));
  // Only a leading '/' counts as rooted; "model/x.gguf" becomes ExecutableFolder() +
  // "model/x.gguf", with no separator added here.
  if (!Path.empty() && Path.front() == '/') return Path;
  return ExecutableFolder() + Path;
}

std::string LlamaServerExePath() {
  std::string Folder = ResolveServerPath(GetLlamaServerConfig().LlamaCppDir);
  if (Folder.empty() || Folder.back() != '/') Folder += '/';
  return Folder + kServerProgram;
}

std::vector<std::string> LlamaServerArguments(const TLlamaServerConfig& Config,
                                              const std::string& Executable,
                                              const std::string& Model, const std::string& MMProj) {
  // The context passed is the per-slot size times the slots, computed in long long: 32768 with 4
  // slots gives "-c 131072".
  std::vector<std::string> Args = {
      Executable,
      "-m",
      Model,
      "--mmproj",
      MMProj,
      "--host",
      Config.Host,
      "--port",
      std::to_string(Config.Port),
      "-c",
      std::to_string(static_cast<long long>(Config.ContextSize) * Config.ParallelSlots),
      "-t",
      std::to_string(Config.Threads),
      "--parallel",
      std::to_string(Config.ParallelSlots),
      "--verbosity",
      "3",
      "--reasoning-budget",
      "0",
      "--no-webui"};
  // Zero or a negative value leaves the -ngl flag out entirely.
  if (Config.GpuLayers > 0) {
    Args.push_back("-ngl");
    Args.push_back(std::to_string(Config.GpuLayers));
  }
  return Args;
}

std::string LlamaServerCommandLine(const TLlamaServerConfig& Config, const std::string& Executable,
                                   const std::string& Model, const std::string& MMProj) {
  // Used only for the log line, never for spawning, so its quoting has no effect on the real
  // arguments.
  std::string Line = Format(
      "\"%s\" -m \"%s\" --mmproj \"%s\" --host %s --port %d -c %d -t %d --parallel %d --verbosity "
      "3 "
      "--reasoning-budget 0 --no-webui",
      Executable, Model, MMProj, Config.Host, Config.Port,
      static_cast<long long>(Config.ContextSize) * Config.ParallelSlots, Config.Threads,
      Config.ParallelSlots);
  if (Config.GpuLayers > 0) Line += Format(" -ngl %d", Config.GpuLayers);
  return Line;
}

bool IsLlamaServerRunning() {
  std::lock_guard Lock(GServerLock);
  return GProcess && GProcess->Running();
}

bool ProbeLlamaServerHealth() {
  try {
    // Any exception counts as not ready, so callers see only true or false.
    return HttpGet(LlamaServerLocalUrl() + "/health", {}, kProbeTimeoutMs, kProbeTimeoutMs)
               .StatusCode == 200;
  } catch (const std::exception&) {
    return false;
  }
}

bool WaitForLlamaServerReady(int TimeoutMs) {
  LogFmt("Waiting for inference server to become ready (timeout: %d ms)...", TimeoutMs);
  const auto Start = std::chrono::steady_clock::now();
  // The loop returns false as soon as the process is gone, which includes a stop from another
  // thread during the wait.
  while (IsLlamaServerRunning()) {
    if (ProbeLlamaServerHealth()) {
      Log("Inference server is ready and accepting requests");
      return true;
    }
    // Measured on the steady clock. The limit is checked after each probe, so the wait can exceed
    // TimeoutMs by up to one probe's duration.
    const auto Waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - Start)
                            .count();
    if (Waited >= TimeoutMs) {
      Log("Timeout waiting for inference server to become ready");
      return false;
    }
    // A server that dies meanwhile ends the wait at once, not at the next probe.
    const auto NextProbe =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyPollMs);
    // Sleeps in 20 ms steps within the one-second gap and checks the process at each step.
    while (std::chrono::steady_clock::now() < NextProbe && IsLlamaServerRunning())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Log("Inference server process terminated unexpectedly");
  return false;
}

bool StartLlamaServer() {
  {
    std::lock_guard Lock(GServerLock);
    // A concurrent start is refused with false rather than waited for.
    if (GStarting) {
      Log("inference server start already in progress, ignoring");
      return false;
    }
    // A process that is already running counts as success, with no readiness probe.
    if (GProcess && GProcess->Running()) {
      LogFmt("inference server is already running (PID: %d)", GProcess->Pid());
      return true;
    }
    // Claimed in the same lock hold as the checks above, so two callers cannot both pass them.
    GStarting = true;
  }
  // Declared only after the flag is claimed, so the early returns above never clear another
  // start's flag.
  TStartingFlag ClearWhenDone;

  const TLlamaServerConfig Config = GetLlamaServerConfig();
  const std::string Executable = LlamaServerExePath();
  // A path with a NUL throws here; the guard still clears the flag and the exception goes to the
  // caller.
  const std::string Model = ResolveServerPath(Config.ModelPath);
  const std::string MMProj = ResolveServerPath(Config.MMProjPath);
  // All three files are checked before anything is spawned; each missing one returns false with
  // its path in the log.
  if (!FileExists(Executable)) {
    LogFmt("ERROR: inference server executable not found: %s", Executable);
    return false;
  }
  if (!FileExists(Model)) {
    LogFmt("ERROR: Model file not found: %s", Model);
    return false;
  }
  if (!FileExists(MMProj)) {
    LogFmt("ERROR: MMProj file not found: %s", MMProj);
    return false;
  }

  Log("Starting inference server...");
  LogFmt("  Executable: %s", Executable);
  LogFmt("  Model: %s", Model);
  LogFmt("  MMProj: %s", MMProj);
  LogFmt("  Host: %s", Config.Host);
  LogFmt("  Port: %d", Config.Port);
  LogFmt("  Context Size: %d", Config.ContextSize);
  LogFmt("  Threads: %d", Config.Threads);
  LogFmt("  GPU Layers: %d", Config.GpuLayers);
  LogFmt("  Parallel slots: %d", Config.ParallelSlots);
  // The server is started without an API key: on any other address anyone on the
  // network may use it.
  if (!IsLoopbackHost(Config.Host))
    LogFmt(
        "WARNING: inference server listens on %s, which is not a loopback address: it is reachable "
        "from "
        "the network without a key",
        Config.Host);
  LogFmt("Command: %s", LlamaServerCommandLine(Config, Executable, Model, MMProj));

  TProcessOptions Options;
  Options.Args = LlamaServerArguments(Config, Executable, Model, MMProj);
  // The child runs in the program's own folder.
  Options.WorkingDir = FolderOf(Executable);
  std::string ErrorText;
  int ErrorCode = 0;
  std::unique_ptr<TChildProcess> Child = SpawnProcess(Options, ErrorText, ErrorCode);
  if (!Child) {
    LogFmt("ERROR: Failed to start inference server. Error code: %d", ErrorCode);
    return false;
  }
  {
    std::lock_guard Lock(GServerLock);
    // An earlier object, if any, was not running at the check above and is released here.
    GProcess = std::move(Child);
    LogFmt("inference server started with PID: %d", GProcess->Pid());
  }

  // Waits without the lock, using the time-out from the same snapshot the start used.
  const bool Ready = WaitForLlamaServerReady(Config.StartupTimeout);
  if (!Ready) {
    Log("inference server failed to start properly, stopping...");
    // StopLlamaServer takes the lock itself, which is why none is held at this point.
    StopLlamaServer();
  }
  return Ready;
}

void StopLlamaServer() {
  std::unique_lock Lock(GServerLock);
  if (!GProcess) {
    Log("inference server is not running");
    return;
  }
  LogFmt("Stopping inference server (PID: %d)...", GProcess->Pid());
  // Stop is called only on a process still running; one that has exited is just released.
  if (GProcess->Running()) {
    Log("Terminating inference server process...");
    GProcess->Stop(kStopGraceMs);
  }
  // Reset under the lock, so IsLlamaServerRunning reports false from now on.
  GProcess.reset();
  Lock.unlock();
  Log("inference server stopped");
}

}  // namespace orv

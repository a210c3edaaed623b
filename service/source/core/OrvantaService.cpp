/*
 * Implements the service object and its worker thread. ServiceStart, under FStartStopLock, makes
 * the event log, opens the log file, raises the open-file limit, prepares Kroll TLS, then starts
 * the worker thread and the viewer backend. ServiceStop, under the same lock, drops the backend
 * and asks the worker to end, waiting StopTimeoutMs and keeping a worker that does not end alive
 * until exit. The destructor hands everything to KeepUntilExit rather than freeing it, and the
 * rest writes registry entries on install, removes one on uninstall, and answers console control
 * events.
 */
#include "core/OrvantaService.h"

#include <cstdio>
#include <cstdlib>

#include "api/ViewerBackend.h"
#include "core/CrashReporter.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ServiceLogic.h"
#include "core/SystemStats.h"
#include "kroll/link/KrollConn.h"
#include "platform/OpenFileLimit.h"
#include "platform/ProcessEnd.h"
#include "platform/RegistryStore.h"
#include "platform/Signals.h"
#include "recognition/LlamaServerManager.h"

namespace orv {

namespace {
const char* const kServiceKey = "\\SYSTEM\\CurrentControlSet\\Services\\OrvantaService";
const char* const kEventSourceKey =
    "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\brisq Orvanta";
const char* const kInstallKey = "\\Software\\brisq\\Orvanta\\1.0";

std::string Quoted(const std::string& Text) { return "\"" + Text + "\""; }

void ConsoleLine(const char* Text) {
  std::printf("%s\n", Text);
  std::fflush(stdout);
}

// The HTTP server may hold far more connections than the usual soft limit of 1,024 files:
// the process takes all its hard limit allows (the programs it starts get the old one).
void RaiseOpenFiles() {
  const TOpenFileRaise Raise = RaiseOpenFileLimit();
  if (!Raise.Error.empty()) {
    LogFmt("Open-file limit %d: could not raise it to %d (%s)", Raise.Before,
           GetOpenFileLimits().Hard, Raise.Error);
  } else if (Raise.After != Raise.Before) {
    LogFmt("Open-file limit raised from %d to %d", Raise.Before, Raise.After);
  } else {
    LogFmt("Open-file limit %d", Raise.After);
  }
}
}  // namespace

// ---- TServiceWorkerThread ----

TServiceWorkerThread::TServiceWorkerThread(TBody Body) : FBody(std::move(Body)) {
  // A null body means the service's own ServiceWorker; the thread starts at once, so FBody must be
  // set before Start.
  if (!FBody) FBody = ServiceWorker;
  Start();
}

TServiceWorkerThread::~TServiceWorkerThread() {
  // The event is set before Join so that a body watching it can return; otherwise Join could wait
  // indefinitely.
  FShutdownEvent.Set();
  Join();
}

bool TServiceWorkerThread::ShutdownAndWait(uint32_t TimeoutMs) {
  FShutdownEvent.Set();
  return WaitForFinish(TimeoutMs);
}

void TServiceWorkerThread::Execute() {
  try {
    // Only std::exception is caught: it is logged with its class name, reported as handled, and
    // the thread then ends.
    FBody(FShutdownEvent);
  } catch (const std::exception& Error) {
    LogFmt("FATAL: service worker thread died: %s: %s", ExceptionClassName(Error), Error.what());
    ReportHandled(Error, "TServiceWorkerThread.Execute");
  }
}

// ---- TOrvantaService ----

TOrvantaService::TOrvantaService() { ServiceCreate(); }

TOrvantaService::~TOrvantaService() {
  // As in console mode: the worker and the HTTP server keep running until the process
  // ends, so neither is stopped here.
  KeepUntilExit(FBackend.release());
  KeepUntilExit(FEventLogger.release());
  KeepUntilExit(FServiceThread);
}

void TOrvantaService::ServiceCreate() {
  // The service description belongs to a service manager registration; console mode
  // has none, and a missing registration is not reported.
}

void TOrvantaService::ServiceStart(bool& Started) {
  std::lock_guard Lock(FStartStopLock);
  Started = false;
  MarkServiceStart();
  // Made before the try blocks, so every catch below can write to FEventLogger.
  FEventLogger = std::make_unique<TEventLog>(kServiceName);
  // The log file opens before anything that logs: the HTTP server writes its start-up
  // lines from this thread, before the worker thread would open the file.
  try {
    OpenLogFile(GetLogFilePath());
  } catch (const std::exception& Error) {
    Log(Error.what());
  }
  RaiseOpenFiles();
  try {
    try {
      // A TLS set-up failure is only logged; the start goes on and Started can still become true.
      EnsureKrollTlsReady();
    } catch (const std::exception& Error) {
      LogFmt("Kroll OpenSSL init failed at startup (uplink retries per-submit): %s", Error.what());
    }
    // The worker starts before the viewer backend is built; Started turns true only after both and
    // the event log line.
    FServiceThread = new TServiceWorkerThread(WorkerBody);
    FBackend = std::make_unique<TViewerBackend>();
    FEventLogger->LogMessage("Service has been started", TEventType::Success, 0, 0);
    Started = true;
  } catch (const std::exception& Error) {
    Log("Service failed to start : " + Quoted(Error.what()));
    FEventLogger->LogMessage("Service failed to start : " + Quoted(Error.what()), TEventType::Error);
  }
}

void TOrvantaService::ServiceStop(bool& Stopped) {
  std::lock_guard Lock(FStartStopLock);
  // Set to true on entry and never cleared: a failed stop shows only in the event log.
  Stopped = true;
  try {
    FBackend.reset();
    if (FServiceThread) {
      // The field is cleared before the wait, so a later stop or the destructor never sees a
      // worker that was deleted or left behind.
      TServiceWorkerThread* Worker = FServiceThread;
      FServiceThread = nullptr;
      if (Worker->ShutdownAndWait(StopTimeoutMs)) {
        delete Worker;
        if (FEventLogger) FEventLogger->LogMessage("Service has been stopped", TEventType::Success);
      } else {
        // Left behind: the thread still runs on the object.
        Worker->Detach();
        KeepUntilExit(Worker);
        if (FEventLogger) {
          FEventLogger->LogMessage(
              "Service failed to stop : " + Quoted("worker thread did not stop within 30 s"),
              TEventType::Error);
        }
      }
    }
  } catch (const std::exception& Error) {
    if (FEventLogger) {
      FEventLogger->LogMessage("Service failed to stop : " + Quoted(Error.what()), TEventType::Error);
    }
  }
  // Freed on every path, a failed stop included; a later ServiceStart makes a new one.
  FEventLogger.reset();
}

void TOrvantaService::ServiceShutdown() {
  bool Stopped = false;
  // The result is discarded: a shutdown stops the service exactly as a stop does.
  ServiceStop(Stopped);
}

void TOrvantaService::ServiceAfterInstall() {
  TRegistryStore Registry;
  std::string ImagePath;
  // Without the service key ImagePath stays empty: the event source then gets an empty
  // EventMessageFile and no install folder is written.
  if (Registry.OpenKey(kHKeyLocalMachine, kServiceKey, false)) {
    ImagePath = Registry.ReadString(kHKeyLocalMachine, kServiceKey, "ImagePath").value_or("");
    Registry.WriteString(kHKeyLocalMachine, kServiceKey, "Description", "brisq Orvanta 1.0");
  }
  Registry.OpenKey(kHKeyLocalMachine, kEventSourceKey, true);
  Registry.WriteString(kHKeyLocalMachine, kEventSourceKey, "EventMessageFile", ImagePath);
  Registry.WriteInteger(kHKeyLocalMachine, kEventSourceKey, "TypesSupported", 7);
  if (!ImagePath.empty()) {
    // The trailing separator is kept: for C:\Orvanta\svc.exe the folder is C:\Orvanta\, and a path
    // with no separator gives an empty folder.
    const size_t Slash = ImagePath.find_last_of("/\\");
    const std::string Folder = Slash == std::string::npos ? "" : ImagePath.substr(0, Slash + 1);
    Registry.OpenKey(kHKeyLocalMachine, kInstallKey, true);
    Registry.WriteString(kHKeyLocalMachine, kInstallKey, "InstallDir", Folder);
  }
}

void TOrvantaService::ServiceAfterUninstall() {
  TRegistryStore Registry;
  // Only the event source key is removed; the description and install folder entries stay.
  Registry.DeleteKey(kHKeyLocalMachine, kEventSourceKey);
}

bool ConsoleCtrlHandler(uint32_t ControlType) {
  switch (ControlType) {
    case kCtrlCEvent:
    case kCtrlBreakEvent:
      ConsoleLine("");
      ConsoleLine("Shutdown signal received, stopping llama-server...");
      if (IsLlamaServerRunning()) StopLlamaServer();
      ConsoleLine("Cleanup complete. Exiting...");
      // The process ends here, so this case never reaches the close case below.
      QuickExit(0);
    case kCtrlCloseEvent:
      if (IsLlamaServerRunning()) StopLlamaServer();
      return false;
    default:
      return false;
  }
}

}  // namespace orv

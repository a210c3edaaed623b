#pragma once
// The service object and its worker thread. The process entry creates the service and
// calls its start handler directly (console mode); SIGTERM runs the stop handler.
// ServiceStart and ServiceStop may be called from different threads: a stop that comes
// while a start is under way waits for that start to end, then stops what it started.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/Event.h"
#include "platform/EventLog.h"
#include "platform/Thread.h"

namespace orv {

class TViewerBackend;

// Runs ServiceWorker on its own thread with the one service shutdown event.
class TServiceWorkerThread : public TThread {
 public:
  using TBody = std::function<void(TEvent& ShutdownEvent)>;

  // Starts the thread at once, running Body (the service worker unless a test gives
  // another).
  explicit TServiceWorkerThread(TBody Body = nullptr);
  // Sets the shutdown event and waits for the thread to end.
  ~TServiceWorkerThread() override;

  // Sets the shutdown event and waits at most TimeoutMs; true when the thread ended.
  bool ShutdownAndWait(uint32_t TimeoutMs);

  TEvent& ShutdownEvent() { return FShutdownEvent; }

 protected:
  void Execute() override;

 private:
  TEvent FShutdownEvent{true, false};
  TBody FBody;
};

class TOrvantaService {
 public:
  static constexpr const char* kServiceName = "OrvantaService";
  static constexpr const char* kDisplayName = "Orvanta";

  TOrvantaService();  // runs ServiceCreate
  ~TOrvantaService();  // frees nothing it started: the worker and server run on

  void ServiceCreate();
  void ServiceStart(bool& Started);
  void ServiceStop(bool& Stopped);
  void ServiceShutdown();
  void ServiceAfterInstall();
  void ServiceAfterUninstall();

  // Time the stop handler gives the worker; tests shorten it.
  uint32_t StopTimeoutMs = 30000;
  // The worker thread's body; tests replace it before ServiceStart.
  TServiceWorkerThread::TBody WorkerBody;

  // For tests: the worker thread in use, or null.
  TServiceWorkerThread* WorkerThread() const { return FServiceThread; }

 private:
  // Held through each start and stop: they touch every field below.
  std::mutex FStartStopLock;
  std::unique_ptr<TViewerBackend> FBackend;
  // Owned, but released (left running) when it does not stop in time.
  TServiceWorkerThread* FServiceThread = nullptr;
  std::unique_ptr<TEventLog> FEventLogger;
};

// The console control handler: Ctrl+C and Ctrl+Break stop the local model server and
// end the process with exit code 0; console close stops the model server and answers
// false; every other event answers false.
bool ConsoleCtrlHandler(uint32_t ControlType);

}  // namespace orv

#pragma once
// The one running reconcile poller of the process. Starting, stopping and the start of
// shutdown all hold one lock, so two administrators switching it at once never make two
// pollers, and no poller is made once shutdown has begun. Thread-safe.

#include <functional>
#include <memory>

namespace orv {

class TEvent;

// Makes a running poller that also ends when ShutdownEvent (may be null) is set; freeing
// the object stops its thread and waits for it. Without one installed (the service), a
// TReconcileQueue with that shutdown event is made and published (SetReconcileQueue);
// tests install doubles. The poller's own thread must not call the routines here.
using TReconcilePollerFactory = std::function<std::shared_ptr<void>(TEvent* ShutdownEvent)>;
void SetReconcilePollerFactory(TReconcilePollerFactory Factory);

enum class TReconcileStart { Started, AlreadyRunning, ShuttingDown, Unavailable };

// Makes and keeps a poller unless one runs or shutdown has begun (Unavailable: a factory
// made none). The service worker passes the service's shutdown event, so that a running
// pass ends at the stop request; the administration API passes none. ShutdownEvent must
// outlive the poller.
// Raises what the factory raises (nothing is kept then).
TReconcileStart StartReconcilePoller(TEvent* ShutdownEvent = nullptr);
// Frees the running poller (waiting for its thread); false when none was running.
bool StopReconcilePoller();
bool IsReconcilePollerRunning();

// Refuses every later start and frees the running poller. Called once by the service's
// shutdown sequence.
void BeginReconcileShutdown();
// Allows starts again (a new run of the service worker; tests).
void ResetReconcileShutdown();

}  // namespace orv

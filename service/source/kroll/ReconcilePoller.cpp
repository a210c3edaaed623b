/*
 * Keeps at most one reconcile poller in a process-wide slot. The factory, the running poller and
 * the shutdown flag are read and changed only under the slot's mutex. With no factory installed,
 * starting makes and publishes a TReconcileQueue; stopping and shutdown unpublish it before
 * freeing it.
 */
#include "kroll/ReconcilePoller.h"

#include <mutex>
#include <utility>

#include "kroll/ReconcileQueue.h"

namespace orv {

namespace {

struct TPollerSlot {
  std::mutex Lock;
  TReconcilePollerFactory Factory;
  std::shared_ptr<void> Poller;
  bool ShuttingDown = false;
};

TPollerSlot& Slot() {
  // A function-local static is built on first use, so the slot exists whichever static initialiser
  // calls in first.
  static TPollerSlot State;
  return State;
}

}  // namespace

void SetReconcilePollerFactory(TReconcilePollerFactory Factory) {
  std::lock_guard Guard(Slot().Lock);
  Slot().Factory = std::move(Factory);
}

TReconcileStart StartReconcilePoller(TEvent* ShutdownEvent) {
  std::lock_guard Guard(Slot().Lock);
  if (Slot().ShuttingDown) return TReconcileStart::ShuttingDown;
  if (Slot().Poller) return TReconcileStart::AlreadyRunning;
  if (Slot().Factory) {
    Slot().Poller = Slot().Factory(ShutdownEvent);
    return Slot().Poller ? TReconcileStart::Started : TReconcileStart::Unavailable;
  }
  auto Poller = std::make_shared<TReconcileQueue>(ShutdownEvent);
  SetReconcileQueue(Poller);
  Slot().Poller = std::move(Poller);
  return TReconcileStart::Started;
}

bool StopReconcilePoller() {
  // Freed under the lock: a start that comes meanwhile waits until the old thread is gone.
  std::lock_guard Guard(Slot().Lock);
  if (!Slot().Poller) return false;
  // Unpublished before the reset, so GetReconcileQueue stops returning it; a caller that still
  // holds the pointer keeps the object alive until it lets go.
  ClearReconcileQueue();
  Slot().Poller.reset();
  return true;
}

bool IsReconcilePollerRunning() {
  std::lock_guard Guard(Slot().Lock);
  return Slot().Poller != nullptr;
}

void BeginReconcileShutdown() {
  std::lock_guard Guard(Slot().Lock);
  Slot().ShuttingDown = true;
  ClearReconcileQueue();
  Slot().Poller.reset();
}

void ResetReconcileShutdown() {
  std::lock_guard Guard(Slot().Lock);
  Slot().ShuttingDown = false;
}

}  // namespace orv

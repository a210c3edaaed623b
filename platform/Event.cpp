/*
 * Implements a Win32-style event as a flag under a mutex, with a condition variable for WaitFor
 * and a list of registered waiters for WaitForAny. An eventfd, made only when NativeHandle is
 * first asked for, mirrors the flag: it is written on each change to set and read on each change
 * to clear, so its counter stays at 0 or 1. Auto-reset signals are consumed only in
 * TryConsumeLocked, which clears the flag and the descriptor together.
 */
#include "platform/Event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace orv {

namespace {
using TClock = std::chrono::steady_clock;

TClock::time_point DeadlineAfter(uint32_t TimeoutMs) {
  // time_point::max() marks no limit; both waits compare against it to pick the untimed wait.
  if (TimeoutMs == kInfinite) return TClock::time_point::max();
  return TClock::now() + std::chrono::milliseconds(TimeoutMs);
}
}  // namespace

TEvent::TEvent(bool ManualReset, bool InitialState)
    : FManualReset(ManualReset), FState(InitialState) {}

TEvent::~TEvent() {
  if (FFd >= 0) close(FFd);
}

int TEvent::NativeHandle() const {
  std::lock_guard Lock(FMutex);
  if (FFd < 0) {
    // Made under the lock with count 1 when the event is already set, so it starts in step with
    // FState.
    FFd = eventfd(FState ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FFd < 0) throw std::runtime_error("eventfd failed");
  }
  return FFd;
}

void TEvent::SetFdLocked(bool State) {
  if (FFd < 0) return;
  uint64_t Value = 1;
  // One read of a non-semaphore eventfd resets its counter to 0, so a single read clears it.
  if (State) {
    (void)!write(FFd, &Value, sizeof Value);
  } else {
    (void)!read(FFd, &Value, sizeof Value);
  }
}

void TEvent::Set() {
  std::vector<TWaiter*> Waiters;
  {
    std::lock_guard Lock(FMutex);
    // Only a change from clear to set writes the descriptor, so repeated Set calls leave its
    // counter at 1.
    if (!FState) {
      FState = true;
      SetFdLocked(true);
    }
    Waiters = FWaiters;
    if (FManualReset) {
      FCond.notify_all();
    } else {
      FCond.notify_one();
    }
    // Waiters of WaitForAny are notified while the event lock is held, so a waiter
    // cannot unregister and free itself in between.
    for (TWaiter* Waiter : Waiters) {
      std::lock_guard WaiterLock(Waiter->Mutex);
      // Woken is set under the waiter's own mutex so it cannot fall between that waiter's
      // predicate check and its sleep.
      Waiter->Woken = true;
      Waiter->Cond.notify_one();
    }
  }
}

void TEvent::Reset() {
  std::lock_guard Lock(FMutex);
  if (FState) {
    FState = false;
    SetFdLocked(false);
  }
}

bool TEvent::IsSet() const {
  std::lock_guard Lock(FMutex);
  return FState;
}

bool TEvent::TryConsumeLocked() {
  if (!FState) return false;
  // The auto-reset signal is consumed here, so of several woken threads only the first to take the
  // lock gets it.
  if (!FManualReset) {
    FState = false;
    SetFdLocked(false);
  }
  return true;
}

TWaitResult TEvent::WaitFor(uint32_t TimeoutMs) {
  const auto Deadline = DeadlineAfter(TimeoutMs);
  std::unique_lock Lock(FMutex);
  // Loops because a wakeup may be spurious or the signal may already have been taken by another
  // thread.
  while (!TryConsumeLocked()) {
    if (Deadline == TClock::time_point::max()) {
      FCond.wait(Lock);
    } else if (FCond.wait_until(Lock, Deadline) == std::cv_status::timeout) {
      // One last try after the time-out, so a Set that races with the deadline still counts.
      if (TryConsumeLocked()) return TWaitResult::Signaled;
      return TWaitResult::Timeout;
    }
  }
  return TWaitResult::Signaled;
}

int TEvent::WaitForAny(std::initializer_list<TEvent*> Events, uint32_t TimeoutMs) {
  return WaitForAny(std::vector<TEvent*>(Events), TimeoutMs);
}

int TEvent::WaitForAny(const std::vector<TEvent*>& Events, uint32_t TimeoutMs) {
  const auto Deadline = DeadlineAfter(TimeoutMs);
  TWaiter Waiter;
  auto TryAll = [&]() -> int {
    for (size_t Index = 0; Index < Events.size(); ++Index) {
      std::lock_guard Lock(Events[Index]->FMutex);
      if (Events[Index]->TryConsumeLocked()) return static_cast<int>(Index);
    }
    return -1;
  };
  auto Register = [&](bool Add) {
    for (TEvent* Event : Events) {
      std::lock_guard Lock(Event->FMutex);
      auto& List = Event->FWaiters;
      if (Add) {
        List.push_back(&Waiter);
      } else {
        List.erase(std::remove(List.begin(), List.end(), &Waiter), List.end());
      }
    }
  };
  for (;;) {
    {
      std::lock_guard Lock(Waiter.Mutex);
      // Cleared before registering so that a wake from an earlier round cannot skip this round's
      // wait.
      Waiter.Woken = false;
    }
    // Registering before trying means a Set that comes after TryAll still finds this waiter and
    // sets Woken, so the signal is not lost.
    Register(true);
    // Consumes at most one event: with events 0 and 1 both set it returns 0, and event 1 keeps its
    // signal.
    int Hit = TryAll();
    if (Hit < 0) {
      std::unique_lock Lock(Waiter.Mutex);
      if (Deadline == TClock::time_point::max()) {
        Waiter.Cond.wait(Lock, [&] { return Waiter.Woken; });
      } else {
        Waiter.Cond.wait_until(Lock, Deadline, [&] { return Waiter.Woken; });
      }
    }
    // Waiter lives on this stack, so it must leave every event's list before the function returns.
    Register(false);
    if (Hit >= 0) return Hit;
    // Woken only says some event was set, and another thread may have consumed it since, hence
    // this retry and the loop until the deadline.
    Hit = TryAll();
    if (Hit >= 0) return Hit;
    if (TClock::now() >= Deadline) return -1;
  }
}

}  // namespace orv

#pragma once
// Win32-style events: manual or automatic reset, wait with time-out, wait on several.
// Each event also owns an eventfd that is readable exactly while the event is set,
// so code that polls file descriptors (inotify, sockets) can wait on it too.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <vector>

namespace orv {

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;

enum class TWaitResult { Signaled, Timeout };

class TEvent {
 public:
  // ManualReset: stays set until Reset; otherwise one waiter consumes the signal.
  explicit TEvent(bool ManualReset, bool InitialState = false);
  ~TEvent();
  TEvent(const TEvent&) = delete;
  TEvent& operator=(const TEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // Waits at most TimeoutMs milliseconds (kInfinite: no limit). Thread-safe.
  TWaitResult WaitFor(uint32_t TimeoutMs);

  // Readable while the event is set. Polling it does not consume an auto-reset signal.
  // Made on first use, so events that are only waited on cost no descriptor. Raises
  // std::runtime_error when the system refuses one.
  int NativeHandle() const;

  // Waits until any of Events is set; returns its index, or -1 on time-out. When several
  // are set the lowest index wins, as WaitForMultipleObjects does.
  static int WaitForAny(std::initializer_list<TEvent*> Events, uint32_t TimeoutMs);
  static int WaitForAny(const std::vector<TEvent*>& Events, uint32_t TimeoutMs);

 private:
  struct TWaiter {
    std::mutex Mutex;
    std::condition_variable Cond;
    bool Woken = false;
  };
  bool TryConsumeLocked();
  void SetFdLocked(bool State);

  mutable std::mutex FMutex;
  std::condition_variable FCond;
  std::vector<TWaiter*> FWaiters;
  const bool FManualReset;
  bool FState;
  mutable int FFd = -1;  // -1 until NativeHandle is first called
};

}  // namespace orv

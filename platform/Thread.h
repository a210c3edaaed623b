#pragma once
// Base class of long-lived worker threads: derive, override Execute, call Start.
// Derived classes must call Join (directly or through StopAndJoin) in their own
// destructor, before their members go away.

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <thread>

#include "platform/Event.h"

namespace orv {

// Called on the thread with what escaped its Execute (nullptr when that was not a
// std::exception); the thread then ends. Set once at start, before threads run.
using TThreadExceptionHook = void (*)(const std::exception* Error);
void SetThreadExceptionHook(TThreadExceptionHook Hook);

// The top of a long-lived thread: gives it an alternate signal stack and hands what
// escapes Body to the hook instead of ending the process. TThread runs Execute in it;
// threads made with std::thread wrap their loop in it.
void RunThreadBody(const std::function<void()>& Body) noexcept;

// Each thread has an alternate signal stack, so that a fatal signal is reported even
// after a stack overflow.
class TThread {
 public:
  TThread() = default;
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  void Start();
  void Terminate() { FTerminated.store(true); }
  bool Terminated() const { return FTerminated.load(); }
  bool Finished() const { return FFinished.IsSet(); }

  // Waits for Execute to return; true when it did within TimeoutMs.
  bool WaitForFinish(uint32_t TimeoutMs);
  // Waits without limit and joins the OS thread. Safe to call more than once.
  void Join();
  // Leaves the OS thread running on its own; the object must then outlive it.
  void Detach();

 protected:
  virtual void Execute() = 0;

 private:
  std::thread FThread;
  std::atomic<bool> FTerminated{false};
  TEvent FFinished{true};
};

}  // namespace orv

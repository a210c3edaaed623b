#pragma once
// Runtime of the Kroll network engine: the reference-counted base object, the engine's
// thread base and thread context, lock, event and semaphore wrappers, the engine's
// exceptions, its clock and the 4-byte length packing.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>

#include "platform/Thread.h"

namespace orv {

// Base of the engine's objects. Born with one reference (the creator's); the object
// deletes itself when ReleaseObject takes the count from 1 to 0. The channel and the
// requests derive from it but keep reference counts of their own.
class TDnObject {
 public:
  TDnObject() = default;
  virtual ~TDnObject() = default;
  TDnObject(const TDnObject&) = delete;
  TDnObject& operator=(const TDnObject&) = delete;

  // Atomic; return the new count.
  int32_t AddRefObject();
  int32_t ReleaseObject();

 private:
  std::atomic<int32_t> FRefCount{1};
};

class TDnThreadContext;

// An engine thread: created suspended, started by Run. Its body runs BeforeRun,
// ThreadRoutine and AfterRun. A std::exception escaping ThreadRoutine is written to
// the service log and ends the routine (AfterRun still runs); anything else ends the
// thread silently. Derived classes must Join in their own destructor.
class TDnThread : public TThread {
 public:
  TDnThread() = default;

  void Run() { Start(); }

  // The context handed to handlers run on this thread; not owned, may be null.
  TDnThreadContext* Context() const { return FContext; }
  void SetContext(TDnThreadContext* Context) { FContext = Context; }

  // Changed only through a TDnThreadContext, atomically.
  int32_t RefCount() const { return FRefCount.load(); }

 protected:
  virtual void BeforeRun() = 0;
  virtual void AfterRun() = 0;
  virtual void ThreadRoutine() = 0;

 private:
  friend class TDnThreadContext;
  void Execute() final;

  TDnThreadContext* FContext = nullptr;
  std::atomic<int32_t> FRefCount{0};
};

// The opaque value every completion handler receives. Grab and Release count users of
// the owner thread; both do nothing without one.
class TDnThreadContext {
 public:
  explicit TDnThreadContext(TDnThread* OwnerThread = nullptr) : FOwnerThread(OwnerThread) {}
  virtual ~TDnThreadContext() = default;

  TDnThread* OwnerThread() const { return FOwnerThread; }
  void Grab();
  void Release();

 private:
  TDnThread* FOwnerThread;
};

// A lock that its holder may take again. Acquire/Release, or lock/unlock for
// std::lock_guard.
class TDnMutex {
 public:
  void Acquire() { FMutex.lock(); }
  void Release() { FMutex.unlock(); }
  void lock() { FMutex.lock(); }
  void unlock() { FMutex.unlock(); }

 private:
  std::recursive_mutex FMutex;
};

enum class TDnWaitResult { dwrTimeOut, dwrSignaled, dwrFailed };

inline constexpr uint32_t kDnInfinite = 0xFFFFFFFFu;

// An auto-reset event, initially not signalled. SetEvent releases one waiter (or the
// next one to wait); Pulse releases one thread that is waiting now, if any, and leaves
// the event not signalled. Thread-safe.
class TDnEvent {
 public:
  void Pulse();
  void SetEvent();
  TDnWaitResult WaitFor(uint32_t TimeoutMs = kDnInfinite);

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  bool FSignaled = false;
  int FWaiting = 0;
  int FPulses = 0;
};

// A counting semaphore. Release fails (returns false) when it would pass MaxCount.
// Thread-safe.
class TDnSemaphore {
 public:
  TDnSemaphore(int32_t InitialCount, int32_t MaxCount);
  TDnWaitResult Wait(uint32_t TimeoutMs = kDnInfinite);
  bool Release();

 private:
  std::mutex FMutex;
  std::condition_variable FCond;
  int32_t FCount;
  const int32_t FMaxCount;
};

// The engine's exception. ErrorCode indexes the error texts of DnConst.h;
// ErrorSubCode is a detail number (the platform error for EDnWindowsException).
// what() is empty unless details were given.
class EDnException : public std::runtime_error {
 public:
  EDnException(int32_t Code, int32_t SubCode);
  // what(): "Error code is <Code>. Error subcode is <SubCode>. Details are <Details>".
  EDnException(int32_t Code, int32_t SubCode, const std::string& Details);
  // A plain message: what() is Message, code and sub-code 0.
  explicit EDnException(const std::string& Message);

  int32_t ErrorCode() const { return FErrorCode; }
  int32_t ErrorSubCode() const { return FErrorSubCode; }
  // The code's text, then " Details are: " and the details when there are any.
  std::string ErrorMessage() const;

 protected:
  int32_t FErrorCode;
  int32_t FErrorSubCode;
  std::string FErrorMessage;
};

// A platform (socket) error: code 0, subcode the error, details the system's text for
// it (at most 511 characters).
class EDnWindowsException : public EDnException {
 public:
  explicit EDnWindowsException(uint32_t PlatformError);
};

// Whole seconds since the engine's clock started (at program start), rounded to
// nearest. Monotonic: a change of the wall clock does not move it.
uint32_t SecondsSinceEngineStart();
// The rounding both engine clocks use: Elapsed in whole seconds, halves rounded up.
uint32_t RoundToWholeSeconds(std::chrono::nanoseconds Elapsed);

// Value's 4 bytes, least significant first.
std::string PackInt32(int32_t Value);

// The engine's check for an old Windows; Linux always passes it.
bool IsNT4OrLater();

}  // namespace orv

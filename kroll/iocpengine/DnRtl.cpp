/*
 * Implements the engine runtime on the standard library: an atomic self-deleting count, the thread
 * body around the derived routine, a per-thread user count, an event and a semaphore built on a
 * mutex and a condition variable, the exceptions, a monotonic seconds clock and little-endian
 * packing. The event and the semaphore turn a millisecond time-out into a steady-clock deadline
 * through DeadlineAfter.
 */
#include "kroll/iocpengine/DnRtl.h"

#include "core/Logging.h"
#include "kroll/iocpengine/DnConst.h"
#include "platform/SocketErrors.h"

namespace orv {

namespace {

const std::chrono::steady_clock::time_point GEngineStart = std::chrono::steady_clock::now();

std::chrono::steady_clock::time_point DeadlineAfter(uint32_t TimeoutMs) {
  // kDnInfinite (4,294,967,295 ms) maps to the farthest time point, which means no deadline.
  if (TimeoutMs == kDnInfinite) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(TimeoutMs);
}

}  // namespace

// fetch_add returns the old value, so adding 1 gives the new count.
int32_t TDnObject::AddRefObject() { return FRefCount.fetch_add(1) + 1; }

int32_t TDnObject::ReleaseObject() {
  const int32_t Count = FRefCount.fetch_sub(1) - 1;
  // Once the count reaches 0 the object is gone, and the caller must not touch it afterwards.
  if (Count == 0) delete this;
  return Count;
}

void TDnThread::Execute() {
  // BeforeRun is outside the try, so an exception from it skips both ThreadRoutine and AfterRun.
  BeforeRun();
  try {
    ThreadRoutine();
  } catch (const std::exception& Error) {
    LogFmt("Kroll engine thread stopped: %s", Error.what());
  }
  AfterRun();
}

void TDnThreadContext::Grab() {
  if (FOwnerThread != nullptr) FOwnerThread->FRefCount.fetch_add(1);
}

void TDnThreadContext::Release() {
  if (FOwnerThread != nullptr) FOwnerThread->FRefCount.fetch_sub(1);
}

void TDnEvent::Pulse() {
  std::lock_guard Lock(FMutex);
  // Only threads already waiting may take a pulse; none left over for later waiters.
  if (FWaiting > FPulses) {
    // For example, with 2 waiting and 1 pulse pending, pulses becomes 2. A further Pulse then
    // changes nothing but the signalled state.
    ++FPulses;
    FCond.notify_all();
  }
  FSignaled = false;
}

void TDnEvent::SetEvent() {
  std::lock_guard Lock(FMutex);
  FSignaled = true;
  FCond.notify_one();
}

TDnWaitResult TDnEvent::WaitFor(uint32_t TimeoutMs) {
  const auto Deadline = DeadlineAfter(TimeoutMs);
  std::unique_lock Lock(FMutex);
  ++FWaiting;
  for (;;) {
    // A pulse is taken before the signalled state, and both are checked again after every wake-up.
    if (FPulses > 0) {
      --FPulses;
      break;
    }
    if (FSignaled) {
      FSignaled = false;
      break;
    }
    // A time-out counts only when nothing arrived in the meantime; otherwise the loop takes what
    // arrived.
    if (FCond.wait_until(Lock, Deadline) == std::cv_status::timeout && FPulses == 0 && !FSignaled) {
      --FWaiting;
      return TDnWaitResult::dwrTimeOut;
    }
  }
  --FWaiting;
  return TDnWaitResult::dwrSignaled;
}

TDnSemaphore::TDnSemaphore(int32_t InitialCount, int32_t MaxCount)
    : FCount(InitialCount), FMaxCount(MaxCount) {
  // Requires 0 ≤ InitialCount ≤ MaxCount and MaxCount ≥ 1.
  if (InitialCount < 0 || MaxCount <= 0 || InitialCount > MaxCount) {
    throw EDnWindowsException(kErrorInvalidParameter);
  }
}

TDnWaitResult TDnSemaphore::Wait(uint32_t TimeoutMs) {
  std::unique_lock Lock(FMutex);
  // The predicate form returns false only when the deadline passed with the count still at 0.
  if (!FCond.wait_until(Lock, DeadlineAfter(TimeoutMs), [this] { return FCount > 0; })) {
    return TDnWaitResult::dwrTimeOut;
  }
  --FCount;
  return TDnWaitResult::dwrSignaled;
}

bool TDnSemaphore::Release() {
  std::lock_guard Lock(FMutex);
  // For example, with a maximum of 2 and a count of 2, this returns false and leaves the count
  // unchanged.
  if (FCount >= FMaxCount) return false;
  ++FCount;
  FCond.notify_one();
  return true;
}

EDnException::EDnException(int32_t Code, int32_t SubCode)
    : std::runtime_error(""), FErrorCode(Code), FErrorSubCode(SubCode) {}

EDnException::EDnException(int32_t Code, int32_t SubCode, const std::string& Details)
    : std::runtime_error("Error code is " + std::to_string(Code) + ". Error subcode is " +
                         std::to_string(SubCode) + ". Details are " + Details),
      FErrorCode(Code),
      FErrorSubCode(SubCode),
      FErrorMessage(Details) {}

EDnException::EDnException(const std::string& Message)
    : std::runtime_error(Message), FErrorCode(0), FErrorSubCode(0) {}

std::string EDnException::ErrorMessage() const {
  std::string Text = DnErrorText(FErrorCode);
  if (!FErrorMessage.empty()) Text += " Details are: " + FErrorMessage;
  return Text;
}

EDnWindowsException::EDnWindowsException(uint32_t PlatformError)
    : EDnException(kDnErrWin32Error, static_cast<int32_t>(PlatformError)) {
  FErrorMessage = SocketErrorText(PlatformError).substr(0, 511);
}

uint32_t RoundToWholeSeconds(std::chrono::nanoseconds Elapsed) {
  using std::chrono::milliseconds;
  const auto Ms = std::chrono::duration_cast<milliseconds>(Elapsed).count();
  // 1,499 ms gives 1 and 1,500 ms gives 2; zero or negative gives 0.
  if (Ms <= 0) return 0;
  return static_cast<uint32_t>((Ms + 500) / 1000);
}

uint32_t SecondsSinceEngineStart() {
  return RoundToWholeSeconds(std::chrono::steady_clock::now() - GEngineStart);
}

std::string PackInt32(int32_t Value) {
  const auto Bits = static_cast<uint32_t>(Value);
  std::string Bytes(4, '\0');
  for (int Index = 0; Index < 4; ++Index) {
    // Byte Index holds bits 8·Index to 8·Index+7. For example, -2 (0xFFFFFFFE) gives FE FF FF FF.
    Bytes[Index] = static_cast<char>((Bits >> (8 * Index)) & 0xFF);
  }
  return Bytes;
}

bool IsNT4OrLater() { return true; }

}  // namespace orv

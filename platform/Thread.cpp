#include "platform/Thread.h"

#include "platform/FatalSignals.h"

namespace orv {

namespace {
std::atomic<TThreadExceptionHook> GExceptionHook{nullptr};

void ReportEscaped(const std::exception* Error) noexcept {
  const TThreadExceptionHook Hook = GExceptionHook.load();
  if (!Hook) return;
  try {
    Hook(Error);
  } catch (...) {
    // The hook reports; a failure there must not end the process.
  }
}
}  // namespace

void SetThreadExceptionHook(TThreadExceptionHook Hook) { GExceptionHook.store(Hook); }

void RunThreadBody(const std::function<void()>& Body) noexcept {
  TAltSignalStack SignalStack;
  try {
    Body();
  } catch (const std::exception& Error) {
    ReportEscaped(&Error);
  } catch (...) {
    ReportEscaped(nullptr);
  }
}

TThread::~TThread() { Join(); }

void TThread::Start() {
  FThread = std::thread([this] {
    // Execute catches at its own top; what still escapes is reported, never rethrown.
    RunThreadBody([this] { Execute(); });
    FFinished.Set();
  });
}

bool TThread::WaitForFinish(uint32_t TimeoutMs) {
  if (!FThread.joinable()) return true;
  return FFinished.WaitFor(TimeoutMs) == TWaitResult::Signaled;
}

void TThread::Join() {
  if (FThread.joinable() && FThread.get_id() != std::this_thread::get_id()) FThread.join();
}

void TThread::Detach() {
  if (FThread.joinable()) FThread.detach();
}

}  // namespace orv

#include "platform/Thread.h"

namespace orv {

TThread::~TThread() { Join(); }

void TThread::Start() {
  FThread = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      // Execute catches at its own top; nothing may escape a thread.
    }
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

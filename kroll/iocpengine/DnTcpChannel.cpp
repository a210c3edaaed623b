#include "kroll/iocpengine/DnTcpChannel.h"

#include "kroll/iocpengine/DnAbstractExecutor.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTimerEngine.h"

namespace orv {

TDnTcpChannel::TDnTcpChannel(TDnTcpReactor* Reactor, int Socket, const sockaddr_in& RemoteAddr)
    : FRemoteAddr(RemoteAddr), FSocketType(AF_INET), FSocket(Socket), FReactor(Reactor) {
  FRemoteAddr.sin_family = AF_INET;
  Init();
}

TDnTcpChannel::TDnTcpChannel(TDnTcpReactor* Reactor) : FReactor(Reactor) { Init(); }

TDnTcpChannel::~TDnTcpChannel() {
  // Another thread may still be leaving the lock (the Release that posted our delete
  // signal); wait for it.
  FRunGuard.Acquire();
  FRunGuard.Release();
  const int Socket = FSocket.exchange(kDnInvalidSocket);
  if (Socket != kDnInvalidSocket) CloseSocket(Socket);
}

void TDnTcpChannel::Init() { FTimeOut.store(0); }

void TDnTcpChannel::CloseSocketHandle() {
  std::lock_guard Guard(FRunGuard);
  const int Socket = FSocket.load();
  if (Socket == kDnInvalidSocket) return;
  shutdown(Socket, SHUT_WR);
  CloseSocket(Socket);
  FSocket.store(kDnInvalidSocket);
}

void TDnTcpChannel::AddRef(TDnIORequestType, const char*) {
  std::lock_guard Guard(FRunGuard);
  ++FRefCount;
}

void TDnTcpChannel::Release(TDnIORequestType, const char*) {
  std::lock_guard Guard(FRunGuard);
  --FRefCount;
  if (FRefCount <= 0 && !FDeletePosted) {
    FDeletePosted = true;
    if (FReactor != nullptr) FReactor->PostDeleteSignal(this);
  }
}

bool TDnTcpChannel::IsFinished() {
  std::lock_guard Guard(FRunGuard);
  return FRefCount == 0;
}

int32_t TDnTcpChannel::RefCount() {
  std::lock_guard Guard(FRunGuard);
  return FRefCount;
}

void TDnTcpChannel::SetTimeOut(uint32_t Value) {
  std::lock_guard Guard(FRunGuard);
  if (FTimeOut.load() != 0) throw EDnException(kDnErrTimeoutTwice, 0);
  FTimeOut.store(Value);
}

std::chrono::system_clock::time_point TDnTcpChannel::LastIOTime() const {
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(FLastIOTime.load()));
}

void TDnTcpChannel::SetLastIOTime(std::chrono::system_clock::time_point Value) {
  FLastIOTime.store(Value.time_since_epoch().count());
}

void TDnTcpChannel::HandleTimeoutMsg(TDnAbstractExecutor* Executor) {
  const uint32_t Limit = TimeOut();
  if (Limit == 0) return;
  const uint32_t IdleSeconds = RoundToWholeSeconds(std::chrono::system_clock::now() - LastIOTime());
  if (IdleSeconds > Limit) {
    if (Executor != nullptr) Executor->PostEvent(new TDnTcpTimeoutRequest(this));
    return;
  }
  TDnTimerEngine* Timer = FReactor != nullptr ? FReactor->Timer() : nullptr;
  if (Timer != nullptr) Timer->RequestTimerNotify(this, Limit);
}

void TDnTcpChannel::ExecuteNext(TDnTcpRequest* Request) {
  std::lock_guard Guard(FRunGuard);
  DeleteRequest(Request);
}

void TDnTcpChannel::DeleteRequest(TDnTcpRequest* Request) {
  std::lock_guard Guard(FRunGuard);
  delete Request;
}

void TDnTcpTimeoutRequest::CallHandler(TDnThreadContext* Context) {
  if (FChannel != nullptr && FChannel->Reactor() != nullptr) {
    FChannel->Reactor()->DoTimeout(Context, FChannel);
  }
}

}  // namespace orv

#pragma once
// One TCP connection of the engine.
//
// This unit holds what the reactor and the timer engine rely on: the socket, the
// channel's own reference count, the idle time-out (TimeOut, TimeoutTact,
// HandleTimeoutMsg), the channel's lock, the Outgoing queue, and the disposal of a
// finished request (ExecuteNext). The request queues (RunRequest, the start of the next
// queued request in ExecuteNext, DeleteNonActiveRequests), the read-ahead cache, client
// set-up (InitClient) and the address queries come with the concrete requests.
//
// Lifetime: the count starts at 0. Every holder takes one reference with AddRef and
// gives it back with exactly one Release: each request, the reactor's channel list,
// each timer entry or time-out signal in flight, a user signal in flight, the
// connecter while it connects. When the count falls to 0 the channel posts its delete
// signal to the reactor, once, and a reactor worker destroys it.
//
// Threads: AddRef, Release, CloseSocketHandle, ExecuteNext and SetTimeOut take the
// channel's lock (recursive). The reactor's guard may be held while it is taken, never
// the other way round. TimeOut and TimeoutTact may be read from any thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>

#include "kroll/iocpengine/DnDataQueue.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/iocpengine/DnTcpRequest.h"

namespace orv {

class TDnTcpReactor;
class TDnAbstractExecutor;

inline constexpr int kDnInvalidSocket = -1;

class TDnTcpChannel : public TDnObject {
 public:
  // A channel for an accepted socket, owning it, with its IPv4 remote address.
  TDnTcpChannel(TDnTcpReactor* Reactor, int Socket, const sockaddr_in& RemoteAddr);
  // A channel without address and socket.
  explicit TDnTcpChannel(TDnTcpReactor* Reactor = nullptr);
  // Waits until no other thread holds the lock; closes a socket still open.
  ~TDnTcpChannel() override;

  // Clears the time-out. Every constructor of this class ends with it; a derived class
  // that overrides it calls its own from its constructor (C++ does not dispatch to it
  // during this class's construction).
  virtual void Init();

  TDnTcpReactor* Reactor() const { return FReactor; }
  int SocketHandle() const { return FSocket.load(); }
  bool IsClosed() const { return FSocket.load() == kDnInvalidSocket; }
  // Under the lock, when the socket is open: shuts its sending side down and closes it
  // (pending operations end with 995).
  void CloseSocketHandle();

  void Lock() { FRunGuard.Acquire(); }
  void Unlock() { FRunGuard.Release(); }
  void lock() { FRunGuard.Acquire(); }
  void unlock() { FRunGuard.Release(); }

  // Type only labels the holder (and Comment the call), for reading the code.
  void AddRef(TDnIORequestType Type, const char* Comment = "");
  void Release(TDnIORequestType Type, const char* Comment = "");
  bool IsFinished();
  int32_t RefCount();

  // Idle time-out in tacts (seconds); 0 = none. Raises EDnException code 12 when a
  // non-zero time-out is set already; set it through the reactor's SetTimeout.
  uint32_t TimeOut() const { return FTimeOut.load(); }
  void SetTimeOut(uint32_t Value);
  // The timer tact at which the time-out falls due.
  uint32_t TimeoutTact() const { return FTimeoutTact.load(); }
  void SetTimeoutTact(uint32_t Value) { FTimeoutTact.store(Value); }
  // A moment of last activity that a user may set; the engine never sets it.
  std::chrono::system_clock::time_point LastIOTime() const;
  void SetLastIOTime(std::chrono::system_clock::time_point Value);

  // A byte queue (8,192 bytes, growing by 8,192) kept for the channel's user.
  TDnDataQueue& Outgoing() { return FOutgoingQueue; }

  // Run on a worker when the channel's time-out signal arrives: idle longer than
  // TimeOut (counted from LastIOTime) -> a time-out request to Executor, which fires
  // the reactor's OnTimeout; otherwise the channel goes back on the timer for TimeOut
  // more tacts.
  void HandleTimeoutMsg(TDnAbstractExecutor* Executor);

  // Called on a worker after Request's handler ran: disposes of Request.
  void ExecuteNext(TDnTcpRequest* Request);
  // Destroys Request.
  void DeleteRequest(TDnTcpRequest* Request);

  // The request a context record points to.
  static TDnTcpRequest* MatchingRequest(TOverlapped* Context) {
    return TDnTcpRequest::FromOverlapped(Context);
  }

 protected:
  sockaddr_in FRemoteAddr{};
  int32_t FSocketType = 0;  // AF_INET, AF_INET6 or 0

 private:
  std::atomic<int> FSocket{kDnInvalidSocket};
  TDnTcpReactor* const FReactor;
  TDnMutex FRunGuard;
  std::atomic<uint32_t> FTimeOut{0};
  int32_t FRefCount = 0;
  std::atomic<uint32_t> FTimeoutTact{0};
  std::atomic<std::chrono::system_clock::rep> FLastIOTime{0};
  bool FDeletePosted = false;
  TDnDataQueue FOutgoingQueue{8192, 8192};
};

// The signal that a channel was idle for its whole time-out: made by HandleTimeoutMsg
// and handed straight to the executor, which destroys it after its handler (the
// reactor's DoTimeout).
class TDnTcpTimeoutRequest : public TDnTcpRequest {
 public:
  explicit TDnTcpTimeoutRequest(TDnTcpChannel* Channel)
      : TDnTcpRequest(Channel, nullptr, TDnIORequestType::rtTimeoutEvent) {}

  void ReExecute() override {}
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtTimeoutEvent; }
  bool IsPureSignal() const override { return true; }
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t) override {}
};

}  // namespace orv

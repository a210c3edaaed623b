#pragma once
// One TCP connection of the engine: its socket, the remote address, the queues of
// read and write requests waiting their turn, the close and connect requests, a small
// read-ahead cache for line reads, the idle time-out and the channel's own reference
// count.
//
// Requests run through the channel (RunRequest): at most one read and one write are
// in progress at a time, the rest wait in arrival order. A graceful close waits for
// the reads, writes and connect in progress; a brutal one starts at once. Once a close
// is accepted, every new request is destroyed without a handler call.
//
// Lifetime: the count starts at 0. Every holder takes one reference with AddRef and
// gives it back with exactly one Release: each request, the reactor's channel list,
// each timer entry or time-out signal in flight, a user signal in flight, the
// connecter while it connects. When the count falls to 0 the channel posts its delete
// signal to the reactor, once, and a reactor worker destroys it.
//
// Threads: RunRequest, ExecuteNext, DeleteNonActiveRequests, the cache, AddRef,
// Release, CloseSocketHandle and SetTimeOut take the channel's lock (recursive).
// Requests are started only under it. The reactor's guard may be held while it is
// taken, never the other way round. TimeOut and TimeoutTact may be read from any
// thread.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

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
  // An outgoing channel for RemoteIP (an IPv4 or IPv6 literal) and Port, with a new
  // non-blocking stream socket of that family. Raises EDnWindowsException with the
  // socket error when no socket can be made.
  TDnTcpChannel(TDnTcpReactor* Reactor, const std::string& RemoteIP, uint16_t Port);
  // A channel without address and socket.
  explicit TDnTcpChannel(TDnTcpReactor* Reactor = nullptr);
  // Waits until no other thread holds the lock; closes a socket still open; destroys
  // CustomData when owned. Requests still listed are not destroyed: a channel is
  // destroyed only when no request holds it.
  ~TDnTcpChannel() override;

  // Clears the tracker, the closing and connecting requests, CustomData, the cache,
  // the time-out and the closing mark. Every constructor of this class ends with it; a
  // derived class that overrides it calls its own from its constructor (C++ does not
  // dispatch to it during this class's construction).
  virtual void Init();

  TDnTcpReactor* Reactor() const { return FReactor; }
  int SocketHandle() const { return FSocket.load(); }
  bool IsClosed() const { return FSocket.load() == kDnInvalidSocket; }
  // A close request has been accepted (started or waiting).
  bool IsClosing();
  bool IsClient() const { return FClient; }
  // Under the lock, when the socket is open: shuts its sending side down and closes it
  // (pending operations end with 995).
  void CloseSocketHandle();

  // A user's binding; the engine does not use it.
  void* Tracker() const { return FTracker; }
  bool IsBound() const { return FTracker != nullptr; }
  void Bind(void* Tracker) { FTracker = Tracker; }
  void Unbind() { FTracker = nullptr; }
  // A user's object, destroyed with the channel when OwnsCustomData is set.
  TDnObject* CustomData() const { return FCustomData; }
  void SetCustomData(TDnObject* Value) { FCustomData = Value; }
  bool OwnsCustomData() const { return FOwnsCustomData; }
  void SetOwnsCustomData(bool Value) { FOwnsCustomData = Value; }

  // The address family: AF_INET, AF_INET6, or 0 when none is known.
  int32_t SocketType() const { return FSocketType; }
  // The address record of the family (null when none is known) and its size (16 for
  // IPv4, 28 otherwise), as connect takes them.
  const sockaddr* RemoteAddrPtr() const;
  socklen_t RemoteAddrSize() const;
  // The remote port in host order (0 when no family is known).
  uint16_t RemotePort() const;
  // The remote address in text form ("127.0.0.1"); empty when no family is known.
  std::string RemoteAddr() const;
  std::string RemoteHost() const { return RemoteAddr(); }
  // True switches TCP no-delay on (the Nagle algorithm off).
  void SetNagle(bool Value);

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

  // The read-ahead cache. Add2Cache appends and returns the new length (0, changing
  // nothing, for an empty block); InsertToCache puts the bytes in front;
  // ExtractFromCache moves up to BlockSize bytes from the front into Block and returns
  // how many.
  int32_t Add2Cache(const uint8_t* Block, int32_t BlockSize);
  void InsertToCache(const uint8_t* Block, int32_t BlockSize);
  int32_t ExtractFromCache(uint8_t* Block, int32_t BlockSize);
  bool CacheHasData();

  // Hooks for derived channels; a read calls StopTimeOutTracking when it ends with an
  // error or with 0 bytes.
  virtual void StopTimeOutTracking() {}
  virtual void EnsureSending() {}

  // Run on a worker when the channel's time-out signal arrives: idle longer than
  // TimeOut (counted from LastIOTime) -> a time-out request to Executor, which fires
  // the reactor's OnTimeout; otherwise the channel goes back on the timer for TimeOut
  // more tacts.
  void HandleTimeoutMsg(TDnAbstractExecutor* Executor);

  // Takes over Request (read, write, connect, close) and queues or starts it; on a
  // closed or closing channel, or for a kind a channel does not run, destroys it at
  // once without a handler call.
  void RunRequest(TDnTcpRequest* Request);
  // Called on a worker after Request's handler ran: destroys Request and starts what
  // comes next (a waiting close first).
  void ExecuteNext(TDnTcpRequest* Request);
  // Takes Request out of wherever the channel keeps it and destroys it.
  void DeleteRequest(TDnTcpRequest* Request);
  // Destroys the queued reads and writes that have not started, without handlers.
  void DeleteNonActiveRequests();

  // The request a context record points to.
  static TDnTcpRequest* MatchingRequest(TOverlapped* Context) {
    return TDnTcpRequest::FromOverlapped(Context);
  }

 protected:
  sockaddr_in FRemoteAddr{};
  sockaddr_in6 FRemoteAddr6{};
  int32_t FSocketType = 0;  // AF_INET, AF_INET6 or 0

 private:
  void InitClient(const std::string& RemoteIP, uint16_t RemotePort);
  // Starts the closing request and drops what has not started.
  void StartClosing();

  std::string FRemoteIP;
  uint16_t FRemotePort = 0;
  std::atomic<int> FSocket{kDnInvalidSocket};
  TDnTcpReactor* const FReactor;
  std::vector<TDnTcpRequest*> FReadQueue;
  std::vector<TDnTcpRequest*> FWriteQueue;
  TDnTcpRequest* FClosingRequest = nullptr;
  TDnTcpRequest* FConnectingRequest = nullptr;
  TDnMutex FRunGuard;
  void* FTracker = nullptr;
  std::string FCache;
  TDnObject* FCustomData = nullptr;
  std::atomic<uint32_t> FTimeOut{0};
  bool FClosing = false;
  bool FClient = false;
  bool FOwnsCustomData = false;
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

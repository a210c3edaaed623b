#pragma once
// Outgoing TCP connects without waiting: the connect request starts a non-blocking
// connect on its channel's socket, and the connect watcher's one thread polls every
// pending connect (at most 63 at a time, without blocking, then sleeping 1 ms; with
// no connect pending it sleeps until one is made), ends
// the ones whose time-out passed with 10060, and hands each finished request to the
// executor, which runs its handler on the watch thread. A connect that finishes or
// fails at once is handled on the caller's thread.
//
// A connected (or timed-out) channel is posted to the reactor before its handler runs.
// A failed connect closes the channel's socket before the handler runs. Switching the
// watcher off aborts every pending connect with 10053.
//
// Threads: FGuard serialises MakeConnect and switching on and off; FThreadGuard guards
// the list of new connects that callers hand to the watch thread; the pending list
// belongs to the watch thread (and to switching off, once the thread is gone).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kroll/iocpengine/DnAbstractExecutor.h"
#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/iocpengine/DnTcpRequest.h"

namespace orv {

class TDnTcpChannel;
class TDnTcpConnectWatcher;
class TDnTcpReactor;

class IDnTcpConnectHandler {
 public:
  virtual ~IDnTcpConnectHandler() = default;
  virtual void DoConnect(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                         const std::string& IP, uint16_t Port) = 0;
  virtual void DoConnectError(TDnThreadContext* Context, TDnTcpChannel* Channel, void* Key,
                              uint32_t ErrorCode) = 0;
};

// One connect; a pure signal, destroyed by the executor after its handler. Holds a
// reference on its channel for its whole life.
class TDnTcpConnectRequest : public TDnTcpRequest {
 public:
  // Channel, Handler and Watcher must be given: EDnException code 1 otherwise.
  TDnTcpConnectRequest(TDnTcpChannel* Channel, void* Key, uint32_t TimeOut,
                       IDnTcpConnectHandler* Handler, TDnTcpConnectWatcher* Watcher);

  // Starts the connect; ErrorCode is then 0 (done), 10035 (goes on) or the failure.
  void Execute() override;
  bool IsComplete() override { return FErrorCode != kWsaIoPending; }
  void ReExecute() override {}
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtConnect; }
  bool IsPureSignal() const override { return true; }
  // 0: the handler's DoConnect with the remote address and port; any other code but
  // 10035: the socket is closed, then DoConnectError.
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t) override {}

  uint32_t TimeOut() const { return FTimeOut; }
  uint32_t StartTick() const { return FStartTick; }
  void SetErrorCode(uint32_t Value) { FErrorCode = Value; }
  // True when the time-out is set and more whole seconds than it have passed.
  bool TimedOut() const;

 private:
  IDnTcpConnectHandler* FHandler;
  TDnTcpConnectWatcher* FConnectWatcher;
  uint32_t FTimeOut;
  uint32_t FStartTick = 0;
};

class TDnTcpConnectWatcherThread : public TDnThread {
 public:
  explicit TDnTcpConnectWatcherThread(TDnTcpConnectWatcher* Watcher) : FWatcher(Watcher) {}
  ~TDnTcpConnectWatcherThread() override { Join(); }

 protected:
  void BeforeRun() override {}
  void AfterRun() override {}
  void ThreadRoutine() override;

 private:
  TDnTcpConnectWatcher* FWatcher;
};

class TDnTcpConnectWatcher {
 public:
  TDnTcpConnectWatcher() = default;
  // Switches off when active.
  ~TDnTcpConnectWatcher();
  TDnTcpConnectWatcher(const TDnTcpConnectWatcher&) = delete;
  TDnTcpConnectWatcher& operator=(const TDnTcpConnectWatcher&) = delete;

  TDnTcpReactor* Reactor() const { return FReactor; }
  void SetReactor(TDnTcpReactor* Value) { FReactor = Value; }
  TDnAbstractExecutor* Executor() const { return FExecutor; }
  void SetExecutor(TDnAbstractExecutor* Value) { FExecutor = Value; }
  TDnAbstractLogger* Logger() const { return FLogger; }
  void SetLogger(TDnAbstractLogger* Value) { FLogger = Value; }
  TDnLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TDnLogLevel Value) { FLogLevel = Value; }

  bool Active() const { return FActive.load(); }
  // On: needs reactor, logger and executor (EDnException code 11 otherwise) and starts
  // the watch thread. Off: stops it and aborts every pending connect with 10053.
  void SetActive(bool Value);

  // Starts a connect of Channel (its socket and remote address) with a time-out in
  // whole seconds (0 = none); the outcome goes to Handler.
  void MakeConnect(TDnTcpChannel* Channel, void* Key, uint32_t TimeOut,
                   IDnTcpConnectHandler* Handler);

 private:
  friend class TDnTcpConnectWatcherThread;
  // One pass of the watch thread; Position walks the pending list.
  void Watch(size_t& Position);
  // Posts the channel of a connected (or timed-out) request to the reactor and hands
  // the request to the executor.
  void Finish(TDnTcpConnectRequest* Request);
  void PostChannelOf(TDnTcpConnectRequest* Request);

  std::vector<TDnTcpConnectRequest*> FConnects;
  std::vector<TDnTcpConnectRequest*> FNewConnects;
  TDnMutex FGuard;
  TDnMutex FThreadGuard;
  TDnTcpReactor* FReactor = nullptr;
  TDnAbstractExecutor* FExecutor = nullptr;
  TDnAbstractLogger* FLogger = nullptr;
  TDnLogLevel FLogLevel = TDnLogLevel::llMandatory;
  std::atomic<bool> FActive{false};
  // Wakes the idle watch thread: a new connect, or switching off.
  TDnEvent FWork;
  std::unique_ptr<TDnTcpConnectWatcherThread> FThread;
};

}  // namespace orv

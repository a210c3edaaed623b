#pragma once
// Incoming TCP connections for the engine: a listening IPv4 socket with one accept
// outstanding at all times while active. Linux has no AcceptEx, so the listener's own
// accept thread waits for a connection and posts the accept request's packet to the
// reactor's port; the rest is the engine's ordinary path: a reactor worker hands the
// request to the executor, whose handler makes the channel (OnCreateChannel, or a plain
// TCP channel), posts it to the reactor, fires OnClientConnect and starts the next
// accept.
//
// Threads: SetActive and the settings are used by the owner; the accept handling runs
// on a reactor worker under the listener's lock. Switching off closes the listening
// socket and waits until the outstanding accept has been handled, so the reactor must
// still be active then.

#include <netinet/in.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "kroll/iocpengine/DnAbstractExecutor.h"
#include "kroll/iocpengine/DnAbstractLogger.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/iocpengine/DnTcpRequest.h"
#include "platform/Event.h"

namespace orv {

class TDnTcpChannel;
class TDnTcpListener;
class TDnTcpReactor;

using TDnClientTcpConnect = std::function<void(TDnThreadContext* Context, TDnTcpChannel* Channel)>;
// Sets ChannelImpl to a new channel for the accepted Socket (which it then owns).
using TDnCreateTcpChannel =
    std::function<void(TDnThreadContext* Context, int Socket, const sockaddr_in& Addr,
                       TDnTcpReactor* Reactor, TDnTcpChannel*& ChannelImpl)>;

class TDnTcpAcceptRequest : public TDnTcpRequest {
 public:
  explicit TDnTcpAcceptRequest(TDnTcpListener* Listener);
  ~TDnTcpAcceptRequest() override;

  // Arms the listener's accept thread for one connection.
  void Execute() override;
  bool IsComplete() override { return true; }
  void ReExecute() override { Execute(); }
  TDnIORequestType RequestType() const override { return TDnIORequestType::rtAccept; }
  void CallHandler(TDnThreadContext* Context) override;
  void SetTransferred(uint32_t) override { FReceived = 0; }

  // Set by the accept thread before it posts the packet.
  void Accepted(int Socket, const sockaddr_in& Remote, uint32_t ErrorCode);
  // No accepted socket, error 0.
  void Reset();
  // Hands the accepted socket over to the caller.
  int TakeSocket();
  const sockaddr_in& RemoteAddr() const { return FRemoteAddr; }

 private:
  TDnTcpListener* FListener;
  int FAcceptSocket = -1;
  uint32_t FReceived = 0;
  sockaddr_in FRemoteAddr{};
};

class TDnTcpListener {
 public:
  TDnTcpListener();
  // Switches off when active.
  ~TDnTcpListener();
  TDnTcpListener(const TDnTcpListener&) = delete;
  TDnTcpListener& operator=(const TDnTcpListener&) = delete;

  bool Active() const { return FActive.load(); }
  // On: listening socket bound to Address:Port with BackLog, then the first accept;
  // failures raise EDnWindowsException. Off: see the header comment.
  void SetActive(bool Value);

  // Kept; applied to no socket.
  bool UseNagle() const { return FNagle; }
  void SetUseNagle(bool Value) { FNagle = Value; }
  bool KeepAlive() const { return FKeepAlive; }
  void SetKeepAlive(bool Value) { FKeepAlive = Value; }
  const std::string& Address() const { return FAddress; }
  // Taken only when it is a dotted IPv4 address.
  void SetAddress(const std::string& Value);
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  int32_t BackLog() const { return FBackLog; }
  void SetBackLog(int32_t Value) { FBackLog = Value; }
  TDnTcpReactor* Reactor() const { return FReactor; }
  void SetReactor(TDnTcpReactor* Value) { FReactor = Value; }
  TDnAbstractExecutor* Executor() const { return FExecutor; }
  void SetExecutor(TDnAbstractExecutor* Value) { FExecutor = Value; }
  TDnAbstractLogger* Logger() const { return FLogger; }
  void SetLogger(TDnAbstractLogger* Value) { FLogger = Value; }
  TDnLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TDnLogLevel Value) { FLogLevel = Value; }
  void SetOnClientConnect(TDnClientTcpConnect Value) { FOnClientConnect = std::move(Value); }
  void SetOnCreateChannel(TDnCreateTcpChannel Value) { FOnCreateChannel = std::move(Value); }

  // Waits for the end of switching off; true when it ended within the time.
  bool WaitForShutdown(uint32_t TimeoutMs);
  bool IsShutdowned() const { return FTurningOffSignal.IsSet(); }
  void Lock() { FGuard.Acquire(); }
  void Unlock() { FGuard.Release(); }

 private:
  friend class TDnTcpAcceptRequest;
  void StartAccept();
  // A reactor worker, through the executor.
  void AcceptCompleted(TDnThreadContext* Context, TDnTcpAcceptRequest* Request, uint32_t Error);
  void AcceptLoop();
  void Post(uint32_t Bytes, TDnTcpRequest* Request);
  void LogAt(TDnLogLevel Level, const std::string& Msg);

  std::atomic<bool> FActive{false};
  bool FNagle = true;
  int FListenSocket = -1;
  std::string FAddress = "0.0.0.0";
  sockaddr_in FAddr{};
  uint16_t FPort = 7080;
  int32_t FBackLog = 5;
  TDnTcpReactor* FReactor = nullptr;
  TDnAbstractExecutor* FExecutor = nullptr;
  TDnAbstractLogger* FLogger = nullptr;
  TDnLogLevel FLogLevel = TDnLogLevel::llMandatory;
  bool FKeepAlive = false;
  TDnClientTcpConnect FOnClientConnect;
  TDnCreateTcpChannel FOnCreateChannel;
  TDnMutex FGuard;
  std::unique_ptr<TDnTcpAcceptRequest> FRequest;
  TDnSemaphore FRequestActive{1, 1};
  TEvent FTurningOffSignal{true};
  // The accept thread: armed once per accept, stopped when switching off.
  TEvent FArmSignal{false};
  TEvent FStopSignal{true};
  std::thread FAcceptThread;
};

}  // namespace orv

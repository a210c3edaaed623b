/*
 * Accepts TCP connections one at a time. The accept request's Execute arms a dedicated accept
 * thread, which polls the listening socket alongside the stop signal, accepts one connection and
 * posts the request to the reactor's completion port. The reactor path ends in AcceptCompleted,
 * which builds and posts the channel, releases FRequestActive and, while active, re-arms with
 * StartAccept. FRequestActive allows at most one outstanding accept. After switching off,
 * FTurningOffSignal is set once that accept is done, and SetActive(false) waits for it before
 * joining the thread and closing the socket.
 */
#include "kroll/iocpengine/DnTcpListener.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "platform/SocketErrors.h"
#include "platform/Thread.h"

namespace orv {

// Accept request.

TDnTcpAcceptRequest::TDnTcpAcceptRequest(TDnTcpListener* Listener)
    : TDnTcpRequest(nullptr, nullptr, TDnIORequestType::rtAccept), FListener(Listener) {}

TDnTcpAcceptRequest::~TDnTcpAcceptRequest() {
  // Closes a socket that was accepted but never taken by a channel.
  if (FAcceptSocket >= 0) close(FAcceptSocket);
}

void TDnTcpAcceptRequest::Execute() {
  TDnTcpRequest::Execute();
  // This reference covers the posted packet; Post drops it when the port does not take the packet.
  AddRef();
  FListener->FArmSignal.Set();
}

void TDnTcpAcceptRequest::Accepted(int Socket, const sockaddr_in& Remote, uint32_t ErrorCode) {
  FAcceptSocket = Socket;
  FRemoteAddr = Remote;
  FErrorCode = ErrorCode;
}

void TDnTcpAcceptRequest::Reset() {
  // A socket that was never taken is closed here before the request is reused.
  if (FAcceptSocket >= 0) close(FAcceptSocket);
  FAcceptSocket = -1;
  FErrorCode = 0;
}

int TDnTcpAcceptRequest::TakeSocket() {
  const int Socket = FAcceptSocket;
  FAcceptSocket = -1;
  return Socket;
}

void TDnTcpAcceptRequest::CallHandler(TDnThreadContext* Context) {
  FListener->AcceptCompleted(Context, this, FErrorCode);
}

// Listener.

TDnTcpListener::TDnTcpListener() { FAddr.sin_family = AF_INET; }

TDnTcpListener::~TDnTcpListener() { SetActive(false); }

void TDnTcpListener::SetAddress(const std::string& Value) {
  if (inet_addr(Value.c_str()) == INADDR_NONE) return;
  FAddress = Value;
}

void TDnTcpListener::LogAt(TDnLogLevel Level, const std::string& Msg) {
  if (FLogger == nullptr) return;
  try {
    FLogger->LogMsg(Level, Msg);
  } catch (...) {
    // Logging never stops the listener.
  }
}

void TDnTcpListener::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  if (Value) {
    std::lock_guard Guard(FGuard);
    // Both signals are cleared before the thread starts, so state left by a previous switch-off
    // cannot end the new accept loop at once.
    FTurningOffSignal.Reset();
    FStopSignal.Reset();
    FActive.store(true);
    FListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
    if (FListenSocket < 0) {
      FActive.store(false);
      throw EDnWindowsException(SetLastSocketErrorFromErrno());
    }
    FAddr = sockaddr_in{};
    FAddr.sin_family = AF_INET;
    FAddr.sin_port = htons(FPort);
    FAddr.sin_addr.s_addr = inet_addr(FAddress.c_str());
    const int On = 1;
    setsockopt(FListenSocket, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
    if (bind(FListenSocket, reinterpret_cast<sockaddr*>(&FAddr), sizeof FAddr) != 0 ||
        listen(FListenSocket, FBackLog) != 0) {
      // The error is read before close, which may change errno.
      const uint32_t Error = SetLastSocketErrorFromErrno();
      close(FListenSocket);
      FListenSocket = -1;
      FActive.store(false);
      throw EDnWindowsException(Error);
    }
    // The thread starts first, then StartAccept arms it through FArmSignal.
    FAcceptThread = std::thread([this] { RunThreadBody([this] { AcceptLoop(); }); });
    StartAccept();
    return;
  }
  // FActive is cleared and the stop signal set under FGuard, so AcceptCompleted, which also holds
  // FGuard, sees one consistent choice between re-arming and signalling the end.
  FGuard.Acquire();
  FActive.store(false);
  FStopSignal.Set();
  FGuard.Release();
  // Waits until the idle accept thread signals the end, or the aborted accept has passed through
  // AcceptCompleted on the reactor.
  FTurningOffSignal.WaitFor(kInfinite);
  if (FAcceptThread.joinable()) FAcceptThread.join();
  std::lock_guard Guard(FGuard);
  shutdown(FListenSocket, SHUT_RDWR);
  close(FListenSocket);
  FListenSocket = -1;
}

bool TDnTcpListener::WaitForShutdown(uint32_t TimeoutMs) {
  return FTurningOffSignal.WaitFor(TimeoutMs) == TWaitResult::Signaled;
}

void TDnTcpListener::StartAccept() {
  // Takes the single slot; AcceptCompleted or the stop path in AcceptLoop gives it back.
  FRequestActive.Wait();
  if (FRequest == nullptr) FRequest = std::make_unique<TDnTcpAcceptRequest>(this);
  FRequest->Execute();
}

void TDnTcpListener::Post(uint32_t Bytes, TDnTcpRequest* Request) {
  TCompletionPort* Port = FReactor != nullptr ? FReactor->PortHandle() : nullptr;
  // If there is no port or it refuses the packet, the reference taken by Execute is dropped and
  // the switch-off is marked as finished.
  if (Port != nullptr && Port->Post(Bytes, 0, Request->Overlapped())) return;
  // Nobody will handle it: the accept ends here.
  Request->Release();
  FRequestActive.Release();
  FTurningOffSignal.Set();
}

void TDnTcpListener::AcceptLoop() {
  for (;;) {
    // Index 0 is FStopSignal.
    if (TEvent::WaitForAny({&FStopSignal, &FArmSignal}, kInfinite) == 0) {
      // Switching off: the armed accept ends as aborted.
      if (FRequestActive.Wait(0) == TDnWaitResult::dwrSignaled) {
        FRequestActive.Release();
        FTurningOffSignal.Set();
      } else {
        // The armed accept is finished as aborted, so that AcceptCompleted runs and signals the
        // end.
        FRequest->Accepted(-1, sockaddr_in{}, kErrorOperationAborted);
        Post(0, FRequest.get());
      }
      return;
    }
    for (;;) {
      // The stop signal's handle is polled too, so switching off interrupts a wait for a
      // connection.
      pollfd Polled[2] = {{FListenSocket, POLLIN, 0}, {FStopSignal.NativeHandle(), POLLIN, 0}};
      // A poll error other than EINTR returns to waiting for the next arm signal.
      if (poll(Polled, 2, -1) < 0 && errno != EINTR) break;
      if (Polled[1].revents != 0) {
        FRequest->Accepted(-1, sockaddr_in{}, kErrorOperationAborted);
        Post(0, FRequest.get());
        return;
      }
      if (Polled[0].revents == 0) continue;
      sockaddr_in Remote{};
      socklen_t Size = sizeof Remote;
      const int Socket =
          accept4(FListenSocket, reinterpret_cast<sockaddr*>(&Remote), &Size, SOCK_CLOEXEC);
      // If the connection vanished between poll and accept, or a signal interrupted accept, the
      // loop just polls again.
      if (Socket < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      FRequest->Accepted(Socket, Remote, Socket < 0 ? WinsockErrorFromErrno(errno) : 0);
      Post(0, FRequest.get());
      // Back to waiting: the next accept is armed only after this one has been handled.
      break;
    }
  }
}

void TDnTcpListener::AcceptCompleted(TDnThreadContext* Context, TDnTcpAcceptRequest* Request,
                                     uint32_t Error) {
  FGuard.Acquire();
  if (Error == 0) {
    // The socket now belongs to the channel, so Reset will not close it.
    const int Socket = Request->TakeSocket();
    TDnTcpChannel* Channel = nullptr;
    if (FOnCreateChannel) {
      try {
        FOnCreateChannel(Context, Socket, Request->RemoteAddr(), FReactor, Channel);
      } catch (const std::exception& Failure) {
        LogAt(FLogLevel, Failure.what());
        // A throwing OnCreateChannel falls back to a plain channel.
        Channel = nullptr;
      }
    }
    if (Channel == nullptr) Channel = new TDnTcpChannel(FReactor, Socket, Request->RemoteAddr());
    try {
      FReactor->PostChannel(Channel);
      if (FOnClientConnect) FOnClientConnect(Context, Channel);
    } catch (const std::exception& Failure) {
      LogAt(FLogLevel, Failure.what());
    }
  } else {
    LogAt(TDnLogLevel::llCritical, "Failed to AcceptEx. Error code is " + std::to_string(Error));
  }
  // The slot is released before StartAccept, which waits on the same semaphore.
  FRequestActive.Release();
  if (FActive.load()) {
    Request->Reset();
    StartAccept();
    FGuard.Release();
  } else {
    // FGuard is dropped before the signal, so the waiting SetActive(false) can take it afterwards.
    FGuard.Release();
    FTurningOffSignal.Set();
  }
}

}  // namespace orv

/*
 * Runs non-blocking outgoing connects. MakeConnect builds a request and calls connect(); an
 * immediate result goes straight to the executor. A connect still in progress is queued in
 * FNewConnects, and the watch thread, looping on Watch, moves it into FConnects and polls it for
 * writability in batches. Finish applies the time-out or reads the socket's SO_ERROR, posts the
 * channel to the reactor when due, and hands the request to the executor, which later calls
 * CallHandler. Switching off joins the watch thread before touching FConnects, then aborts every
 * queued request.
 */
#include "kroll/iocpengine/DnTcpConnect.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "core/Logging.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "platform/SocketErrors.h"

namespace orv {

namespace {

// At most this many pending connects are polled together.
constexpr size_t kBatchSize = 63;

// The outcome of a finished connect on Socket (SO_ERROR), as a Winsock code.
uint32_t ConnectOutcome(int Socket) {
  int SocketError = 0;
  socklen_t Size = sizeof SocketError;
  // A failing getsockopt reports its own errno, converted and recorded as the last socket error;
  // otherwise the socket's stored pending error is converted.
  if (getsockopt(Socket, SOL_SOCKET, SO_ERROR, &SocketError, &Size) != 0) {
    return SetLastSocketErrorFromErrno();
  }
  return WinsockErrorFromErrno(SocketError);
}

}  // namespace

// Connect request.

TDnTcpConnectRequest::TDnTcpConnectRequest(TDnTcpChannel* Channel, void* Key, uint32_t TimeOut,
                                           IDnTcpConnectHandler* Handler,
                                           TDnTcpConnectWatcher* Watcher)
    : TDnTcpRequest(Channel, Key, TDnIORequestType::rtConnect),
      FHandler(Handler),
      FConnectWatcher(Watcher),
      FTimeOut(TimeOut) {
  // Execute and CallHandler dereference Channel and Handler, so they are rejected here rather than
  // later.
  if (Channel == nullptr || Handler == nullptr || Watcher == nullptr) {
    throw EDnException(kDnErrInvalidParameter, 0, "TDnTcpConnectRequest.Create");
  }
}

void TDnTcpConnectRequest::Execute() {
  TDnTcpRequest::Execute();
  // The time-out counts from here, in whole seconds since engine start, so TimedOut measures from
  // the moment connect is issued.
  FStartTick = SecondsSinceEngineStart();
  const sockaddr* Address = FChannel->RemoteAddrPtr();
  // Without a remote address, connect is never called and the request fails with the
  // address-family error.
  if (Address == nullptr) {
    FErrorCode = kWsaeAfNoSupport;
    return;
  }
  // An immediate success leaves FErrorCode as the base Execute left it.
  if (connect(FChannel->SocketHandle(), Address, FChannel->RemoteAddrSize()) == 0) return;
  // A non-blocking connect that goes on is Winsock's "would block".
  FErrorCode = errno == EINPROGRESS ? kWsaeWouldBlock : SetLastSocketErrorFromErrno();
}

bool TDnTcpConnectRequest::TimedOut() const {
  // The comparison is strict: with FTimeOut 5 and FStartTick 100, the request is still live at
  // second 105 and timed out at 106. FTimeOut 0 never times out.
  return FTimeOut != 0 && SecondsSinceEngineStart() - FStartTick > FTimeOut;
}

void TDnTcpConnectRequest::CallHandler(TDnThreadContext* Context) {
  if (FErrorCode == 0) {
    FHandler->DoConnect(Context, FChannel, FKey, FChannel->RemoteAddr(), FChannel->RemotePort());
  } else if (FErrorCode != kWsaeWouldBlock) {
    // The socket is closed before the user's error handler sees the channel.
    FChannel->CloseSocketHandle();
    FHandler->DoConnectError(Context, FChannel, FKey, FErrorCode);
  }
}

// Watch thread.

void TDnTcpConnectWatcherThread::ThreadRoutine() {
  // Position keeps its value across passes, so successive Watch calls walk FConnects batch by
  // batch.
  size_t Position = 0;
  while (!Terminated()) FWatcher->Watch(Position);
}

// Watcher.

TDnTcpConnectWatcher::~TDnTcpConnectWatcher() { SetActive(false); }

void TDnTcpConnectWatcher::SetActive(bool Value) {
  std::lock_guard Guard(FGuard);
  // A call that asks for the current state does nothing.
  if (Value == FActive.load()) return;
  if (Value) {
    if (FReactor == nullptr || FLogger == nullptr || FExecutor == nullptr) {
      throw EDnException(kDnErrInvalidConfig, 0, "TDnTcpConnectWatcher");
    }
    FThread = std::make_unique<TDnTcpConnectWatcherThread>(this);
    FActive.store(true);
    FThread->Run();
    return;
  }
  // Terminate, then signal FWork so that a thread idling in WaitFor wakes, sees Terminated and
  // leaves; reset joins it through the thread's destructor.
  FThread->Terminate();
  FWork.SetEvent();
  FThread.reset();
  FActive.store(false);
  std::vector<TDnTcpConnectRequest*> Pending;
  // The watch thread has been joined by now, so FConnects is taken without FThreadGuard;
  // FNewConnects still needs it.
  Pending.swap(FConnects);
  {
    std::lock_guard ThreadGuard(FThreadGuard);
    Pending.insert(Pending.end(), FNewConnects.begin(), FNewConnects.end());
    FNewConnects.clear();
  }
  for (TDnTcpConnectRequest* Request : Pending) {
    Request->SetErrorCode(kWsaeConnAborted);
    // A reactor or executor that is no longer active is skipped; without an active executor the
    // request is freed here and no handler runs.
    if (FReactor != nullptr && FReactor->Active()) PostChannelOf(Request);
    if (FExecutor != nullptr && FExecutor->Active()) {
      FExecutor->PostEvent(Request);
    } else {
      delete Request;
    }
  }
}

void TDnTcpConnectWatcher::MakeConnect(TDnTcpChannel* Channel, void* Key, uint32_t TimeOut,
                                       IDnTcpConnectHandler* Handler) {
  std::lock_guard Guard(FGuard);
  auto* Request = new TDnTcpConnectRequest(Channel, Key, TimeOut, Handler, this);
  Request->Execute();
  if (Request->ErrorCode() == kWsaeWouldBlock) {
    // The code is cleared so the request reads as successful until Finish sets its real outcome.
    Request->SetErrorCode(0);
    {
      std::lock_guard ThreadGuard(FThreadGuard);
      FNewConnects.push_back(Request);
    }
    // Wakes a watch thread that is idling with nothing to watch.
    FWork.SetEvent();
    return;
  }
  // Only an immediate success posts the channel; an immediate failure goes to the executor alone,
  // whose CallHandler closes the socket.
  if (Request->ErrorCode() == 0) PostChannelOf(Request);
  FExecutor->PostEvent(Request);
}

void TDnTcpConnectWatcher::PostChannelOf(TDnTcpConnectRequest* Request) {
  // If the reactor refuses the channel, a success becomes a failure with the exception's sub-code;
  // an existing error is kept.
  try {
    FReactor->PostChannel(Request->Channel());
  } catch (const EDnException& Error) {
    // The channel cannot work without the port: the connect fails.
    if (Request->ErrorCode() == 0)
      Request->SetErrorCode(static_cast<uint32_t>(Error.ErrorSubCode()));
  }
}

void TDnTcpConnectWatcher::Finish(TDnTcpConnectRequest* Request) {
  // The time-out wins over a connect that finished in the same pass, and the channel is not posted
  // in this branch.
  if (Request->TimedOut()) {
    Request->SetErrorCode(kWsaeTimedOut);
    FExecutor->PostEvent(Request);
    return;
  }
  Request->SetErrorCode(ConnectOutcome(Request->Channel()->SocketHandle()));
  // The channel goes to the reactor on success, and also when the socket itself reported the
  // time-out code.
  if (Request->ErrorCode() == 0 || Request->ErrorCode() == kWsaeTimedOut) PostChannelOf(Request);
  FExecutor->PostEvent(Request);
}

void TDnTcpConnectWatcher::Watch(size_t& Position) {
  if (Position < FConnects.size()) {
    // A pass handles at most kBatchSize requests: with 100 pending and Position 0, this pass
    // covers 0..62 and the next one covers the rest.
    const size_t End = std::min(FConnects.size(), Position + kBatchSize);
    std::vector<TDnTcpConnectRequest*> Batch(
        FConnects.begin() + static_cast<std::ptrdiff_t>(Position),
        FConnects.begin() + static_cast<std::ptrdiff_t>(End));
    std::vector<TDnTcpConnectRequest*> Finished;
    std::vector<TDnTcpConnectRequest*> Waiting;
    for (TDnTcpConnectRequest* Request : Batch) {
      // Timed-out and closed requests finish without being polled.
      if (Request->TimedOut()) {
        LogDebug("Connection timeouted.");
        Finished.push_back(Request);
      } else if (Request->Channel()->IsClosed()) {
        // Closed under the connect: finishing reads the failure from the dead socket.
        Finished.push_back(Request);
      } else {
        Waiting.push_back(Request);
      }
    }
    std::vector<pollfd> Polled(Waiting.size());
    for (size_t Index = 0; Index < Waiting.size(); ++Index) {
      Polled[Index] = pollfd{Waiting[Index]->Channel()->SocketHandle(), POLLOUT, 0};
    }
    size_t StillWaiting = Waiting.size();
    // A zero timeout means poll never blocks; it reports only sockets that are already writable or
    // in error.
    if (!Polled.empty() && poll(Polled.data(), Polled.size(), 0) > 0) {
      for (size_t Index = 0; Index < Waiting.size(); ++Index) {
        // Any revents, including POLLERR or POLLHUP, ends the wait; Finish then reads the outcome
        // through SO_ERROR.
        if (Polled[Index].revents == 0) continue;
        Finished.push_back(Waiting[Index]);
        --StillWaiting;
      }
    }
    for (TDnTcpConnectRequest* Request : Finished) {
      // Erasing shifts later requests down, so the requests of this batch still waiting now sit
      // from Position onward.
      FConnects.erase(std::find(FConnects.begin(), FConnects.end(), Request));
      Finish(Request);
    }
    // For example, Position 0 with a batch of 63 and 10 finished leaves 53 waiting at 0..52, so
    // the next pass starts at 53.
    Position += StillWaiting;
  }
  // After a full sweep, the walk starts over and pauses before the next one.
  if (Position >= FConnects.size()) {
    Position = 0;
    bool Idle = false;
    {
      std::lock_guard ThreadGuard(FThreadGuard);
      Idle = FConnects.empty() && FNewConnects.empty();
    }
    // Nothing to watch: sleep until a connect comes or the watcher stops, instead of
    // looking every millisecond.
    if (Idle) {
      FWork.WaitFor(kDnInfinite);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  std::lock_guard ThreadGuard(FThreadGuard);
  // New connects join the pending list at the end of every pass, so they are polled from the next
  // sweep on.
  FConnects.insert(FConnects.end(), FNewConnects.begin(), FNewConnects.end());
  FNewConnects.clear();
}

}  // namespace orv

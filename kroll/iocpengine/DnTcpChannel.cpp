/*
 * Orders one TCP connection's requests and counts its holders, all under one recursive lock.
 * RunRequest files a request into the read or write queue, the connect slot or the close slot, and
 * starts it when allowed. After a handler has run, ExecuteNext destroys that request and starts
 * the next head or the waiting close. Release posts the delete signal to the reactor once the
 * count reaches 0, and HandleTimeoutMsg either fires the time-out or re-arms the timer.
 */
#include "kroll/iocpengine/DnTcpChannel.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "kroll/iocpengine/DnAbstractExecutor.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnSockAddr.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTimerEngine.h"

namespace orv {

namespace {

// Destroys every request of Queue that has not started, last first.
void DropNotStarted(std::vector<TDnTcpRequest*>& Queue) {
  // Walks backwards so that erasing an entry does not shift the entries still to be visited.
  for (size_t Index = Queue.size(); Index-- > 0;) {
    TDnTcpRequest* Request = Queue[Index];
    if (Request->Running()) continue;
    Queue.erase(Queue.begin() + static_cast<std::ptrdiff_t>(Index));
    delete Request;
  }
}

bool RemoveFrom(std::vector<TDnTcpRequest*>& Queue, TDnTcpRequest* Request) {
  auto It = std::find(Queue.begin(), Queue.end(), Request);
  if (It == Queue.end()) return false;
  Queue.erase(It);
  return true;
}

void StartHead(const std::vector<TDnTcpRequest*>& Queue) {
  // A head that is already running is not started twice.
  if (!Queue.empty() && !Queue.front()->Running()) Queue.front()->Execute();
}

}  // namespace

TDnTcpChannel::TDnTcpChannel(TDnTcpReactor* Reactor, int Socket, const sockaddr_in& RemoteAddr)
    : FRemoteAddr(RemoteAddr), FSocketType(AF_INET), FSocket(Socket), FReactor(Reactor) {
  FRemoteAddr.sin_family = AF_INET;
  Init();
}

TDnTcpChannel::TDnTcpChannel(TDnTcpReactor* Reactor, const std::string& RemoteIP, uint16_t Port)
    : FReactor(Reactor) {
  InitClient(RemoteIP, Port);
}

TDnTcpChannel::TDnTcpChannel(TDnTcpReactor* Reactor) : FReactor(Reactor) { Init(); }

TDnTcpChannel::~TDnTcpChannel() {
  // Another thread may still be leaving the lock (the Release that posted our delete
  // signal); wait for it.
  FRunGuard.Acquire();
  // This only waits for the lock; nothing is done while holding it.
  FRunGuard.Release();
  // exchange leaves the invalid value behind, so a socket already closed by CloseSocketHandle is
  // not closed again.
  const int Socket = FSocket.exchange(kDnInvalidSocket);
  if (Socket != kDnInvalidSocket) CloseSocket(Socket);
  if (FOwnsCustomData) delete FCustomData;
}

void TDnTcpChannel::Init() {
  FTracker = nullptr;
  FClosingRequest = nullptr;
  FConnectingRequest = nullptr;
  FCustomData = nullptr;
  FCache.clear();
  FTimeOut.store(0);
  FClosing = false;
}

void TDnTcpChannel::InitClient(const std::string& RemoteIP, uint16_t RemotePort) {
  FRemoteIP = RemoteIP;
  FRemotePort = RemotePort;
  FClient = true;
  // Family stays AF_UNSPEC (0) when RemoteIP is neither literal. FSocketType 0 then makes the
  // address accessors return null, 0 or an empty string.
  int Family = AF_UNSPEC;
  if (IsIPv4Address(RemoteIP)) {
    FRemoteAddr = sockaddr_in{};
    FRemoteAddr.sin_family = AF_INET;
    FRemoteAddr.sin_port = htons(RemotePort);
    inet_pton(AF_INET, RemoteIP.c_str(), &FRemoteAddr.sin_addr);
    Family = AF_INET;
  } else if (IsIPv6Address(RemoteIP)) {
    FRemoteAddr6 = sockaddr_in6{};
    FRemoteAddr6.sin6_family = AF_INET6;
    FRemoteAddr6.sin6_port = htons(RemotePort);
    if (inet_pton(AF_INET6, RemoteIP.c_str(), &FRemoteAddr6.sin6_addr) != 1) {
      throw std::runtime_error("Failed to convert IPv6 address, error: " +
                               std::to_string(SetLastSocketErrorFromErrno()));
    }
    Family = AF_INET6;
  }
  FSocketType = Family;
  // Non-blocking from the start: the connecter connects without waiting.
  const int Socket = socket(Family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (Socket < 0) throw EDnWindowsException(SetLastSocketErrorFromErrno());
  FSocket.store(Socket);
  Init();
}

bool TDnTcpChannel::IsClosing() {
  std::lock_guard Guard(FRunGuard);
  return FClosing || FClosingRequest != nullptr;
}

const sockaddr* TDnTcpChannel::RemoteAddrPtr() const {
  if (FSocketType == AF_INET) return reinterpret_cast<const sockaddr*>(&FRemoteAddr);
  if (FSocketType == AF_INET6) return reinterpret_cast<const sockaddr*>(&FRemoteAddr6);
  return nullptr;
}

socklen_t TDnTcpChannel::RemoteAddrSize() const {
  return FSocketType == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

uint16_t TDnTcpChannel::RemotePort() const {
  if (FSocketType == AF_INET) return ntohs(FRemoteAddr.sin_port);
  if (FSocketType == AF_INET6) return ntohs(FRemoteAddr6.sin6_port);
  return 0;
}

std::string TDnTcpChannel::RemoteAddr() const {
  // The buffer has room for any IPv6 text. Because it is zeroed, it yields an empty string when no
  // family is known.
  char Text[65] = {};
  if (FSocketType == AF_INET) {
    inet_ntop(AF_INET, &FRemoteAddr.sin_addr, Text, sizeof Text);
  } else if (FSocketType == AF_INET6) {
    inet_ntop(AF_INET6, &FRemoteAddr6.sin6_addr, Text, sizeof Text);
  }
  return Text;
}

void TDnTcpChannel::SetNagle(bool Value) {
  const int On = Value ? 1 : 0;
  setsockopt(SocketHandle(), IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
}

int32_t TDnTcpChannel::Add2Cache(const uint8_t* Block, int32_t BlockSize) {
  std::lock_guard Guard(FRunGuard);
  // For example, 3 cached bytes plus a 5-byte block returns 8. Null or non-positive input returns
  // 0.
  if (Block == nullptr || BlockSize <= 0) return 0;
  FCache.append(reinterpret_cast<const char*>(Block), static_cast<size_t>(BlockSize));
  return static_cast<int32_t>(FCache.size());
}

void TDnTcpChannel::InsertToCache(const uint8_t* Block, int32_t BlockSize) {
  std::lock_guard Guard(FRunGuard);
  if (Block == nullptr || BlockSize <= 0) return;
  FCache.insert(0, reinterpret_cast<const char*>(Block), static_cast<size_t>(BlockSize));
}

int32_t TDnTcpChannel::ExtractFromCache(uint8_t* Block, int32_t BlockSize) {
  std::lock_guard Guard(FRunGuard);
  if (BlockSize <= 0 || FCache.empty()) return 0;
  // For example, with 10 cached bytes and BlockSize 4, this copies 4 bytes, leaves 6 and returns
  // 4.
  const size_t Count = std::min(FCache.size(), static_cast<size_t>(BlockSize));
  std::memcpy(Block, FCache.data(), Count);
  FCache.erase(0, Count);
  return static_cast<int32_t>(Count);
}

bool TDnTcpChannel::CacheHasData() {
  std::lock_guard Guard(FRunGuard);
  return !FCache.empty();
}

void TDnTcpChannel::CloseSocketHandle() {
  std::lock_guard Guard(FRunGuard);
  const int Socket = FSocket.load();
  if (Socket == kDnInvalidSocket) return;
  // The sending side is shut down first so that the peer sees the end of the stream.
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
  // FDeletePosted lets the signal go out only once, even if the count climbs back from 0 and falls
  // again. With no reactor, nothing is posted.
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
  // Only the first non-zero value is taken; any later call throws, even with 0.
  if (FTimeOut.load() != 0) throw EDnException(kDnErrTimeoutTwice, 0);
  FTimeOut.store(Value);
}

std::chrono::system_clock::time_point TDnTcpChannel::LastIOTime() const {
  // The system_clock tick count is stored atomically. The default of 0 reads as the clock's epoch.
  return std::chrono::system_clock::time_point(
      std::chrono::system_clock::duration(FLastIOTime.load()));
}

void TDnTcpChannel::SetLastIOTime(std::chrono::system_clock::time_point Value) {
  FLastIOTime.store(Value.time_since_epoch().count());
}

void TDnTcpChannel::HandleTimeoutMsg(TDnAbstractExecutor* Executor) {
  const uint32_t Limit = TimeOut();
  if (Limit == 0) return;
  // For example, with Limit 30, an idle time of 30.4 s rounds to 30, which is not above the limit,
  // so the timer is re-armed. An idle time of 30.5 s rounds to 31 and fires. A LastIOTime that was
  // never set counts from the epoch and fires at once.
  const uint32_t IdleSeconds = RoundToWholeSeconds(std::chrono::system_clock::now() - LastIOTime());
  if (IdleSeconds > Limit) {
    // Without an executor, nothing fires and nothing is re-armed.
    if (Executor != nullptr) Executor->PostEvent(new TDnTcpTimeoutRequest(this));
    return;
  }
  TDnTimerEngine* Timer = FReactor != nullptr ? FReactor->Timer() : nullptr;
  // The timer is re-armed for a full Limit tacts from now.
  if (Timer != nullptr) Timer->RequestTimerNotify(this, Limit);
}

void TDnTcpChannel::RunRequest(TDnTcpRequest* Request) {
  std::lock_guard Guard(FRunGuard);
  // IsClosing takes the recursive lock again. A rejected request gets no handler call.
  if (IsClosed() || IsClosing()) {
    delete Request;
    return;
  }
  switch (Request->RequestType()) {
    case TDnIORequestType::rtRead:
      FReadQueue.push_back(Request);
      // A read starts only when it is alone in the queue and no connect is pending; later reads
      // wait for ExecuteNext.
      if (FReadQueue.size() == 1 && FConnectingRequest == nullptr) Request->Execute();
      break;
    case TDnIORequestType::rtWrite:
      FWriteQueue.push_back(Request);
      if (FWriteQueue.size() == 1 && FConnectingRequest == nullptr) Request->Execute();
      break;
    case TDnIORequestType::rtConnect:
      FConnectingRequest = Request;
      Request->Execute();
      break;
    case TDnIORequestType::rtClose:
      FClosingRequest = Request;
      // The close starts now only when nothing is queued or connecting. Otherwise ExecuteNext
      // starts it after the next handler has run, dropping the requests that have not started.
      if (FReadQueue.empty() && FWriteQueue.empty() && FConnectingRequest == nullptr) {
        StartClosing();
      }
      break;
    case TDnIORequestType::rtBrutalClose:
      FClosingRequest = Request;
      // The channel is marked before Execute so that ExecuteNext starts nothing further. Queued
      // requests are not dropped here.
      FClosing = true;
      Request->Execute();
      break;
    default:
      delete Request;
      break;
  }
}

void TDnTcpChannel::StartClosing() {
  // Runs with the lock held by RunRequest or ExecuteNext.
  FClosing = true;
  FClosingRequest->Execute();
  DeleteNonActiveRequests();
}

void TDnTcpChannel::ExecuteNext(TDnTcpRequest* Request) {
  std::lock_guard Guard(FRunGuard);
  // The kind is read before DeleteRequest destroys Request.
  const TDnIORequestType Kind = Request->RequestType();
  DeleteRequest(Request);
  // A waiting close goes before the next read or write.
  if (FClosingRequest != nullptr && !FClosing) {
    StartClosing();
    return;
  }
  if (FClosing) return;
  switch (Kind) {
    case TDnIORequestType::rtRead:
      StartHead(FReadQueue);
      break;
    case TDnIORequestType::rtWrite:
      StartHead(FWriteQueue);
      break;
    case TDnIORequestType::rtConnect:
      // A finished connect releases both heads that RunRequest held back.
      StartHead(FReadQueue);
      StartHead(FWriteQueue);
      break;
    default:
      break;
  }
}

void TDnTcpChannel::DeleteRequest(TDnTcpRequest* Request) {
  std::lock_guard Guard(FRunGuard);
  // Request is looked up in the close slot, the read queue, the write queue and then the connect
  // slot. It is destroyed even when found nowhere.
  if (FClosingRequest == Request) {
    FClosingRequest = nullptr;
  } else if (!RemoveFrom(FReadQueue, Request) && !RemoveFrom(FWriteQueue, Request) &&
             FConnectingRequest == Request) {
    FConnectingRequest = nullptr;
  }
  delete Request;
}

void TDnTcpChannel::DeleteNonActiveRequests() {
  std::lock_guard Guard(FRunGuard);
  DropNotStarted(FReadQueue);
  DropNotStarted(FWriteQueue);
}

void TDnTcpTimeoutRequest::CallHandler(TDnThreadContext* Context) {
  // Without a channel or a reactor, the signal ends without a callback.
  if (FChannel != nullptr && FChannel->Reactor() != nullptr) {
    FChannel->Reactor()->DoTimeout(Context, FChannel);
  }
}

}  // namespace orv

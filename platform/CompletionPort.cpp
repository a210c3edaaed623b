#include "platform/CompletionPort.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/Event.h"
#include "platform/SpinWait.h"
#include "platform/Thread.h"

namespace orv {

namespace {

struct TSocketOp {
  TOverlapped* Overlapped;
  char* Buffer;
  uint32_t Length;
  uint32_t Done;
};

struct TSocketEntry {
  int Fd;
  uintptr_t Key;
  std::deque<TSocketOp> Reads;
  std::deque<TSocketOp> Writes;
  std::optional<TSocketOp> Connect;
};

// Epoll data of the port's own wake-up descriptor; sockets get ids from 1 on.
constexpr uint64_t kWakeId = 0;

// How long a taker that has just had work looks for more before it sleeps in
// epoll_wait: on a busy connection the next packet usually comes sooner than a sleeping
// thread would be woken.
constexpr std::chrono::microseconds kPollSpin{50};

}  // namespace

class TCompletionPort::TCore {
 public:
  TCore(int Epoll, int WakeFd) : FEpoll(Epoll), FWakeFd(WakeFd) {}

  ~TCore() {
    close(FWakeFd);
    close(FEpoll);
  }

  void StartPoller() {
    FPoller = std::thread([this] { RunThreadBody([this] { FallbackLoop(); }); });
  }

  // Ends the fallback poller and every wait; packets and socket states are dropped.
  void Shutdown() {
    {
      std::lock_guard Lock(FQueueMutex);
      FClosed = true;
      FPackets.clear();
      FQueued.store(0, std::memory_order_release);
    }
    FQueueCond.notify_all();
    FIdleCond.notify_all();
    SignalWake();
    if (FPoller.joinable()) FPoller.join();
    std::lock_guard Lock(FSocketsMutex);
    FSockets.clear();
  }

  // Watches Fd for good, edge-triggered: a socket is never re-armed per operation, and
  // one that hung up while idle does not wake the poller again and again. An operation
  // tries its socket at once before it waits for the next edge.
  uint32_t AddSocket(int Fd, uintptr_t Key, uint64_t& Id) {
    std::lock_guard Lock(FSocketsMutex);
    Id = ++FLastId;
    epoll_event Event{};
    Event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    Event.data.u64 = Id;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Event) != 0) return WinsockErrorFromErrno(errno);
    FSockets.emplace(Id, TSocketEntry{Fd, Key, {}, {}, std::nullopt});
    return 0;
  }

  bool Post(const TCompletionPacket& Packet) {
    bool Wake = false;
    {
      std::lock_guard Lock(FQueueMutex);
      if (FClosed) return false;
      FPackets.push_back(Packet);
      FQueued.store(FPackets.size(), std::memory_order_release);
      // A taker blocked in epoll_wait sees queued packets only when woken.
      Wake = FPollerBlocked && !FPollerIsFallback && !FWakePending;
      if (Wake) FWakePending = true;
    }
    if (Wake) SignalWake();
    FQueueCond.notify_one();
    return true;
  }

  // A taker that finds the queue empty polls epoll itself while no one else does, so a
  // packet is made and taken on the same thread; only other takers wait on the queue.
  bool Take(TCompletionPacket& Packet, uint32_t TimeoutMs) {
    using Clock = std::chrono::steady_clock;
    const auto Deadline = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    std::unique_lock Lock(FQueueMutex);
    ++FTakers;
    for (;;) {
      if (FClosed || !FPackets.empty()) break;
      int WaitMs = -1;
      if (TimeoutMs != kInfinite) {
        const auto Left = std::chrono::ceil<std::chrono::milliseconds>(Deadline - Clock::now()).count();
        // A wait of more than 24 days must not wrap round to a negative, endless one.
        WaitMs = static_cast<int>(std::clamp<int64_t>(Left, 0, INT_MAX));
      }
      if (!FPolling) {
        FPolling = true;
        FPollerIsFallback = false;
        PollOnce(Lock, WaitMs, FBusyLately);
        FPolling = false;
        FQueueCond.notify_one();  // another taker may poll now
        if (WaitMs == 0) break;
        continue;
      }
      if (FPollerIsFallback && !FHandoverAsked) {
        FHandoverAsked = true;
        SignalWake();
      }
      if (WaitMs == 0) break;
      auto Ready = [this] { return FClosed || !FPackets.empty() || !FPolling; };
      if (WaitMs < 0) {
        FQueueCond.wait(Lock, Ready);
      } else if (!FQueueCond.wait_until(Lock, Deadline, Ready)) {
        break;
      }
    }
    --FTakers;
    FLastTaker = Clock::now();
    if (FClosed) {
      Packet = TCompletionPacket{0, 0, nullptr, kErrorAbandonedWait0};
      return false;
    }
    if (FPackets.empty()) {
      Packet = TCompletionPacket{0, 0, nullptr, kWaitTimeout};
      return false;
    }
    Packet = FPackets.front();
    FPackets.pop_front();
    FQueued.store(FPackets.size(), std::memory_order_release);
    FBusyLately = true;
    return Packet.ErrorCode == 0;
  }

  uint32_t StartReceive(uint64_t Id, char* Buffer, uint32_t Length, TOverlapped* Overlapped) {
    std::lock_guard Lock(FSocketsMutex);
    TSocketEntry* Entry = Find(Id);
    if (Entry == nullptr) return kWsaeNotSock;
    TSocketOp Op{Overlapped, Buffer, Length, 0};
    if (Entry->Reads.empty()) {
      const ssize_t Got = recv(Entry->Fd, Buffer, Length, MSG_DONTWAIT);
      if (Got >= 0) {
        Complete(*Entry, Op, static_cast<uint32_t>(Got), 0);
        return 0;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) return WinsockErrorFromErrno(errno);
    }
    Entry->Reads.push_back(Op);
    return kWsaIoPending;
  }

  uint32_t StartSend(uint64_t Id, const char* Buffer, uint32_t Length, TOverlapped* Overlapped) {
    std::lock_guard Lock(FSocketsMutex);
    TSocketEntry* Entry = Find(Id);
    if (Entry == nullptr) return kWsaeNotSock;
    TSocketOp Op{Overlapped, const_cast<char*>(Buffer), Length, 0};
    if (Entry->Writes.empty()) {
      const uint32_t Error = SendSome(*Entry, Op);
      if (Error != 0 && Op.Done == 0) return Error;
      if (Error != 0 || Op.Done == Op.Length) {
        Complete(*Entry, Op, Op.Done, Error);
        return 0;
      }
    }
    Entry->Writes.push_back(Op);
    return kWsaIoPending;
  }

  uint32_t StartConnect(uint64_t Id, const sockaddr* Address, socklen_t AddressLength,
                        TOverlapped* Overlapped) {
    std::lock_guard Lock(FSocketsMutex);
    TSocketEntry* Entry = Find(Id);
    if (Entry == nullptr) return kWsaeNotSock;
    if (Entry->Connect) return kWsaeAlready;
    TSocketOp Op{Overlapped, nullptr, 0, 0};
    if (connect(Entry->Fd, Address, AddressLength) == 0) {
      Complete(*Entry, Op, 0, 0);
      return 0;
    }
    if (errno != EINPROGRESS) return WinsockErrorFromErrno(errno);
    Entry->Connect = Op;
    return kWsaIoPending;
  }

  // Ends the socket's pending operations with 995 and forgets it.
  void Abort(uint64_t Id) {
    std::lock_guard Lock(FSocketsMutex);
    TSocketEntry* Entry = Find(Id);
    if (Entry == nullptr) return;
    epoll_ctl(FEpoll, EPOLL_CTL_DEL, Entry->Fd, nullptr);
    if (Entry->Connect) Complete(*Entry, *Entry->Connect, 0, kErrorOperationAborted);
    for (const TSocketOp& Op : Entry->Reads) Complete(*Entry, Op, 0, kErrorOperationAborted);
    for (const TSocketOp& Op : Entry->Writes) {
      Complete(*Entry, Op, Op.Done, kErrorOperationAborted);
    }
    FSockets.erase(Id);
  }

 private:
  TSocketEntry* Find(uint64_t Id) {
    auto It = FSockets.find(Id);
    return It == FSockets.end() ? nullptr : &It->second;
  }

  void Complete(const TSocketEntry& Entry, const TSocketOp& Op, uint32_t Bytes, uint32_t Error) {
    Post(TCompletionPacket{Bytes, Entry.Key, Op.Overlapped, Error});
  }

  // Sends until the operation is done or the socket is full; returns 0 or the error.
  static uint32_t SendSome(const TSocketEntry& Entry, TSocketOp& Op) {
    while (Op.Done < Op.Length) {
      const ssize_t Sent =
          send(Entry.Fd, Op.Buffer + Op.Done, Op.Length - Op.Done, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (Sent < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EINTR) continue;
        return WinsockErrorFromErrno(errno);
      }
      Op.Done += static_cast<uint32_t>(Sent);
    }
    return 0;
  }

  void ProcessReads(TSocketEntry& Entry) {
    while (!Entry.Reads.empty()) {
      TSocketOp& Op = Entry.Reads.front();
      const ssize_t Got = recv(Entry.Fd, Op.Buffer, Op.Length, MSG_DONTWAIT);
      if (Got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (Got < 0 && errno == EINTR) continue;
      if (Got >= 0) {
        Complete(Entry, Op, static_cast<uint32_t>(Got), 0);
      } else {
        Complete(Entry, Op, 0, WinsockErrorFromErrno(errno));
      }
      Entry.Reads.pop_front();
    }
  }

  void ProcessConnect(TSocketEntry& Entry) {
    if (!Entry.Connect) return;
    // The edge may have been taken before connect(2) started: a fresh socket reports
    // EPOLLOUT | EPOLLHUP as soon as it is watched. Only a socket writable or failed
    // now has finished connecting.
    pollfd Now{Entry.Fd, POLLOUT, 0};
    if (poll(&Now, 1, 0) == 0) return;
    int SocketError = 0;
    socklen_t Size = sizeof SocketError;
    if (getsockopt(Entry.Fd, SOL_SOCKET, SO_ERROR, &SocketError, &Size) != 0) SocketError = errno;
    Complete(Entry, *Entry.Connect, 0, WinsockErrorFromErrno(SocketError));
    Entry.Connect.reset();
  }

  void ProcessWrites(TSocketEntry& Entry) {
    while (!Entry.Writes.empty()) {
      TSocketOp& Op = Entry.Writes.front();
      const uint32_t Error = SendSome(Entry, Op);
      if (Error == 0 && Op.Done < Op.Length) return;
      Complete(Entry, Op, Op.Done, Error);
      Entry.Writes.pop_front();
    }
  }

  void SignalWake() {
    uint64_t One = 1;
    (void)!write(FWakeFd, &One, sizeof One);
  }

  // One epoll_wait and the moves it allows, with FQueueMutex released meanwhile (the
  // caller holds it and has set FPolling). Packets go out through Post. With Spin, a
  // wait that may block first looks for events and posted packets for a moment
  // without sleeping; posters do not signal the wake descriptor meanwhile, since the
  // poller is not blocked.
  void PollOnce(std::unique_lock<std::mutex>& QueueLock, int TimeoutMs, bool Spin = false) {
    epoll_event Events[64];
    int Count = 0;
    if (Spin && TimeoutMs != 0) {
      QueueLock.unlock();
      const bool Found = SpinUntil(kPollSpin, [&] {
        if (FQueued.load(std::memory_order_acquire) != 0) return true;
        Count = epoll_wait(FEpoll, Events, 64, 0);
        return Count != 0;
      });
      QueueLock.lock();
      // A packet posted after the last look finds the poller not blocked and signals
      // nothing: it is seen here, under the lock, before any blocking wait.
      if (!Found && (!FPackets.empty() || FClosed)) return;
      if (Found && Count == 0) return;
      if (Found) {
        QueueLock.unlock();
        MoveBytes(Events, Count);
        QueueLock.lock();
        return;
      }
    }
    FPollerBlocked = true;
    QueueLock.unlock();
    Count = epoll_wait(FEpoll, Events, 64, TimeoutMs);
    MoveBytes(Events, Count);
    QueueLock.lock();
    FPollerBlocked = false;
    // A wait that ended without any event leaves the port idle: the next one sleeps
    // at once.
    if (Count == 0) FBusyLately = false;
  }

  // Moves the bytes that Count epoll events allow; FQueueMutex is not held. A read of
  // the wake descriptor clears the wake marks.
  void MoveBytes(const epoll_event* Events, int Count) {
    bool Woken = false;
    {
      std::lock_guard Lock(FSocketsMutex);
      for (int Index = 0; Index < Count; ++Index) {
        const uint64_t Id = Events[Index].data.u64;
        if (Id == kWakeId) {
          Woken = true;
          continue;
        }
        TSocketEntry* Entry = Find(Id);
        if (Entry == nullptr) continue;  // closed since epoll_wait returned
        const uint32_t Ready = Events[Index].events;
        if (Ready & (EPOLLOUT | EPOLLERR | EPOLLHUP)) {
          ProcessConnect(*Entry);
          ProcessWrites(*Entry);
        }
        if (Ready & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ProcessReads(*Entry);
      }
    }
    if (Woken) {
      uint64_t Value = 0;
      (void)!read(FWakeFd, &Value, sizeof Value);
      std::lock_guard Lock(FQueueMutex);
      FWakePending = false;
      FHandoverAsked = false;
    }
  }

  // Moves bytes while no taker has come for a while, so that sends and receives go on
  // when every worker is busy in a handler. It hands polling back as soon as a taker
  // waits.
  void FallbackLoop() {
    using Clock = std::chrono::steady_clock;
    constexpr auto kGrace = std::chrono::milliseconds(2);
    // While takers come and go this only looks every 10 ms, so it costs them nothing.
    constexpr auto kCheck = std::chrono::milliseconds(10);
    std::unique_lock Lock(FQueueMutex);
    while (!FClosed) {
      if (FPolling || FTakers > 0) {
        FIdleCond.wait_for(Lock, kCheck);
        continue;
      }
      const auto Away = Clock::now() - FLastTaker;
      if (Away < kGrace) {
        FIdleCond.wait_for(Lock, kGrace - Away);
        continue;
      }
      FPolling = true;
      FPollerIsFallback = true;
      while (!FClosed && FTakers == 0) PollOnce(Lock, -1);
      FPolling = false;
      FPollerIsFallback = false;
      FQueueCond.notify_all();
    }
  }

  const int FEpoll;
  const int FWakeFd;
  std::thread FPoller;  // the fallback poller

  // Lock order: FSocketsMutex, then FQueueMutex.
  std::mutex FSocketsMutex;
  std::unordered_map<uint64_t, TSocketEntry> FSockets;
  uint64_t FLastId = kWakeId;

  std::mutex FQueueMutex;
  std::condition_variable FQueueCond;
  std::condition_variable FIdleCond;
  std::deque<TCompletionPacket> FPackets;
  bool FClosed = false;
  // Polling state: at most one thread is in PollOnce at a time.
  bool FPolling = false;
  bool FPollerIsFallback = false;
  bool FPollerBlocked = false;  // the poller is inside epoll_wait
  bool FWakePending = false;    // the wake descriptor is signalled and not yet read
  bool FHandoverAsked = false;  // a taker asked the fallback poller to stop
  bool FBusyLately = false;     // a packet was taken since the last idle wait
  std::atomic<size_t> FQueued{0};  // FPackets.size(), for looks without the lock
  int FTakers = 0;              // threads inside Take
  std::chrono::steady_clock::time_point FLastTaker{};
};

namespace {

struct TRegistration {
  // The port's core; it lives while the registry holds the entry, since the port
  // removes its entries (under the registry's write lock) before it frees the core.
  TCompletionPort::TCore* Core;
  uint64_t Id;
};

// Which port each associated socket belongs to: a socket operation, like its Windows
// counterpart, names only the socket. Operations hold the read lock while they run, so
// the lookup costs no reference count and operations on different sockets never wait
// for each other; associating, closing and freeing a port take the write lock.
std::shared_mutex GRegistryMutex;
std::unordered_map<int, TRegistration> GRegistry;

// Runs Operation (TCore&, Id) on the socket's port under the read lock; without a port
// kErrorInvalidParameter.
template <typename TOperation>
uint32_t WithPort(int Socket, TOperation&& Operation) {
  std::shared_lock Lock(GRegistryMutex);
  auto It = GRegistry.find(Socket);
  if (It == GRegistry.end()) return kErrorInvalidParameter;
  return Operation(*It->second.Core, It->second.Id);
}

uint32_t Fail(uint32_t Code) {
  if (Code != 0 && Code != kWsaIoPending) SetLastSocketError(Code);
  return Code;
}

}  // namespace

std::unique_ptr<TCompletionPort> TCompletionPort::Create() {
  const int Epoll = epoll_create1(EPOLL_CLOEXEC);
  if (Epoll < 0) {
    SetLastSocketErrorFromErrno();
    return nullptr;
  }
  const int WakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (WakeFd < 0) {
    SetLastSocketErrorFromErrno();
    close(Epoll);
    return nullptr;
  }
  epoll_event Event{};
  Event.events = EPOLLIN;
  Event.data.u64 = kWakeId;
  auto Core = std::make_shared<TCore>(Epoll, WakeFd);
  if (epoll_ctl(Epoll, EPOLL_CTL_ADD, WakeFd, &Event) != 0) {
    SetLastSocketErrorFromErrno();
    return nullptr;
  }
  try {
    Core->StartPoller();
  } catch (const std::system_error& Error) {
    SetLastSocketError(WinsockErrorFromErrno(Error.code().value()));
    return nullptr;
  }
  return std::unique_ptr<TCompletionPort>(new TCompletionPort(std::move(Core)));
}

TCompletionPort::TCompletionPort(std::shared_ptr<TCore> Core) : FCore(std::move(Core)) {}

TCompletionPort::~TCompletionPort() {
  FCore->Shutdown();
  std::lock_guard Lock(GRegistryMutex);
  std::erase_if(GRegistry, [this](const auto& Entry) { return Entry.second.Core == FCore.get(); });
}

uint32_t TCompletionPort::Associate(int Socket, uintptr_t Key) {
  std::lock_guard Lock(GRegistryMutex);
  if (GRegistry.contains(Socket)) return Fail(kErrorInvalidParameter);
  const int Flags = fcntl(Socket, F_GETFL);
  if (Flags < 0 || fcntl(Socket, F_SETFL, Flags | O_NONBLOCK) != 0) {
    return Fail(WinsockErrorFromErrno(errno));
  }
  uint64_t Id = 0;
  if (const uint32_t Error = FCore->AddSocket(Socket, Key, Id); Error != 0) return Fail(Error);
  GRegistry[Socket] = TRegistration{FCore.get(), Id};
  return 0;
}

bool TCompletionPort::Post(uint32_t BytesTransferred, uintptr_t Key, TOverlapped* Overlapped) {
  if (FCore->Post(TCompletionPacket{BytesTransferred, Key, Overlapped, 0})) return true;
  SetLastSocketError(kErrorInvalidHandle);
  return false;
}

bool TCompletionPort::GetQueuedCompletion(TCompletionPacket& Packet, uint32_t TimeoutMs) {
  const bool Success = FCore->Take(Packet, TimeoutMs);
  if (!Success) SetLastSocketError(Packet.ErrorCode);
  return Success;
}

uint32_t StartReceive(int Socket, void* Buffer, uint32_t Length, TOverlapped* Overlapped) {
  return Fail(WithPort(Socket, [&](TCompletionPort::TCore& Core, uint64_t Id) {
    return Core.StartReceive(Id, static_cast<char*>(Buffer), Length, Overlapped);
  }));
}

uint32_t StartSend(int Socket, const void* Buffer, uint32_t Length, TOverlapped* Overlapped) {
  return Fail(WithPort(Socket, [&](TCompletionPort::TCore& Core, uint64_t Id) {
    return Core.StartSend(Id, static_cast<const char*>(Buffer), Length, Overlapped);
  }));
}

uint32_t StartConnect(int Socket, const sockaddr* Address, socklen_t AddressLength,
                      TOverlapped* Overlapped) {
  return Fail(WithPort(Socket, [&](TCompletionPort::TCore& Core, uint64_t Id) {
    return Core.StartConnect(Id, Address, AddressLength, Overlapped);
  }));
}

uint32_t CloseSocket(int Socket) {
  {
    // Under the write lock: the core stays alive while its operations are aborted,
    // and no operation can start on the socket meanwhile.
    std::lock_guard Lock(GRegistryMutex);
    auto It = GRegistry.find(Socket);
    if (It != GRegistry.end()) {
      It->second.Core->Abort(It->second.Id);
      GRegistry.erase(It);
    }
  }
  if (close(Socket) != 0) return Fail(WinsockErrorFromErrno(errno));
  return 0;
}

}  // namespace orv

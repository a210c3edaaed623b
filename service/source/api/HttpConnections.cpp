#include "api/HttpConnections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "api/AdminLogins.h"
#include "core/Logging.h"
#include "core/StrFormat.h"
#include "platform/Thread.h"

namespace orv {

namespace {

using TClock = std::chrono::steady_clock;

// The server library's own defaults, kept: a read or write waits at most this long, and a
// connection serves at most kKeepAliveMax requests, waiting kKeepAliveTimeout between them.
constexpr std::chrono::seconds kReadTimeout{5};
constexpr std::chrono::seconds kWriteTimeout{5};
constexpr std::chrono::seconds kKeepAliveTimeout{5};
constexpr int kKeepAliveMax = 5;
// After an answer that leaves part of a request unread, what the peer still sends is read
// and dropped for this long before the close, so that the close does not reset the
// connection before the peer has read the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr std::chrono::minutes kRefusalLogInterval{1};
constexpr size_t kReadChunk = 16 * 1024;

constexpr const char k431[] =
    "HTTP/1.1 431 Request Header Fields Too Large\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 31\r\n"
    "Connection: close\r\n\r\n"
    "Request header fields too large";

// Waits until Fd is ready for Events (or has failed) or Deadline passes.
bool WaitFor(int Fd, short Events, TClock::time_point Deadline) {
  for (;;) {
    // Rounded up: a wait that ended short of Deadline would leave its callers unsure
    // whether the deadline had passed (a body's slowness would go unlogged).
    const auto Left =
        std::chrono::ceil<std::chrono::milliseconds>(Deadline - TClock::now()).count();
    if (Left <= 0) return false;
    pollfd Item{Fd, Events, 0};
    const int Ready = poll(&Item, 1, static_cast<int>(std::min<long long>(Left, INT_MAX)));
    if (Ready > 0) return true;
    if (Ready == 0 || errno != EINTR) return false;
  }
}

std::string AddressText(const sockaddr_storage& Address, int& Port) {
  char Text[INET6_ADDRSTRLEN] = {};
  if (Address.ss_family == AF_INET) {
    const auto& V4 = reinterpret_cast<const sockaddr_in&>(Address);
    inet_ntop(AF_INET, &V4.sin_addr, Text, sizeof Text);
    Port = ntohs(V4.sin_port);
  } else if (Address.ss_family == AF_INET6) {
    const auto& V6 = reinterpret_cast<const sockaddr_in6&>(Address);
    inet_ntop(AF_INET6, &V6.sin6_addr, Text, sizeof Text);
    Port = ntohs(V6.sin6_port);
  }
  return Text;
}

// One accepted connection: its socket (non-blocking), its TLS session and the bytes
// received but not yet handed on. Used by its own thread only.
class TConnection {
 public:
  TConnection(int Fd, SSL_CTX* Tls) : FFd(Fd), FTls(Tls) {
    fcntl(FFd, F_SETFL, fcntl(FFd, F_GETFL) | O_NONBLOCK);
    sockaddr_storage Address{};
    socklen_t Length = sizeof Address;
    if (getpeername(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
      FAddress = AddressText(Address, FPort);
    Length = sizeof Address;
    if (getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Length) == 0)
      FLocalAddress = AddressText(Address, FLocalPort);
  }
  ~TConnection() {
    if (FSsl) SSL_free(FSsl);
    close(FFd);
  }
  TConnection(const TConnection&) = delete;
  TConnection& operator=(const TConnection&) = delete;

  int Fd() const { return FFd; }
  const std::string& Address() const { return FAddress; }
  int Port() const { return FPort; }
  const std::string& LocalAddress() const { return FLocalAddress; }
  int LocalPort() const { return FLocalPort; }

  bool Handshake(TClock::time_point Deadline) {
    if (!FTls) return true;
    FSsl = SSL_new(FTls);
    if (!FSsl || SSL_set_fd(FSsl, FFd) != 1) return false;
    SSL_set_mode(FSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    for (;;) {
      ERR_clear_error();
      const int Result = SSL_accept(FSsl);
      if (Result == 1) return true;
      if (!WaitForTls(SSL_get_error(FSsl, Result), Deadline)) return false;
    }
  }

  // Bytes received and not handed on yet.
  size_t Buffered() const { return FBuffer.size() - FStart; }
  std::string_view Pending() const { return std::string_view(FBuffer).substr(FStart); }
  size_t Take(char* Out, size_t Size) {
    const size_t Count = std::min(Size, Buffered());
    std::memcpy(Out, FBuffer.data() + FStart, Count);
    FStart += Count;
    if (FStart == FBuffer.size()) {
      FBuffer.clear();
      FStart = 0;
    }
    return Count;
  }
  // Appends what arrives (waiting until Deadline): the count, 0 at the peer's end, -1 on a
  // failure or the time-out.
  ssize_t Fill(TClock::time_point Deadline) {
    if (FStart > 0) {
      FBuffer.erase(0, FStart);
      FStart = 0;
    }
    const size_t Old = FBuffer.size();
    FBuffer.resize(Old + kReadChunk);
    const ssize_t Got = Receive(FBuffer.data() + Old, kReadChunk, Deadline);
    FBuffer.resize(Old + static_cast<size_t>(std::max<ssize_t>(Got, 0)));
    return Got;
  }
  bool HasDataWaiting() const { return Buffered() > 0 || (FSsl && SSL_pending(FSsl) > 0); }

  ssize_t Receive(char* Out, size_t Size, TClock::time_point Deadline) {
    const int Wanted = static_cast<int>(std::min<size_t>(Size, INT_MAX));
    for (;;) {
      if (FSsl) {
        ERR_clear_error();
        const int Got = SSL_read(FSsl, Out, Wanted);
        if (Got > 0) return Got;
        const int Error = SSL_get_error(FSsl, Got);
        if (Error == SSL_ERROR_ZERO_RETURN) return 0;
        if (!WaitForTls(Error, Deadline)) return -1;
      } else {
        const ssize_t Got = recv(FFd, Out, static_cast<size_t>(Wanted), MSG_DONTWAIT);
        if (Got >= 0) return Got;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
        if (!WaitFor(FFd, POLLIN, Deadline)) return -1;
      }
    }
  }

  bool Send(const char* Data, size_t Size, TClock::time_point Deadline) {
    while (Size > 0) {
      ssize_t Sent;
      if (FSsl) {
        ERR_clear_error();
        const int Result =
            SSL_write(FSsl, Data, static_cast<int>(std::min<size_t>(Size, INT_MAX)));
        if (Result <= 0) {
          if (!WaitForTls(SSL_get_error(FSsl, Result), Deadline)) return false;
          continue;
        }
        Sent = Result;
      } else {
        Sent = send(FFd, Data, Size, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (Sent < 0) {
          if (errno == EINTR) continue;
          if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
          if (!WaitFor(FFd, POLLOUT, Deadline)) return false;
          continue;
        }
      }
      Data += Sent;
      Size -= static_cast<size_t>(Sent);
    }
    return true;
  }

  // Ends the connection so that the peer can read what was sent: the sending side is
  // closed, then whatever still comes is read and dropped for a while.
  void CloseGently() {
    if (FSsl) {
      ERR_clear_error();
      SSL_shutdown(FSsl);
    }
    shutdown(FFd, SHUT_WR);
    const auto Until = TClock::now() + kLingerTime;
    char Sink[kReadChunk];
    for (;;) {
      const ssize_t Got = recv(FFd, Sink, sizeof Sink, MSG_DONTWAIT);
      if (Got == 0) return;
      if (Got > 0) continue;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(FFd, POLLIN, Until)) return;
    }
  }

 private:
  bool WaitForTls(int Error, TClock::time_point Deadline) {
    if (Error == SSL_ERROR_WANT_READ) return WaitFor(FFd, POLLIN, Deadline);
    if (Error == SSL_ERROR_WANT_WRITE) return WaitFor(FFd, POLLOUT, Deadline);
    return false;
  }

  int FFd;
  SSL_CTX* FTls;
  SSL* FSsl = nullptr;
  std::string FAddress, FLocalAddress;
  int FPort = 0, FLocalPort = 0;
  std::string FBuffer;
  size_t FStart = 0;
};

// What the server library reads a request through: first the head, which is buffered
// whole, then the body as far as its budget and its time allow.
class TConnectionStream final : public httplib::Stream {
 public:
  // Made once the head is complete: the body's time counts from here.
  TConnectionStream(TConnection& Connection, size_t HeadLength)
      : FConnection(Connection), FHeadLeft(HeadLength), FBodyStart(TClock::now()) {}

  bool is_readable() const override {
    return FConnection.HasDataWaiting() ||
           WaitFor(FConnection.Fd(), POLLIN, TClock::now() + kReadTimeout);
  }
  bool is_writable() const override {
    return WaitFor(FConnection.Fd(), POLLOUT, TClock::now() + kWriteTimeout);
  }
  ssize_t read(char* Out, size_t Size) override {
    if (Size == 0) return 0;
    if (FHeadLeft > 0) {
      const size_t Count = FConnection.Take(Out, std::min(Size, FHeadLeft));
      FHeadLeft -= Count;
      return static_cast<ssize_t>(Count);
    }
    if (BodyRead >= BodyBudget) return -1;
    Size = std::min(Size, BodyBudget - BodyRead);
    ssize_t Got;
    if (FConnection.Buffered() > 0) {
      Got = static_cast<ssize_t>(FConnection.Take(Out, Size));
    } else {
      const auto Now = TClock::now();
      const auto Deadline = BodyDeadline();
      if (Now >= Deadline) {
        BodyTooSlow = true;
        return -1;
      }
      Got = FConnection.Receive(Out, Size, std::min(Now + kReadTimeout, Deadline));
      if (Got < 0 && TClock::now() >= Deadline) BodyTooSlow = true;
    }
    if (Got > 0) BodyRead += static_cast<size_t>(Got);
    return Got;
  }
  ssize_t write(const char* Data, size_t Size) override {
    return FConnection.Send(Data, Size, TClock::now() + kWriteTimeout)
               ? static_cast<ssize_t>(Size)
               : -1;
  }
  void get_remote_ip_and_port(std::string& Ip, int& Port) const override {
    Ip = FConnection.Address();
    Port = FConnection.Port();
  }
  void get_local_ip_and_port(std::string& Ip, int& Port) const override {
    Ip = FConnection.LocalAddress();
    Port = FConnection.LocalPort();
  }
  socket_t socket() const override { return FConnection.Fd(); }

  size_t BodyBudget = 0;
  size_t BodyRead = 0;
  // The body did not come within its time.
  bool BodyTooSlow = false;

 private:
  // The head's end plus kBodyTimeout, plus a second for every kBodyMinRate bytes received:
  // a body that keeps coming at that rate is never cut, one that trickles ends soon.
  TClock::time_point BodyDeadline() const {
    using std::chrono::milliseconds;
    return FBodyStart + TGuardedHttpServer::kBodyTimeout +
           milliseconds(BodyRead * 1000 / TGuardedHttpServer::kBodyMinRate);
  }

  TConnection& FConnection;
  size_t FHeadLeft;
  TClock::time_point FBodyStart;
};

// Runs each connection on a new thread; shutdown waits until all of them ended.
class TConnectionThreads final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> Task) override {
    auto Shared = std::make_shared<std::function<void()>>(std::move(Task));
    {
      std::lock_guard Guard(FLock);
      ++FActive;
    }
    try {
      std::thread([this, Shared] {
        // A write to a peer that has gone must fail, not end the process.
        sigset_t Pipe;
        sigemptyset(&Pipe);
        sigaddset(&Pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
        RunThreadBody(*Shared);
        Finished();
      }).detach();
    } catch (const std::exception&) {
      // No thread to be had: the connection is served (and mostly refused) right here.
      RunThreadBody(*Shared);
      Finished();
    }
  }
  void shutdown() override {
    std::unique_lock Guard(FLock);
    FIdle.wait(Guard, [this] { return FActive == 0; });
  }

 private:
  void Finished() {
    std::lock_guard Guard(FLock);
    --FActive;
    FIdle.notify_all();
  }
  std::mutex FLock;
  std::condition_variable FIdle;
  size_t FActive = 0;
};

}  // namespace

THeadScanner::TState THeadScanner::Scan(std::string_view Data) {
  while (FPos < Data.size()) {
    const void* Found = std::memchr(Data.data() + FPos, '\n', Data.size() - FPos);
    if (!Found) {
      FPos = Data.size();
      break;
    }
    const size_t End = static_cast<size_t>(static_cast<const char*>(Found) - Data.data()) + 1;
    FPos = End;
    if (End > kMaxHeadBytes) return TState::TooLarge;
    const std::string_view Line = Data.substr(FLineStart, End - FLineStart);
    FLineStart = End;
    if (!FRequestLineDone) {
      FRequestLineDone = true;
    } else if (Line == "\r\n") {
      FLength = End;
      return TState::Complete;
    } else if (++FHeaderLines > kMaxHeaderLines) {
      return TState::TooLarge;
    }
  }
  return FPos >= kMaxHeadBytes ? TState::TooLarge : TState::Incomplete;
}

struct TGuardedHttpServer::TImpl {
  enum class TPhase { Waiting, Idle, Busy, Closing };
  struct TEntry {
    const TImpl* Server;
    std::string Address;
    bool Loopback = false;
    int Fd = -1;
    TPhase Phase = TPhase::Waiting;
  };
  using TEntries = std::list<TEntry>;
  // The connections of all servers that count together, and their refusal log; shared by
  // those servers. Lock guards these and the state of each of the servers as well.
  struct TTable {
    std::mutex Lock;
    TEntries Entries;
    std::map<std::string, TClock::time_point> LastLogged;
  };

  TImpl(TGuardedHttpServer& Owner, SSL_CTX* Tls, size_t MaxConnections,
        std::shared_ptr<TTable> Table)
      : FOwner(Owner),
        FTls(Tls),
        FMaxConnections(std::max(MaxConnections, kLoopbackReserve)),
        FTable(std::move(Table)),
        FLock(FTable->Lock),
        FEntries(FTable->Entries),
        FLastLogged(FTable->LastLogged) {}

  // Takes Connection in, or refuses it (false) when this server is full for its kind of
  // peer, or when its address holds too many waiting or open connections already (on the
  // servers counting together) and none of them is idle.
  bool Admit(const TConnection& Connection, TEntries::iterator& Entry) {
    std::lock_guard Guard(FLock);
    if (FStopping) return false;
    const std::string& Address = Connection.Address();
    const bool Loopback = IsLoopbackPeer(Address);
    if (FOpen >= (Loopback ? FMaxConnections : FMaxConnections - kLoopbackReserve)) {
      LogRefusal(Address, Address, "connection closed: the server holds its most connections");
      return false;
    }
    if (!Loopback) {
      size_t Open = 0, Waiting = 0;
      auto Idle = FEntries.end();
      for (auto It = FEntries.begin(); It != FEntries.end(); ++It) {
        // One being closed already makes room.
        if (It->Address != Address || It->Phase == TPhase::Closing) continue;
        ++Open;
        if (It->Phase == TPhase::Waiting || It->Phase == TPhase::Idle) ++Waiting;
        if (It->Phase == TPhase::Idle && Idle == FEntries.end()) Idle = It;
      }
      if (Waiting >= kMaxWaitingPerAddress || Open >= kMaxPerAddress) {
        if (Idle == FEntries.end()) {
          if (Waiting >= kMaxWaitingPerAddress) {
            LogRefusal(Address, Address,
                       Format("connections closed: more than %d incomplete requests from one "
                              "address",
                              kMaxWaitingPerAddress));
          } else {
            LogRefusal("open " + Address, Address,
                       Format("connections closed: more than %d connections from one address",
                              kMaxPerAddress));
          }
          return false;
        }
        Idle->Phase = TPhase::Closing;
        ::shutdown(Idle->Fd, SHUT_RDWR);
      }
    }
    Entry = FEntries.insert(FEntries.end(), TEntry{this, Address, Loopback, Connection.Fd()});
    ++FOpen;
    return true;
  }

  void Leave(TEntries::iterator Entry) {
    std::lock_guard Guard(FLock);
    FEntries.erase(Entry);
    --FOpen;
  }

  // False when the connection was closed meanwhile (stop, or an idle one given up).
  bool Enter(TEntries::iterator Entry, TPhase Phase) {
    std::lock_guard Guard(FLock);
    if (Entry->Phase == TPhase::Closing || FStopping) return false;
    Entry->Phase = Phase;
    return true;
  }

  // One line per address and minute, whatever the number of refusals.
  // Key tells the kinds of refusal apart. Called with FLock held.
  void LogRefusal(const std::string& Key, const std::string& Address, const std::string& What) {
    const auto Now = TClock::now();
    for (auto It = FLastLogged.begin(); It != FLastLogged.end();) {
      if (Now - It->second >= kRefusalLogInterval)
        It = FLastLogged.erase(It);
      else
        ++It;
    }
    if (!FLastLogged.emplace(Key, Now).second) return;
    LogFmt("[HTTP] %s - %s", Address, What);
  }

  // Reads until the head of the next request is complete; false when the connection is
  // to end (the peer left, a time-out, a refused head).
  // Deadline holds for the first request (counted from the connection's start); a later
  // one, called once the answer before it is out, has its own kHeadTimeout from then, or
  // from its first byte when that comes later.
  bool ReadHead(TConnection& Connection, TEntries::iterator Entry, bool First,
                TClock::time_point Deadline, size_t& Length) {
    if (!First) {
      Deadline = TClock::now() + kHeadTimeout;
      if (!Connection.HasDataWaiting()) {
        if (!Enter(Entry, TPhase::Idle)) return false;
        const auto IdleUntil = TClock::now() + kKeepAliveTimeout;
        if (!WaitFor(Connection.Fd(), POLLIN, IdleUntil)) return false;
        Deadline = TClock::now() + kHeadTimeout;
        if (Connection.Fill(Deadline) <= 0) return false;
      }
    }
    if (!Enter(Entry, TPhase::Waiting)) return false;
    THeadScanner Scanner;
    for (;;) {
      switch (Scanner.Scan(Connection.Pending())) {
        case THeadScanner::TState::Complete:
          Length = Scanner.Length();
          return true;
        case THeadScanner::TState::TooLarge:
          Connection.Send(k431, sizeof k431 - 1, TClock::now() + kWriteTimeout);
          {
            std::lock_guard Guard(FLock);
            LogRefusal("431 " + Connection.Address(), Connection.Address(),
                       Format("request refused (431): more than %d header lines or %d bytes "
                              "of headers",
                              THeadScanner::kMaxHeaderLines, THeadScanner::kMaxHeadBytes));
          }
          Connection.CloseGently();
          return false;
        case THeadScanner::TState::Incomplete:
          if (Connection.Fill(Deadline) <= 0) return false;
          break;
      }
    }
  }

  void Serve(socket_t Sock) {
    TConnection Connection(Sock, FTls);
    TEntries::iterator Entry;
    if (!Admit(Connection, Entry)) return;
    struct TLeave {
      TImpl& Impl;
      TEntries::iterator Entry;
      ~TLeave() { Impl.Leave(Entry); }
    } Leave{*this, Entry};
    const auto Deadline = TClock::now() + kHeadTimeout;
    if (!Connection.Handshake(Deadline)) return;
    for (int Count = 1;; ++Count) {
      size_t HeadLength = 0;
      if (!ReadHead(Connection, Entry, Count == 1, Deadline, HeadLength)) return;
      if (!Enter(Entry, TPhase::Busy)) return;
      TConnectionStream Stream(Connection, HeadLength);
      bool SetUp = false, Chunked = false;
      unsigned long long Declared = 0;
      bool Closed = false;
      const bool Ok = FOwner.ServeRequest(
          Stream, Count >= kKeepAliveMax, Closed, [&](httplib::Request& Request) {
            SetUp = true;
            Chunked = Request.has_header("Transfer-Encoding");
            Declared = std::strtoull(Request.get_header_value("Content-Length").c_str(),
                                     nullptr, 10);
            std::lock_guard Guard(FLock);
            FRequests[&Request] = &Stream;
          });
      {
        std::lock_guard Guard(FLock);
        for (auto It = FRequests.begin(); It != FRequests.end();)
          It = It->second == &Stream ? FRequests.erase(It) : std::next(It);
        if (Stream.BodyTooSlow) {
          LogRefusal("body " + Connection.Address(), Connection.Address(),
                     Format("connection closed: a request body came slower than %d s plus "
                            "1 s for every %d bytes",
                            static_cast<long long>(kBodyTimeout.count()), kBodyMinRate));
        }
      }
      // Only a request read to its end leaves the connection in step for another.
      const bool InStep = SetUp && !Chunked && Stream.BodyRead == Declared;
      if (!Ok || Closed || !InStep || Count >= kKeepAliveMax) {
        Connection.CloseGently();
        return;
      }
    }
  }

  void LimitBody(const httplib::Request& Request, size_t Bytes) {
    std::lock_guard Guard(FLock);
    const auto Found = FRequests.find(&Request);
    if (Found != FRequests.end()) Found->second->BodyBudget = Bytes;
  }

  void Stop() {
    std::lock_guard Guard(FLock);
    FStopping = true;
    for (TEntry& Entry : FEntries) {
      if (Entry.Server != this) continue;
      Entry.Phase = TPhase::Closing;
      ::shutdown(Entry.Fd, SHUT_RDWR);
    }
  }

  TGuardedHttpServer& FOwner;
  SSL_CTX* FTls;
  const size_t FMaxConnections;
  std::shared_ptr<TTable> FTable;
  // The table's, named for short.
  std::mutex& FLock;
  TEntries& FEntries;
  std::map<std::string, TClock::time_point>& FLastLogged;
  // This server's own, guarded by FLock: FOpen counts its entries in FEntries.
  bool FStopping = false;
  size_t FOpen = 0;
  std::map<const httplib::Request*, TConnectionStream*> FRequests;
};

size_t TGuardedHttpServer::ConnectionCapFor(uint64_t OpenFiles, size_t Listeners) {
  const uint64_t Left = OpenFiles > kOwnFiles ? OpenFiles - kOwnFiles : 0;
  const uint64_t Share = Left / std::max<size_t>(Listeners, 1);
  return static_cast<size_t>(std::clamp<uint64_t>(Share, kLoopbackReserve, kMaxConnections));
}

TGuardedHttpServer::TGuardedHttpServer(SSL_CTX* Tls, size_t MaxConnections,
                                       TGuardedHttpServer* CountWith)
    : FImpl(std::make_unique<TImpl>(*this, Tls, MaxConnections,
                                    CountWith ? CountWith->FImpl->FTable
                                              : std::make_shared<TImpl::TTable>())) {
  new_task_queue = [] { return new TConnectionThreads(); };
}

TGuardedHttpServer::~TGuardedHttpServer() = default;

bool TGuardedHttpServer::BindToPort(const std::string& Host, int Port) {
  if (!bind_to_port(Host, Port)) return false;
  // The library listens with a queue of 5 pending connects; a connect that finds it full
  // is dropped and retried by its client only a second later, so a burst from one peer
  // would delay everyone's. Listening again on the bound socket only deepens the queue.
  ::listen(svr_sock_, SOMAXCONN);
  return true;
}

bool TGuardedHttpServer::IsSecure() const { return FImpl->FTls != nullptr; }

size_t TGuardedHttpServer::MaxConnections() const { return FImpl->FMaxConnections; }

void TGuardedHttpServer::LimitBody(const httplib::Request& Request, size_t Bytes) {
  FImpl->LimitBody(Request, Bytes);
}

void TGuardedHttpServer::Shutdown() {
  FImpl->Stop();
  stop();
}

bool TGuardedHttpServer::process_and_close_socket(socket_t Sock) {
  // The library accepts with a plain accept(): the connection is made close-on-exec as soon
  // as it reaches this layer, so that no program the process starts holds it open.
  fcntl(Sock, F_SETFD, fcntl(Sock, F_GETFD) | FD_CLOEXEC);
  FImpl->Serve(Sock);
  return true;
}

bool TGuardedHttpServer::ServeRequest(httplib::Stream& Stream, bool Close, bool& Closed,
                                      const std::function<void(httplib::Request&)>& Setup) {
  return process_request(Stream, Close, Closed, Setup);
}

}  // namespace orv

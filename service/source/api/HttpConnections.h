#pragma once
// The HTTP server library's listener with the connection handling a server facing a
// network needs. The library parses requests and runs the handlers; this class owns
// the connections around them:
//   - every connection has a thread of its own, so slow or held connections never keep
//     the threads that answer other peers busy;
//   - every connection is made close-on-exec as this class takes it from the library;
//   - a request line and its headers must be complete within kHeadTimeout, counted for the
//     first request from the connection's start (the TLS handshake included), for a later
//     one from the end of the answer before it, or from its own first byte when that comes
//     later; else the connection is closed;
//   - a head of more than kMaxHeaderLines header lines or kMaxHeadBytes in all is answered
//     431 and the connection closed, before the library reads any of it;
//   - one remote address holds at most kMaxWaitingPerAddress connections that wait for a
//     request (not yet complete, or idle between keep-alive requests), and at most
//     kMaxPerAddress connections in all; one more closes an idle one of that address if
//     there is one, else it is closed at once, with one log line per address and minute.
//     Servers made to count together (an HTTP and an HTTPS listener) share these bounds and
//     that log. Loopback peers are exempt;
//   - of each server's cap on connections in all (kMaxConnections, or less given at its
//     creation), the last kLoopbackReserve are kept for loopback peers, so that a crowd of
//     remote connections never locks this machine out;
//   - a request's body is read only as far as LimitBody allows, and must keep coming: it
//     fails kBodyTimeout after its head, plus one second for every kBodyMinRate bytes of it
//     received (for every peer), and the connection is closed.
//
// Threads: the listener runs listen_after_bind on a thread of the caller's; connection
// threads are the class's own. LimitBody is called by a handler on its connection's
// thread; Shutdown from any thread.

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace orv {

// Finds where a request head ends, as the server library reads one: the request line up
// to the first LF, then header lines up to one that is CRLF alone. Data is given again
// with more bytes appended each time; the scan goes on where it stopped.
class THeadScanner {
 public:
  static constexpr size_t kMaxHeaderLines = 100;
  static constexpr size_t kMaxHeadBytes = 64 * 1024;

  enum class TState { Incomplete, Complete, TooLarge };
  TState Scan(std::string_view Data);
  // The head's length in bytes once Complete.
  size_t Length() const { return FLength; }

 private:
  size_t FPos = 0;
  size_t FLineStart = 0;
  size_t FHeaderLines = 0;
  bool FRequestLineDone = false;
  size_t FLength = 0;
};

class TGuardedHttpServer : public httplib::Server {
 public:
  static constexpr std::chrono::seconds kHeadTimeout{10};
  static constexpr size_t kMaxWaitingPerAddress = 8;
  static constexpr size_t kMaxPerAddress = 32;
  // A bound on connections in all, so that threads and memory stay bounded.
  static constexpr size_t kMaxConnections = 1024;
  static constexpr size_t kLoopbackReserve = 64;
  // Descriptors a process serving connections keeps for everything else: its log,
  // database, listening sockets, the pipes of the programs it runs, its own outgoing
  // connections, and connections accepted and not yet refused. A few dozen in use; the
  // rest is room for bursts.
  static constexpr size_t kOwnFiles = 256;
  static constexpr std::chrono::seconds kBodyTimeout{20};
  static constexpr size_t kBodyMinRate = 500;

  // The cap for each of Listeners listeners of a process that may open OpenFiles files:
  // kMaxConnections where OpenFiles holds every listener's and kOwnFiles, else an even
  // share of what kOwnFiles leaves, but never less than kLoopbackReserve, so that this
  // machine keeps its places.
  static size_t ConnectionCapFor(uint64_t OpenFiles, size_t Listeners);

  // Tls: a server context with its certificate and key, owned by the caller and kept
  // until this object is gone; nullptr serves plain HTTP. MaxConnections: the cap on this
  // server's connections in all, at least kLoopbackReserve. CountWith: a server whose
  // connections count with this one's against the per-address bounds (and with every
  // server counting with it), so that one address holds no more across them; nullptr
  // counts alone. It may be destroyed before or after this one.
  explicit TGuardedHttpServer(SSL_CTX* Tls = nullptr, size_t MaxConnections = kMaxConnections,
                              TGuardedHttpServer* CountWith = nullptr);
  ~TGuardedHttpServer() override;
  TGuardedHttpServer(const TGuardedHttpServer&) = delete;
  TGuardedHttpServer& operator=(const TGuardedHttpServer&) = delete;

  // Binds Host:Port (as bind_to_port does) with an accept queue as deep as the system
  // allows; false when the port cannot be bound. Then listen_after_bind serves it.
  bool BindToPort(const std::string& Host, int Port);
  bool IsSecure() const;
  size_t MaxConnections() const;
  // From now on the body of Request (a request being handled on this thread) may take at
  // most Bytes from its connection, framing included; a read past that fails. Until it
  // is called a body gets nothing.
  void LimitBody(const httplib::Request& Request, size_t Bytes);
  // Stops the listener, closes every connection and waits until their threads ended.
  // The thread that runs listen_after_bind returns; the caller joins it.
  void Shutdown();

 private:
  struct TImpl;
  friend struct TImpl;
  bool process_and_close_socket(socket_t Sock) override;
  bool ServeRequest(httplib::Stream& Stream, bool Close, bool& Closed,
                    const std::function<void(httplib::Request&)>& Setup);
  std::unique_ptr<TImpl> FImpl;
};

}  // namespace orv

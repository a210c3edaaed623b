#pragma once
// A TLS server for tests, on 127.0.0.1 at a free port (or a given one), speaking real TLS
// through OpenSSL over blocking sockets. Each accepted connection gets a thread of its own
// that runs the handshake and then the test's session function; what the session does
// (answer, stay silent, send a close notification, reset, take the server down) is up to
// the test.

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orv::test {

// One accepted connection, used only by its session function (on its own thread).
// Reads wait at most the receive time-out (10 s).
class TTlsTestServer;

class TTlsServerConnection {
 public:
  TTlsServerConnection(SSL* Ssl, int Socket, TTlsTestServer& Server)
      : FSsl(Ssl), FSocket(Socket), FServer(Server) {}

  // The bytes of one TLS read (at most Max); empty when the peer closed or on error.
  std::string ReadSome(size_t Max = 65536);
  // Exactly Count bytes; false (with what came) when the stream ends first.
  bool ReadExactly(size_t Count, std::string& Out);
  // All of Data in one TLS write.
  bool Write(const std::string& Data);
  // Our close notification, then the TCP close.
  void CloseNotify();
  // An abortive close at once: the peer sees a reset.
  void Reset();
  // Waits until the peer closes (close notification or end of stream); false on
  // time-out or when data arrives instead.
  bool WaitForPeerClose(std::chrono::milliseconds Timeout = std::chrono::seconds(10));
  // Without waiting: whether the peer has closed or sent anything since its request (a
  // client of one request per connection sends nothing more while it waits for a reply).
  bool PeerGone() const;
  // The common name of the client's certificate; empty when it sent none.
  std::string PeerCommonName() const;
  bool Closed() const { return FSocket < 0; }
  // Halts the server this connection belongs to (TTlsTestServer::Halt), this connection
  // included.
  void HaltServer();

 private:
  friend class TTlsTestServer;
  SSL* FSsl;
  int FSocket;
  TTlsTestServer& FServer;
};

struct TTlsServerOptions {
  std::string CertFile;
  std::string KeyFile;
  // When set, the server asks for a client certificate (optional) and verifies one
  // that is sent against this file.
  std::string ClientCaFile;
  // 0: a free port. Otherwise this port, taken again at once after an earlier server on
  // it was halted (a restart on the same address).
  uint16_t Port = 0;
};

class TTlsTestServer {
 public:
  using TSession = std::function<void(TTlsServerConnection& Connection)>;

  // Listens at once. Raises std::runtime_error when the context or socket fails.
  TTlsTestServer(const TTlsServerOptions& Options, TSession Session);
  // Halts, then joins every thread.
  ~TTlsTestServer();
  TTlsTestServer(const TTlsTestServer&) = delete;
  TTlsTestServer& operator=(const TTlsTestServer&) = delete;

  uint16_t Port() const { return FPort; }
  int Accepted() const { return FAccepted.load(); }
  int HandshakesFailed() const { return FHandshakesFailed.load(); }
  int SessionsEnded() const { return FSessionsEnded.load(); }

  // Stops accepting and closes the listening socket (connects are then refused), and cuts
  // every open connection at once; the sessions end on their own. Any thread, a session's
  // own included; a second call does nothing.
  void Halt();
  bool Halted();

 private:
  void AcceptLoop();
  void Serve(int Socket);

  SSL_CTX* FCtx = nullptr;
  TSession FSession;
  int FListenSocket = -1;
  int FStopPipe[2] = {-1, -1};
  uint16_t FPort = 0;
  std::atomic<int> FAccepted{0};
  std::atomic<int> FHandshakesFailed{0};
  std::atomic<int> FSessionsEnded{0};
  std::thread FAcceptThread;
  std::mutex FHaltLock;  // one Halt at a time
  bool FHalted = false;
  std::mutex FMutex;
  std::vector<std::thread> FSessions;
  std::vector<int> FOpenSockets;
};

}  // namespace orv::test

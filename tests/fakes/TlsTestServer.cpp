/*
 * Runs a loopback TLS server for tests. The constructor loads the certificate and key into one
 * SSL_CTX, binds, listens, and starts an accept thread that polls the listening socket together
 * with a stop pipe. Each accepted socket is recorded in FOpenSockets and served on its own thread,
 * which runs the handshake and then the test's session function through a TTlsServerConnection
 * over that SSL. Halt writes to the pipe to end the accept loop, then shuts down every recorded
 * socket so blocked reads return; the destructor halts and joins the session threads.
 */
#include "TlsTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace orv::test {

namespace {

// Drains this thread's OpenSSL error queue, oldest entry first, ending each message with "; "; the
// result is empty when the queue held nothing.
std::string SslErrors() {
  std::string Text;
  while (const unsigned long Code = ERR_get_error()) {
    char Buffer[256];
    ERR_error_string_n(Code, Buffer, sizeof Buffer);
    Text += std::string(Buffer) + "; ";
  }
  return Text;
}

}  // namespace

std::string TTlsServerConnection::ReadSome(size_t Max) {
  if (FSocket < 0) return {};
  std::string Data(Max, '\0');
  const int Got = SSL_read(FSsl, Data.data(), static_cast<int>(Max));
  // Zero or less covers a close notification, end of stream, a time-out and errors alike, so
  // callers cannot tell them apart.
  if (Got <= 0) return {};
  Data.resize(static_cast<size_t>(Got));
  return Data;
}

bool TTlsServerConnection::ReadExactly(size_t Count, std::string& Out) {
  Out.clear();
  while (Out.size() < Count) {
    // One TLS record at most comes per read: asking for all that is left would zero a
    // buffer of that size each time, quadratic in Count.
    const std::string Piece = ReadSome(std::min<size_t>(Count - Out.size(), 64 * 1024));
    if (Piece.empty()) return false;
    Out += Piece;
  }
  return true;
}

bool TTlsServerConnection::Write(const std::string& Data) {
  if (FSocket < 0) return false;
  // True only when the single call reports every byte of Data written.
  return SSL_write(FSsl, Data.data(), static_cast<int>(Data.size())) ==
         static_cast<int>(Data.size());
}

void TTlsServerConnection::CloseNotify() {
  if (FSocket < 0) return;
  // Sends our close notification without waiting for the peer's, then half-closes. FSocket stays
  // open, so Closed() stays false and Serve closes it later.
  SSL_shutdown(FSsl);
  shutdown(FSocket, SHUT_WR);
}

bool TTlsServerConnection::PeerGone() const {
  if (FSocket < 0) return true;
  // A zero time-out only samples the state; POLLRDHUP reports the peer's half-close even when
  // nothing is readable.
  pollfd Poll{FSocket, static_cast<short>(POLLIN | POLLRDHUP), 0};
  if (poll(&Poll, 1, 0) <= 0) return false;
  // Any readable byte counts, so data sent by the peer also reads as gone.
  return (Poll.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TTlsServerConnection::HaltServer() { FServer.Halt(); }

void TTlsServerConnection::Reset() {
  if (FSocket < 0) return;
  // Linger on with zero time makes close send a TCP reset; setting FSocket to -1 marks the
  // connection Closed so Serve does not close the descriptor again.
  const linger Abort{1, 0};
  setsockopt(FSocket, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  close(FSocket);
  FSocket = -1;
}

bool TTlsServerConnection::WaitForPeerClose(std::chrono::milliseconds Timeout) {
  if (FSocket < 0) return true;
  const auto Deadline = std::chrono::steady_clock::now() + Timeout;
  char Byte;
  // Each SSL_read may block for up to the socket's receive time-out, so the loop can run past
  // Deadline by that much; results other than the three below go round again.
  while (std::chrono::steady_clock::now() < Deadline) {
    const int Got = SSL_read(FSsl, &Byte, 1);
    if (Got > 0) return false;
    const int Error = SSL_get_error(FSsl, Got);
    // ZERO_RETURN is the peer's close notification; SYSCALL covers end of stream without one or a
    // reset; SSL covers a protocol failure.
    if (Error == SSL_ERROR_ZERO_RETURN || Error == SSL_ERROR_SYSCALL || Error == SSL_ERROR_SSL) {
      return true;
    }
  }
  return false;
}

std::string TTlsServerConnection::PeerCommonName() const {
  // The get1 call hands this function a reference, released below. Name starts zeroed, so a
  // subject without a common name gives an empty string, and a longer name is cut to the buffer.
  X509* Certificate = SSL_get1_peer_certificate(FSsl);
  if (Certificate == nullptr) return {};
  char Name[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(Certificate), NID_commonName, Name, sizeof Name);
  X509_free(Certificate);
  return Name;
}

TTlsTestServer::TTlsTestServer(const TTlsServerOptions& Options, TSession Session)
    : FSession(std::move(Session)) {
  // A client that hangs up must not end the test program on the server's next write.
  signal(SIGPIPE, SIG_IGN);
  FCtx = SSL_CTX_new(TLS_server_method());
  if (FCtx == nullptr ||
      SSL_CTX_use_certificate_file(FCtx, Options.CertFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(FCtx, Options.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The reason is read before the free so the queue still holds the cause; SSL_CTX_free does
    // nothing when handed null.
    const std::string Reason = SslErrors();
    SSL_CTX_free(FCtx);
    throw std::runtime_error("test TLS server context: " + Reason);
  }
  // Without SSL_VERIFY_FAIL_IF_NO_PEER_CERT the client certificate stays optional; one that fails
  // verification ends the handshake and is counted in FHandshakesFailed.
  if (!Options.ClientCaFile.empty()) {
    SSL_CTX_load_verify_locations(FCtx, Options.ClientCaFile.c_str(), nullptr);
    SSL_CTX_set_client_CA_list(FCtx, SSL_load_client_CA_file(Options.ClientCaFile.c_str()));
    SSL_CTX_set_verify(FCtx, SSL_VERIFY_PEER, nullptr);
  }
  FListenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a port; getsockname below writes the chosen one back into Address.
  Address.sin_port = htons(Options.Port);
  socklen_t Size = sizeof Address;
  if (FListenSocket >= 0) {
    // So that a server on this port can listen again while its earlier connections still
    // close (accepted sockets inherit the flag, and the kernel checks theirs too).
    const int Reuse = 1;
    setsockopt(FListenSocket, SOL_SOCKET, SO_REUSEADDR, &Reuse, sizeof Reuse);
  }
  if (FListenSocket < 0 || bind(FListenSocket, reinterpret_cast<sockaddr*>(&Address), Size) != 0 ||
      listen(FListenSocket, 16) != 0 ||
      getsockname(FListenSocket, reinterpret_cast<sockaddr*>(&Address), &Size) != 0 ||
      pipe2(FStopPipe, O_CLOEXEC) != 0) {
    // The accept thread has not started yet, so freeing the socket and context here leaves nothing
    // running.
    if (FListenSocket >= 0) close(FListenSocket);
    SSL_CTX_free(FCtx);
    throw std::runtime_error("test TLS server socket failed");
  }
  FPort = ntohs(Address.sin_port);
  // Started last, once every member AcceptLoop reads has been set.
  FAcceptThread = std::thread([this] { AcceptLoop(); });
}

TTlsTestServer::~TTlsTestServer() {
  Halt();
  // After Halt, the accept thread is gone and FSessions no longer grows, so it is joined without
  // FMutex.
  for (std::thread& Session : FSessions) Session.join();
  close(FStopPipe[0]);
  close(FStopPipe[1]);
  SSL_CTX_free(FCtx);
}

void TTlsTestServer::Halt() {
  // A second or concurrent call waits on FHaltLock, then returns. The accept thread is joined
  // before the listening socket is closed, so accept never sees a closed descriptor. The open
  // sockets are shut down rather than closed: their session threads still own them, and shutdown
  // makes blocking reads return at once.
  std::lock_guard HaltGuard(FHaltLock);
  if (FHalted) return;
  FHalted = true;
  (void)!write(FStopPipe[1], "x", 1);
  FAcceptThread.join();
  close(FListenSocket);
  FListenSocket = -1;
  std::lock_guard Lock(FMutex);
  for (int Socket : FOpenSockets) shutdown(Socket, SHUT_RDWR);
}

bool TTlsTestServer::Halted() {
  std::lock_guard HaltGuard(FHaltLock);
  return FHalted;
}

void TTlsTestServer::AcceptLoop() {
  for (;;) {
    pollfd Polled[2] = {{FListenSocket, POLLIN, 0}, {FStopPipe[0], POLLIN, 0}};
    // A failed poll, such as an interrupted one, simply retries; the stop pipe is checked first,
    // so once Halt has written, no pending connection is accepted.
    if (poll(Polled, 2, -1) < 0) continue;
    if (Polled[1].revents != 0) return;
    const int Socket = accept4(FListenSocket, nullptr, nullptr, SOCK_CLOEXEC);
    if (Socket < 0) continue;
    ++FAccepted;
    // A session whose client went quiet ends on its own; a client busy for a while
    // between two requests (a large answer decoded under a sanitizer) is not cut off.
    const timeval Timeout{60, 0};
    // The 60 s receive time-out bounds every blocking read of this session.
    setsockopt(Socket, SOL_SOCKET, SO_RCVTIMEO, &Timeout, sizeof Timeout);
    std::lock_guard Lock(FMutex);
    // Recorded under FMutex because Serve erases from the same vector on other threads.
    FOpenSockets.push_back(Socket);
    FSessions.emplace_back([this, Socket] { Serve(Socket); });
  }
}

void TTlsTestServer::Serve(int Socket) {
  SSL* Ssl = SSL_new(FCtx);
  SSL_set_fd(Ssl, Socket);
  bool Open = true;
  if (SSL_accept(Ssl) == 1) {
    TTlsServerConnection Connection(Ssl, Socket, *this);
    FSession(Connection);
    // A session that called Reset has already closed the descriptor.
    Open = !Connection.Closed();
  } else {
    ++FHandshakesFailed;
  }
  ERR_clear_error();
  {
    std::lock_guard Lock(FMutex);
    // Erased before the close below, so Halt never shuts down a descriptor number that the system
    // may already have reused.
    FOpenSockets.erase(std::find(FOpenSockets.begin(), FOpenSockets.end(), Socket));
  }
  SSL_free(Ssl);
  if (Open) close(Socket);
  ++FSessionsEnded;
}

}  // namespace orv::test

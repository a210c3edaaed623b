#pragma once
// A TCP channel of the engine that carries one TLS session over memory buffers: the
// session reads the peer's encrypted bytes from an input memory BIO and writes its own
// into an output memory BIO, and the channel moves bytes between those BIOs, its four
// byte queues and the engine's reads and writes, which the TLS box drives.
//
// Queues (16,384 bytes each, growing by 16,384): IncomingAppData (decrypted bytes for
// the user), OutgoingAppData (plain bytes waiting for encryption), IncomingData (the
// buffer the engine reads encrypted bytes into; its size stays 0) and OutgoingData
// (encrypted bytes waiting to be written to the socket).
//
// Threads: the channel itself locks nothing around its session or queues. Whoever
// drives it (the TLS box) holds TlsGuard around every call that touches them, so that
// one session is never used by two threads at once.

#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "kroll/iocpengine/DnDataQueue.h"
#include "kroll/iocpengine/DnRtl.h"
#include "kroll/iocpengine/DnTcpChannel.h"

namespace orv {

enum class TSslState { SslNone, SslHandshake, SslFailed, SslOk, SslShutdown, SslClosed };

// An OpenSSL failure: error code 17, sub-code the OpenSSL error, details its text.
// what() is empty; ErrorMessage reads "OpenSSL error Details are: <text>".
class EDnSslException : public EDnException {
 public:
  explicit EDnSslException(unsigned long SslErrorCode);
  unsigned long SslErrorCode() const { return FSslErrorCode; }
  // OpenSSL's reason for the error ("bad decrypt"), its whole text when OpenSSL has no
  // reason string for it, "no OpenSSL error recorded" for code 0.
  std::string Reason() const;

 private:
  unsigned long FSslErrorCode;
};

class TDnTlsChannel : public TDnTcpChannel {
 public:
  static constexpr int32_t kQueueUnit = 16384;

  // A client channel for RemoteIp and RemotePort with a session of SslCtx. Raises
  // EDnWindowsException when no socket can be made, EDnSslException when no session.
  static TDnTlsChannel* CreateClient(TDnTcpReactor* Reactor, const std::string& RemoteIp,
                                     uint16_t RemotePort, SSL_CTX* SslCtx);
  // A server channel on an accepted Socket (owned) with its address.
  static TDnTlsChannel* CreateServer(TDnTcpReactor* Reactor, int Socket, const sockaddr_in& Addr,
                                     SSL_CTX* SslCtx);
  ~TDnTlsChannel() override;

  // Start the handshake as the connecting or the accepting side.
  void ConnectedAsClient();
  void ConnectedAsServer();
  // Hands Size encrypted bytes to the session and processes them. A failed hand-over
  // sets SslFailed and raises EDnSslException.
  void HandleReceived(const uint8_t* Buffer, int32_t Size);
  // Encrypts queued plain data once the session is established, then moves every byte
  // the session produced into OutgoingData.
  void CheckDataToSend();
  // Starts our close notification; only in SslOk.
  void SslClose();

  TDnDataQueue& IncomingAppData() { return FIncomingAppData; }
  TDnDataQueue& OutgoingAppData() { return FOutgoingAppData; }
  TDnDataQueue& IncomingData() { return FIncoming; }
  TDnDataQueue& OutgoingData() { return FOutgoing; }
  bool Writing() const { return FWriting; }
  void SetWriting(bool Value) { FWriting = Value; }
  TSslState SslState() const { return FSslState; }
  int32_t SslError() const { return FSslError; }
  bool ConnectedEventFired() const { return FConnectedEventFired; }
  void SetConnectedEventFired(bool Value) { FConnectedEventFired = Value; }
  bool TlsClient() const { return FTlsClient; }
  SSL* Ssl() const { return FSSL; }
  BIO* InputBio() const { return FInputBio; }
  BIO* OutputBio() const { return FOutputBio; }

  // The lock of this connection's TLS session and queues (recursive).
  TDnMutex& TlsGuard() { return FTlsGuard; }

 private:
  TDnTlsChannel(TDnTcpReactor* Reactor, const std::string& RemoteIp, uint16_t RemotePort);
  TDnTlsChannel(TDnTcpReactor* Reactor, int Socket, const sockaddr_in& Addr);
  void SetUpTls(SSL_CTX* SslCtx);
  // Runs the step the state asks for, then CheckDataToSend.
  void Process();
  void Fail(int32_t Error);

  bool FTlsClient = false;
  BIO* FInputBio = nullptr;
  BIO* FOutputBio = nullptr;
  SSL* FSSL = nullptr;
  TDnDataQueue FIncomingAppData{kQueueUnit, kQueueUnit};
  TDnDataQueue FOutgoingAppData{kQueueUnit, kQueueUnit};
  TDnDataQueue FIncoming{kQueueUnit, kQueueUnit};
  TDnDataQueue FOutgoing{kQueueUnit, kQueueUnit};
  bool FWriting = false;
  TSslState FSslState = TSslState::SslNone;
  int32_t FSslError = 0;
  bool FConnectedEventFired = false;
  TDnMutex FTlsGuard;
};

}  // namespace orv

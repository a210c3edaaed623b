#pragma once
// The TLS endpoint the Kroll client drives: it assembles the engine (socket manager,
// file logger, executor, a one-worker reactor, connecter, requestor and listener),
// owns one OpenSSL context with the client certificate, makes TLS channels, pumps
// bytes between the engine and the channels' TLS sessions, and reports four events:
// decrypted data available, connected (handshake done), error, closed.
//
// The server's certificate is verified against the configured root file, which may
// hold a root or the server's own certificate (partial chains are accepted); there is
// no host-name check, the peer being an IP literal. A refused certificate fails the
// handshake like any TLS failure (OnError with -1, then with the TLS error code) and
// its reason goes to the service log.
//
// Threads: OnConnected, OnData, OnError and OnClose run on an engine thread (the
// reactor's worker; a failed or finished connect on the connect-watch thread) and must
// not block for long. Write and Close(Channel) may be called from any thread. Each
// channel's TLS session and queues are used under that channel's TlsGuard, and events
// are fired after it is released, so a handler may call Write. Open, Close and the
// settings belong to the owner.

#include <openssl/ssl.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kroll/iocpengine/DnTlsChannel.h"

namespace orv {

class TDnFileLogger;
class TDnSimpleExecutor;
class TDnTcpConnecter;
class TDnTcpListener;
class TDnTcpReactor;
class TDnTcpRequestor;
class TDnTlsBox;
class TDnWinSockMgr;

using TDnTlsDataAvailable = std::function<void(TDnTlsBox* Sender, TDnTlsChannel* Channel)>;
using TDnTlsError =
    std::function<void(TDnTlsBox* Sender, TDnTlsChannel* Channel, int32_t ErrorCode)>;
using TDnTlsClosed = std::function<void(TDnTlsBox* Sender, TDnTlsChannel* Channel)>;
using TDnTlsConnected = std::function<void(TDnTlsBox* Sender, TDnTlsChannel* Channel)>;

// The TLS security level every box opened from now on uses; -1 (the default) leaves
// OpenSSL's own. Thread-safe.
int32_t TlsSecurityLevel();
void SetTlsSecurityLevel(int32_t Value);

class TDnTlsBox {
 public:
  // OpenSSL 3 initialises itself; kept for the set-up that calls it once.
  static void InitOpenSSL();

  // Creates and wires the engine components; events unassigned.
  TDnTlsBox();
  // Closes when active, then frees the components.
  ~TDnTlsBox();
  TDnTlsBox(const TDnTlsBox&) = delete;
  TDnTlsBox& operator=(const TDnTlsBox&) = delete;

  void SetOnData(TDnTlsDataAvailable Value) { FTlsDataAvailable = std::move(Value); }
  void SetOnError(TDnTlsError Value) { FTlsError = std::move(Value); }
  void SetOnClose(TDnTlsClosed Value) { FTlsClosed = std::move(Value); }
  void SetOnConnected(TDnTlsConnected Value) { FTlsConnected = std::move(Value); }
  // A connect's time-out and an accepted channel's idle time-out, in whole seconds.
  int32_t TimeoutIO() const { return FTimeout; }
  void SetTimeoutIO(int32_t Value) { FTimeout = Value; }
  // 0: no listener.
  int32_t ListenerPort() const { return FListenerPort; }
  void SetListenerPort(int32_t Value) { FListenerPort = Value; }

  bool Active() const { return FActive.load(); }
  // A different value opens or closes.
  void SetActive(bool Value);
  // Makes the context from the settings and starts the engine. Raises EDnSslException
  // for a context, root, key (a wrong pass phrase included) or certificate failure;
  // Active then stays true. A missing key or certificate file is skipped: no client
  // certificate.
  void Open();
  // Stops the engine (channels still open are closed brutally first; their OnClose
  // is still fired) and frees the context. Events that check the shut-down mark are
  // no longer delivered.
  void Close();

  // Stores FileName as the root certificate path; raises EDnException "No root
  // certificate" (code and sub-code 0) when the file does not exist.
  void LoadRootCert(const std::string& FileName);
  // Stores the key and certificate files and the key's pass phrase; read by Open.
  void LoadCert(const std::string& PrivateKeyFileName, const std::string& PublicKeyFileName,
                const std::string& Password);

  // A client TLS channel for RemoteIp (a literal) and Port with the box's context.
  // The engine owns it: it is destroyed once closed and no longer used.
  TDnTlsChannel* MakeChannel(const std::string& RemoteIp, uint16_t Port);
  // Starts the TCP connect of Channel with time-out TimeoutIO; the handshake follows.
  void Connect(TDnTlsChannel* Channel);
  // Queues Buf for encryption and sends what can be sent, on the calling thread.
  void Write(TDnTlsChannel* Channel, const std::string& Buf);
  // Brutal: the socket is closed at once. Otherwise our close notification is sent
  // and the socket closed gracefully after it.
  void Close(TDnTlsChannel* Channel, bool Brutal);
  // Posts Channel to the reactor and starts reading into it.
  void Pump(TDnTlsChannel* Channel);

  // The context while open (null while closed).
  SSL_CTX* SslCtx() const { return FSslCtx; }
  TDnTcpReactor* Reactor() const { return FReactor.get(); }

 private:
  struct TPendingEvent;
  using TEvents = std::vector<TPendingEvent>;

  static int PassPhraseCallback(char* Buffer, int Size, int RwFlag, void* UserData);

  // Everything below runs with the channel's TlsGuard held; events are collected and
  // fired by the caller after it is released.
  void SendPending(TDnTlsChannel* Channel);
  void CheckState(TDnTlsChannel* Channel, TEvents& Events);
  void RawRead(TDnTlsChannel* Channel);
  void FireAll(const TEvents& Events);

  void FireData(TDnTlsChannel* Channel);
  void FireError(TDnTlsChannel* Channel, int32_t ErrorCode);
  void FireClosed(TDnTlsChannel* Channel);
  void FireConnected(TDnTlsChannel* Channel);

  // Engine callbacks.
  void Connected(TDnTcpChannel* Channel);
  void ConnectFailed(TDnTcpChannel* Channel, uint32_t ErrorCode);
  void ReadDone(TDnTcpChannel* Channel, uint8_t* Buf, uint32_t BufSize);
  void WriteDone(TDnTcpChannel* Channel, uint32_t BufSize);
  void RequestError(TDnTcpChannel* Channel, uint32_t ErrorCode);
  void ChannelClosed(TDnTcpChannel* Channel);
  void PeerClosed(TDnTcpChannel* Channel);
  void Accepted(TDnTcpChannel* Channel);
  // Closes every channel still registered and waits (bounded) until they are gone.
  void CloseRemainingChannels();

  TDnTlsDataAvailable FTlsDataAvailable;
  TDnTlsError FTlsError;
  TDnTlsClosed FTlsClosed;
  TDnTlsConnected FTlsConnected;
  std::unique_ptr<TDnWinSockMgr> FWinsockMgr;
  std::unique_ptr<TDnFileLogger> FLogger;
  std::unique_ptr<TDnSimpleExecutor> FExecutor;
  std::unique_ptr<TDnTcpReactor> FReactor;
  std::unique_ptr<TDnTcpConnecter> FConnecter;
  std::unique_ptr<TDnTcpRequestor> FRequestor;
  std::unique_ptr<TDnTcpListener> FListener;
  std::atomic<bool> FShutdown{false};
  int32_t FTimeout = 0;
  int32_t FListenerPort = 0;
  std::atomic<bool> FActive{false};
  std::string FClientPrivateKeyFilename;
  std::string FClientPublicKeyFilename;
  std::string FClientPassword;
  std::string FRootCertificatePath;
  SSL_CTX* FSslCtx = nullptr;
};

}  // namespace orv

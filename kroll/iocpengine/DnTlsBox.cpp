/*
 * Runs TLS over the IOCP engine. The constructor wires a WinSock manager, a file logger, an
 * executor, a one-thread reactor, a listener, a connecter and a requestor to callbacks of this
 * box, and Open builds the OpenSSL context from the configured trust anchor, key and certificate
 * before switching those parts on. Raw bytes read into a channel's incoming queue reach ReadDone,
 * which feeds them to the channel under its TLS guard, sends what the channel then has to send and
 * gathers events that fire after the guard is released. SendPending keeps at most one write in
 * flight per channel, and WriteDone drops the sent bytes and starts the next. Close raises the
 * shutdown flag first, so most engine callbacks are ignored while the parts stop.
 */
#include "kroll/iocpengine/DnTlsBox.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "core/Logging.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnFileLogger.h"
#include "kroll/iocpengine/DnSimpleExecutor.h"
#include "kroll/iocpengine/DnTcpConnecter.h"
#include "kroll/iocpengine/DnTcpListener.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTcpRequestor.h"
#include "kroll/iocpengine/DnWinSockMgr.h"

namespace orv {

namespace {

// Below 0 leaves OpenSSL's default security level; Open applies the level only when it is 0 or
// more.
std::atomic<int32_t> GTlsSecurityLevel{-1};

// How long Close waits for the channels it closed to leave the reactor.
constexpr auto kChannelCloseWait = std::chrono::seconds(5);

// Null for a channel that is not a TLS channel; most callbacks return then, while the error and
// close callbacks pass it on as it is.
TDnTlsChannel* AsTls(TDnTcpChannel* Channel) { return dynamic_cast<TDnTlsChannel*>(Channel); }

bool FileExists(const std::string& Path) {
  std::error_code Error;
  // The error_code overload does not throw; an empty path, a missing one or one that is not a
  // regular file gives false.
  return !Path.empty() && std::filesystem::is_regular_file(Path, Error);
}

// Produces nothing observable; the context has one as the engine always set one.
void InfoCallback(const SSL*, int, int) {}

}  // namespace

int32_t TlsSecurityLevel() { return GTlsSecurityLevel.load(); }
void SetTlsSecurityLevel(int32_t Value) { GTlsSecurityLevel.store(Value); }

// Gathered while a channel's TLS guard is held and fired, in order, once it is released.
struct TDnTlsBox::TPendingEvent {
  enum class TKind { Data, Error, Connected } Kind;
  TDnTlsChannel* Channel;
  int32_t ErrorCode;
};

void TDnTlsBox::InitOpenSSL() { OPENSSL_init_ssl(0, nullptr); }

TDnTlsBox::TDnTlsBox()
    : FWinsockMgr(std::make_unique<TDnWinSockMgr>()),
      FLogger(std::make_unique<TDnFileLogger>()),
      FExecutor(std::make_unique<TDnSimpleExecutor>()),
      FReactor(std::make_unique<TDnTcpReactor>()),
      FConnecter(std::make_unique<TDnTcpConnecter>()),
      FRequestor(std::make_unique<TDnTcpRequestor>()),
      FListener(std::make_unique<TDnTcpListener>()) {
  // Switched on already here; Open switches it on again.
  FWinsockMgr->SetActive(true);
  FLogger->SetFileName("TlsBox.log");
  FLogger->SetMinLevel(TDnLogLevel::llCritical);

  FReactor->SetLogger(FLogger.get());
  FReactor->SetThreadSize(1);
  FReactor->SetExecutor(FExecutor.get());
  // An idle time-out is reported as error -1.
  FReactor->SetOnTimeout(
      [this](TDnThreadContext*, TDnTcpChannel* Channel) { FireError(AsTls(Channel), -1); });

  FListener->SetLogger(FLogger.get());
  FListener->SetExecutor(FExecutor.get());
  FListener->SetReactor(FReactor.get());
  FListener->SetOnClientConnect(
      [this](TDnThreadContext*, TDnTcpChannel* Channel) { Accepted(Channel); });
  // FSslCtx is read when a connection is accepted, so server channels get the context of the
  // current Open.
  FListener->SetOnCreateChannel([this](TDnThreadContext*, int Socket, const sockaddr_in& Addr,
                                       TDnTcpReactor* Reactor, TDnTcpChannel*& ChannelImpl) {
    ChannelImpl = TDnTlsChannel::CreateServer(Reactor, Socket, Addr, FSslCtx);
  });

  FRequestor->SetLogger(FLogger.get());
  FRequestor->SetExecutor(FExecutor.get());
  FRequestor->SetReactor(FReactor.get());
  FRequestor->SetOnRead([this](TDnThreadContext*, TDnTcpChannel* Channel, void*, uint8_t* Buf,
                               uint32_t BufSize) { ReadDone(Channel, Buf, BufSize); });
  FRequestor->SetOnWrite([this](TDnThreadContext*, TDnTcpChannel* Channel, void*, const uint8_t*,
                                uint32_t BufSize) { WriteDone(Channel, BufSize); });
  FRequestor->SetOnError([this](TDnThreadContext*, TDnTcpChannel* Channel, void*,
                                uint32_t ErrorCode) { RequestError(Channel, ErrorCode); });
  FRequestor->SetOnClose(
      [this](TDnThreadContext*, TDnTcpChannel* Channel, void*) { ChannelClosed(Channel); });
  FRequestor->SetOnClientClose(
      [this](TDnThreadContext*, TDnTcpChannel* Channel, void*) { PeerClosed(Channel); });
  // This box writes only strings, so the stream callback does nothing.
  FRequestor->SetOnWriteStream([](TDnThreadContext*, TDnTcpChannel*, void*, std::istream*) {});

  FConnecter->SetReactor(FReactor.get());
  FConnecter->SetLogger(FLogger.get());
  FConnecter->SetExecutor(FExecutor.get());
  FConnecter->SetOnConnect([this](TDnThreadContext*, TDnTcpChannel* Channel, void*,
                                  const std::string&, uint16_t) { Connected(Channel); });
  FConnecter->SetOnError([this](TDnThreadContext*, TDnTcpChannel* Channel, void*,
                                uint32_t ErrorCode) { ConnectFailed(Channel, ErrorCode); });
}

TDnTlsBox::~TDnTlsBox() {
  // Switched off first; the parts are then destroyed in this order, the reactor after the
  // requestor, listener and connecter that use it.
  SetActive(false);
  FConnecter.reset();
  FListener.reset();
  FRequestor.reset();
  FReactor.reset();
  FLogger.reset();
  FExecutor.reset();
  FWinsockMgr.reset();
}

void TDnTlsBox::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  if (Value) {
    Open();
  } else {
    Close();
  }
}

int TDnTlsBox::PassPhraseCallback(char* Buffer, int Size, int, void* UserData) {
  const auto* Box = static_cast<const TDnTlsBox*>(UserData);
  // Gives 0 bytes when there is no box, no buffer or no room.
  if (Box == nullptr || Buffer == nullptr || Size <= 0) return 0;
  // Never more than the buffer OpenSSL gives, terminator included.
  const size_t Count = std::min(Box->FClientPassword.size(), static_cast<size_t>(Size - 1));
  // Example: Size 5 with an 8-character password copies 4 characters, writes the terminator at
  // index 4 and returns 4.
  std::memcpy(Buffer, Box->FClientPassword.data(), Count);
  Buffer[Count] = '\0';
  return static_cast<int>(Count);
}

void TDnTlsBox::Open() {
  FActive.store(true);
  // Cleared so that the engine callbacks act again.
  FShutdown.store(false);
  // The error queue is cleared so that a failure below reports its own error.
  ERR_clear_error();
  FSslCtx = SSL_CTX_new(TLS_method());
  if (FSslCtx == nullptr) throw EDnSslException(ERR_get_error());
  if (TlsSecurityLevel() >= 0) SSL_CTX_set_security_level(FSslCtx, TlsSecurityLevel());
  SSL_CTX_set_info_callback(FSslCtx, InfoCallback);
  if (!FRootCertificatePath.empty() &&
      SSL_CTX_load_verify_locations(FSslCtx, FRootCertificatePath.c_str(), nullptr) != 1) {
    throw EDnSslException(ERR_get_error());
  }
  // The configured file is the trust anchor, whether it holds a root or the server's
  // own certificate.
  X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(FSslCtx), X509_V_FLAG_PARTIAL_CHAIN);
  // The pass-phrase callback reads FClientPassword through this pointer, so LoadCert must come
  // before Open for a protected key.
  SSL_CTX_set_default_passwd_cb(FSslCtx, PassPhraseCallback);
  SSL_CTX_set_default_passwd_cb_userdata(FSslCtx, this);
  // A key or certificate file that does not exist is skipped without error; one that exists but
  // fails to load throws.
  if (FileExists(FClientPrivateKeyFilename) &&
      SSL_CTX_use_PrivateKey_file(FSslCtx, FClientPrivateKeyFilename.c_str(), SSL_FILETYPE_PEM) !=
          1) {
    throw EDnSslException(ERR_get_error());
  }
  if (FileExists(FClientPublicKeyFilename) &&
      SSL_CTX_use_certificate_file(FSslCtx, FClientPublicKeyFilename.c_str(), SSL_FILETYPE_PEM) !=
          1) {
    throw EDnSslException(ERR_get_error());
  }
  // The executor and reactor are switched on before the requestor, listener and connecter that use
  // them; the listener only with a nonzero port.
  FWinsockMgr->SetActive(true);
  FExecutor->SetActive(true);
  FReactor->SetActive(true);
  FRequestor->SetActive(true);
  if (FListenerPort != 0) {
    FListener->SetPort(static_cast<uint16_t>(FListenerPort));
    FListener->SetActive(true);
  }
  FConnecter->SetActive(true);
}

void TDnTlsBox::Close() {
  FActive.store(false);
  // Raised first: Connected, ReadDone, RequestError, PeerClosed and Accepted ignore the engine
  // from here on, while WriteDone, ChannelClosed and ConnectFailed still run.
  FShutdown.store(true);
  if (FListener->Active()) {
    FListener->SetActive(false);
    // Waits up to 5,000 ms for the listener to stop.
    FListener->WaitForShutdown(5000);
  }
  FConnecter->SetActive(false);
  // Channels are closed while the requestor and reactor still run, since the close goes through
  // both.
  CloseRemainingChannels();
  FRequestor->SetActive(false);
  FReactor->SetActive(false);
  FExecutor->SetActive(false);
  FLogger->SetActive(false);
  // Freed only after the reactor has stopped; SSL_CTX_free accepts null.
  SSL_CTX_free(FSslCtx);
  FSslCtx = nullptr;
}

void TDnTlsBox::CloseRemainingChannels() {
  // Nothing can be closed when either part is off.
  if (!FReactor->Active() || !FRequestor->Active()) return;
  FReactor->ProcessChannelList(
      [this](TDnTcpChannel* Channel, void*) {
        // Every channel gets a brutal close.
        FRequestor->Close(Channel, nullptr, true);
        return false;
      },
      nullptr);
  const auto Deadline = std::chrono::steady_clock::now() + kChannelCloseWait;
  // Polls every 5 ms until the reactor holds no channel or 5 seconds pass; at the deadline it
  // returns whether or not channels remain.
  while (FReactor->GetChannelCount() > 0 && std::chrono::steady_clock::now() < Deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void TDnTlsBox::LoadRootCert(const std::string& FileName) {
  // Only the path is kept; it is loaded at the next Open.
  if (!FileExists(FileName)) throw EDnException("No root certificate");
  FRootCertificatePath = FileName;
}

void TDnTlsBox::LoadCert(const std::string& PrivateKeyFileName,
                         const std::string& PublicKeyFileName, const std::string& Password) {
  // Stored without checks; Open loads the files, skipping missing ones.
  FClientPrivateKeyFilename = PrivateKeyFileName;
  FClientPublicKeyFilename = PublicKeyFileName;
  FClientPassword = Password;
}

TDnTlsChannel* TDnTlsBox::MakeChannel(const std::string& RemoteIp, uint16_t Port) {
  // Uses the context of the current Open, so the box must be switched on.
  TDnTlsChannel* Channel = TDnTlsChannel::CreateClient(FReactor.get(), RemoteIp, Port, FSslCtx);
  // With no callback, the handshake fails when the peer's certificate does not verify against the
  // trust anchor Open loaded.
  SSL_set_verify(Channel->Ssl(), SSL_VERIFY_PEER, nullptr);
  return Channel;
}

void TDnTlsBox::Connect(TDnTlsChannel* Channel) {
  // A negative FTimeout counts as 0.
  FConnecter->Connect(Channel, nullptr, static_cast<uint32_t>(std::max(FTimeout, 0)));
}

void TDnTlsBox::Write(TDnTlsChannel* Channel, const std::string& Buf) {
  std::lock_guard Guard(Channel->TlsGuard());
  // Under the TLS guard, so the plain data and the outgoing queue change in step with ReadDone and
  // WriteDone.
  Channel->OutgoingAppData().AppendString(Buf);
  SendPending(Channel);
}

void TDnTlsBox::Close(TDnTlsChannel* Channel, bool Brutal) {
  if (Brutal) {
    // A brutal close skips TLS and the guard.
    FRequestor->Close(Channel, nullptr, true);
    return;
  }
  std::lock_guard Guard(Channel->TlsGuard());
  // Starts the TLS close and sends what it produced; SendPending closes the socket once the state
  // is SslShutdown.
  Channel->SslClose();
  SendPending(Channel);
}

void TDnTlsBox::Pump(TDnTlsChannel* Channel) {
  FReactor->PostChannel(Channel);
  RawRead(Channel);
}

// Callers hold the channel's TLS guard. With a write in flight it returns at once, so the
// SslShutdown check waits for WriteDone, which calls it again.
void TDnTlsBox::SendPending(TDnTlsChannel* Channel) {
  if (Channel->Writing()) return;
  // The channel is asked to fill OutgoingData before its size is checked.
  Channel->CheckDataToSend();
  TDnDataQueue& Outgoing = Channel->OutgoingData();
  if (Outgoing.Size() == 0) {
    Channel->SetWriting(false);
  } else {
    Channel->SetWriting(true);
    // The write sends from its own copy: the queue may grow (and move) while the send
    // is in flight, and only the bytes really sent leave its front afterwards.
    FRequestor->WriteString(Channel, nullptr,
                            std::string(reinterpret_cast<const char*>(Outgoing.Memory()),
                                        static_cast<size_t>(Outgoing.Size())));
  }
  // A graceful close, which the channel starts only after the write just queued.
  if (Channel->SslState() == TSslState::SslShutdown) FRequestor->Close(Channel, nullptr, false);
}

// Failed gives an error event with -1; Ok gives one connected event per channel, through its fired
// flag; Closed starts a graceful close; other states add nothing.
void TDnTlsBox::CheckState(TDnTlsChannel* Channel, TEvents& Events) {
  switch (Channel->SslState()) {
    case TSslState::SslFailed:
      Events.push_back({TPendingEvent::TKind::Error, Channel, -1});
      break;
    case TSslState::SslOk:
      if (!Channel->ConnectedEventFired()) {
        Channel->SetConnectedEventFired(true);
        Events.push_back({TPendingEvent::TKind::Connected, Channel, 0});
      }
      break;
    case TSslState::SslClosed:
      Close(Channel, false);
      break;
    default:
      break;
  }
}

void TDnTlsBox::RawRead(TDnTlsChannel* Channel) {
  TDnDataQueue& Incoming = Channel->IncomingData();
  // The raw read fills the incoming queue's memory up to its capacity; ReadDone gets that buffer
  // back.
  FRequestor->RawRead(Channel, nullptr, Incoming.Memory(),
                      static_cast<uint32_t>(Incoming.Capacity()));
}

void TDnTlsBox::FireAll(const TEvents& Events) {
  for (const TPendingEvent& Event : Events) {
    switch (Event.Kind) {
      case TPendingEvent::TKind::Data:
        FireData(Event.Channel);
        break;
      case TPendingEvent::TKind::Error:
        FireError(Event.Channel, Event.ErrorCode);
        break;
      case TPendingEvent::TKind::Connected:
        FireConnected(Event.Channel);
        break;
    }
  }
}

// Handlers' exceptions are swallowed: an engine thread must go on.
void TDnTlsBox::FireData(TDnTlsChannel* Channel) {
  if (!FTlsDataAvailable) return;
  try {
    FTlsDataAvailable(this, Channel);
  } catch (...) {
  }
}

void TDnTlsBox::FireError(TDnTlsChannel* Channel, int32_t ErrorCode) {
  if (!FTlsError) return;
  try {
    FTlsError(this, Channel, ErrorCode);
  } catch (...) {
  }
}

void TDnTlsBox::FireClosed(TDnTlsChannel* Channel) {
  if (!FTlsClosed) return;
  try {
    FTlsClosed(this, Channel);
  } catch (...) {
  }
}

void TDnTlsBox::FireConnected(TDnTlsChannel* Channel) {
  if (!FTlsConnected) return;
  try {
    FTlsConnected(this, Channel);
  } catch (...) {
  }
}

void TDnTlsBox::Connected(TDnTcpChannel* Channel) {
  TDnTlsChannel* Tls = AsTls(Channel);
  // Ignored for a channel that is not a TLS channel, or once Close has begun.
  if (Tls == nullptr || FShutdown.load()) return;
  std::lock_guard Guard(Tls->TlsGuard());
  Tls->ConnectedAsClient();
  // The read is posted before what ConnectedAsClient left to send goes out.
  RawRead(Tls);
  SendPending(Tls);
}

void TDnTlsBox::ConnectFailed(TDnTcpChannel* Channel, uint32_t ErrorCode) {
  FireError(AsTls(Channel), static_cast<int32_t>(ErrorCode));
}

void TDnTlsBox::ReadDone(TDnTcpChannel* Channel, uint8_t* Buf, uint32_t BufSize) {
  TDnTlsChannel* Tls = AsTls(Channel);
  if (Tls == nullptr || FShutdown.load()) return;
  TEvents Events;
  {
    std::lock_guard Guard(Tls->TlsGuard());
    // The earlier state is kept so that the verify result is logged only on the change into
    // SslFailed, not on every later read.
    const TSslState Before = Tls->SslState();
    try {
      Tls->HandleReceived(Buf, static_cast<int32_t>(BufSize));
    } catch (const EDnSslException&) {
      // The state is SslFailed now and is reported below.
    }
    if (Before != TSslState::SslFailed && Tls->SslState() == TSslState::SslFailed) {
      const long Verify = SSL_get_verify_result(Tls->Ssl());
      if (Verify != X509_V_OK) {
        LogFmt("Kroll TLS: server certificate refused: %s", X509_verify_cert_error_string(Verify));
      }
    }
    CheckState(Tls, Events);
    SendPending(Tls);
    // Application data left in the channel gives a data event.
    if (Tls->IncomingAppData().Size() > 0) Events.push_back({TPendingEvent::TKind::Data, Tls, 0});
    if (Tls->SslState() == TSslState::SslFailed) {
      Events.push_back({TPendingEvent::TKind::Error, Tls, Tls->SslError()});
    }
  }
  // Fired outside the guard: handlers may call Write or Close, which take it.
  FireAll(Events);
  // The next raw read starts only after the handlers ran, and not when the channel is closed or
  // closing by then.
  if (!Tls->IsClosed() && !Tls->IsClosing()) RawRead(Tls);
}

void TDnTlsBox::WriteDone(TDnTcpChannel* Channel, uint32_t BufSize) {
  TDnTlsChannel* Tls = AsTls(Channel);
  if (Tls == nullptr) return;
  std::lock_guard Guard(Tls->TlsGuard());
  // BufSize is the count of the write's copy that went out; that many bytes leave the queue's
  // front, matching the copy SendPending took.
  Tls->OutgoingData().Delete(static_cast<int32_t>(BufSize));
  Tls->SetWriting(false);
  SendPending(Tls);
}

void TDnTlsBox::RequestError(TDnTcpChannel* Channel, uint32_t ErrorCode) {
  if (FShutdown.load()) return;
  // Errors during shutdown are not reported.
  FireError(AsTls(Channel), static_cast<int32_t>(ErrorCode));
}

// Reported even during shutdown.
void TDnTlsBox::ChannelClosed(TDnTcpChannel* Channel) { FireClosed(AsTls(Channel)); }

void TDnTlsBox::PeerClosed(TDnTcpChannel* Channel) {
  if (FShutdown.load()) return;
  // The peer closing ends the channel with a brutal close, without a TLS close.
  FRequestor->Close(Channel, nullptr, true);
}

void TDnTlsBox::Accepted(TDnTcpChannel* Channel) {
  TDnTlsChannel* Tls = AsTls(Channel);
  if (Tls == nullptr || FShutdown.load()) return;
  try {
    FReactor->SetTimeout(Tls, static_cast<uint32_t>(std::max(FTimeout, 0)));
  } catch (const EDnException&) {
    // A time-out is set already; it stays.
  }
  std::lock_guard Guard(Tls->TlsGuard());
  // Set up as server under the guard, then the first raw read, then whatever the channel has to
  // send.
  Tls->ConnectedAsServer();
  RawRead(Tls);
  SendPending(Tls);
}

}  // namespace orv

/*
 * Runs one TLS session per channel over two memory buffers (BIOs). Bytes received from the peer
 * are fed into the input BIO, and a small state machine moves through handshake, established and
 * shutdown. Each step ends by encrypting any queued plain data and draining the output BIO into
 * the outgoing queue. The caller starts the session with ConnectedAsClient or ConnectedAsServer,
 * then calls HandleReceived for each read and SslClose to finish. OpenSSL failures inside a step
 * are recorded as SslFailed with their code, not thrown; only a failed hand-over of received bytes
 * raises.
 */
#include "kroll/iocpengine/DnTlsChannel.h"

#include <openssl/err.h>

#include <memory>

#include "kroll/iocpengine/DnConst.h"

namespace orv {

namespace {

// ERR_error_string_n cuts text longer than the 512-byte buffer and always null-terminates it.
std::string SslErrorText(unsigned long Code) {
  char Text[512] = {};
  ERR_error_string_n(Code, Text, sizeof Text);
  return Text;
}

}  // namespace

EDnSslException::EDnSslException(unsigned long SslErrorCode)
    : EDnException(kDnErrOpenSsl, static_cast<int32_t>(SslErrorCode)), FSslErrorCode(SslErrorCode) {
  FErrorMessage = SslErrorText(SslErrorCode);
}

std::string EDnSslException::Reason() const {
  if (FSslErrorCode == 0) return "no OpenSSL error recorded";
  // ERR_reason_error_string gives null for codes with no registered reason, hence the fallback to
  // the full text.
  const char* Text = ERR_reason_error_string(FSslErrorCode);
  return Text != nullptr ? std::string(Text) : SslErrorText(FSslErrorCode);
}

TDnTlsChannel::TDnTlsChannel(TDnTcpReactor* Reactor, const std::string& RemoteIp,
                             uint16_t RemotePort)
    : TDnTcpChannel(Reactor, RemoteIp, RemotePort), FTlsClient(true) {}

TDnTlsChannel::TDnTlsChannel(TDnTcpReactor* Reactor, int Socket, const sockaddr_in& Addr)
    : TDnTcpChannel(Reactor, Socket, Addr), FTlsClient(false) {}

TDnTlsChannel* TDnTlsChannel::CreateClient(TDnTcpReactor* Reactor, const std::string& RemoteIp,
                                           uint16_t RemotePort, SSL_CTX* SslCtx) {
  // The unique_ptr deletes the channel if SetUpTls throws, so a failed set-up leaves nothing
  // behind.
  std::unique_ptr<TDnTlsChannel> Channel(new TDnTlsChannel(Reactor, RemoteIp, RemotePort));
  Channel->SetUpTls(SslCtx);
  return Channel.release();
}

TDnTlsChannel* TDnTlsChannel::CreateServer(TDnTcpReactor* Reactor, int Socket,
                                           const sockaddr_in& Addr, SSL_CTX* SslCtx) {
  std::unique_ptr<TDnTlsChannel> Channel(new TDnTlsChannel(Reactor, Socket, Addr));
  Channel->SetUpTls(SslCtx);
  return Channel.release();
}

TDnTlsChannel::~TDnTlsChannel() {
  // The session owns both BIOs once they are attached.
  FInputBio = nullptr;
  FOutputBio = nullptr;
  // When set-up failed before attaching the BIOs, these were already freed there; SSL_free does
  // nothing on null.
  SSL_free(FSSL);
}

void TDnTlsChannel::SetUpTls(SSL_CTX* SslCtx) {
  FSslState = TSslState::SslNone;
  FSslError = 0;
  FWriting = false;
  // Clears the thread's error queue so that ERR_get_error after a failure reports this call's
  // error and not an older one.
  ERR_clear_error();
  // A null context is treated the same as a failed SSL_new.
  FSSL = SslCtx != nullptr ? SSL_new(SslCtx) : nullptr;
  if (FSSL == nullptr) throw EDnSslException(ERR_get_error());
  FInputBio = BIO_new(BIO_s_mem());
  FOutputBio = BIO_new(BIO_s_mem());
  // If only one BIO could be made, both are freed here (BIO_free ignores null). The session, still
  // without BIOs, is then freed by the destructor.
  if (FInputBio == nullptr || FOutputBio == nullptr) {
    BIO_free(FInputBio);
    BIO_free(FOutputBio);
    FInputBio = FOutputBio = nullptr;
    throw EDnSslException(ERR_get_error());
  }
  // From here the session owns both BIOs.
  SSL_set_bio(FSSL, FInputBio, FOutputBio);
}

void TDnTlsChannel::ConnectedAsClient() {
  FSslState = TSslState::SslHandshake;
  FTlsClient = true;
  Process();
}

void TDnTlsChannel::ConnectedAsServer() {
  FSslState = TSslState::SslHandshake;
  FTlsClient = false;
  Process();
}

void TDnTlsChannel::HandleReceived(const uint8_t* Buffer, int32_t Size) {
  ERR_clear_error();
  if (BIO_write(FInputBio, Buffer, Size) > 0) {
    Process();
    return;
  }
  const unsigned long Code = ERR_get_error();
  FSslState = TSslState::SslFailed;
  FSslError = static_cast<int32_t>(Code);
  throw EDnSslException(Code);
}

void TDnTlsChannel::SslClose() {
  if (FSslState != TSslState::SslOk) return;
  FSslState = TSslState::SslShutdown;
  Process();
}

void TDnTlsChannel::Fail(int32_t Error) {
  FSslState = TSslState::SslFailed;
  FSslError = Error;
}

void TDnTlsChannel::Process() {
  ERR_clear_error();
  switch (FSslState) {
    case TSslState::SslHandshake: {
      // A result of 1 means the handshake is done and 0 means a controlled failure. A result of -1
      // means the session needs more I/O, or it is an error.
      const int Result = FTlsClient ? SSL_connect(FSSL) : SSL_accept(FSSL);
      if (Result == 1) {
        FSslState = TSslState::SslOk;
      } else if (Result == 0) {
        Fail(SSL_get_error(FSSL, 0));
      } else if (Result == -1) {
        const int Error = SSL_get_error(FSSL, -1);
        // WANT_READ just waits for HandleReceived to bring more peer bytes; any other error fails
        // the session.
        if (Error == SSL_ERROR_WANT_WRITE) {
          CheckDataToSend();
        } else if (Error != SSL_ERROR_WANT_READ) {
          Fail(Error);
        }
      }
      break;
    }
    case TSslState::SslOk: {
      int Read = 0;
      // Grows the queue by one 16,384-byte unit per pass and reads into the new room until
      // SSL_read returns 0 or less. For example, 20,000 decrypted bytes need two reads (16,384
      // then 3,616), and a third read reports WANT_READ.
      for (;;) {
        const int32_t Size = FIncomingAppData.Size();
        FIncomingAppData.EnsureCapacity(Size + kQueueUnit);
        Read = SSL_read(FSSL, FIncomingAppData.Memory() + Size, kQueueUnit);
        if (Read <= 0) break;
        FIncomingAppData.SetSize(Size + Read);
      }
      // The last read's result decides the outcome. ZERO_RETURN is the peer's close notification,
      // so the session is closed without error.
      const int Error = SSL_get_error(FSSL, Read);
      if (Error == SSL_ERROR_ZERO_RETURN) {
        FSslError = 0;
        FSslState = TSslState::SslClosed;
      } else if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE) {
        Fail(Error);
      }
      break;
    }
    case TSslState::SslShutdown: {
      int Result = SSL_shutdown(FSSL);
      // The second call tries to complete the exchange. If it returns -1 with WANT_READ, the state
      // stays SslShutdown and the next received bytes retry it.
      if (Result == 0) Result = SSL_shutdown(FSSL);
      if (Result == 0 || Result == 1) {
        FSslState = TSslState::SslClosed;
      } else if (Result == -1) {
        const int Error = SSL_get_error(FSSL, -1);
        if (Error != SSL_ERROR_WANT_READ && Error != SSL_ERROR_WANT_WRITE) Fail(Error);
      }
      break;
    }
    default:
      break;
  }
  // Runs in every state, failure included, so handshake records and alerts still reach
  // OutgoingData.
  CheckDataToSend();
}

void TDnTlsChannel::CheckDataToSend() {
  // Plain data waits in OutgoingAppData until the handshake has completed.
  if (FSslState == TSslState::SslOk) {
    while (FOutgoingAppData.Size() > 0) {
      const int Written = SSL_write(FSSL, FOutgoingAppData.Memory(), FOutgoingAppData.Size());
      // Whatever SSL_write did not take stays queued for the next call.
      if (Written <= 0) break;
      FOutgoingAppData.Delete(Written);
    }
  }
  for (;;) {
    const int32_t Size = FOutgoing.Size();
    FOutgoing.EnsureCapacity(Size + kQueueUnit);
    const int Read = BIO_read(FOutputBio, FOutgoing.Memory() + Size, kQueueUnit);
    if (Read <= 0) break;
    FOutgoing.SetSize(Size + Read);
  }
}

}  // namespace orv

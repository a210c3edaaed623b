/*
 * Drives one TLS client channel with no sockets: the test hands its encrypted output to an
 * in-memory OpenSSL server session and feeds the server's output back through HandleReceived.
 * TMemoryServer holds the server end over two memory BIOs. The fixture builds fresh client and
 * server contexts and a channel for each test, and Handshake repeats these exchanges until the
 * client reports an established session. The tests check the channel's state changes, when queued
 * plain data gets encrypted, large reads, close notifications in both directions, garbage input
 * and the OpenSSL exception's code and text.
 */
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "TestSupport.h"
#include "fakes/TestCertificates.h"
#include "kroll/iocpengine/DnTlsChannel.h"

namespace orv {

namespace {

// The other end of a channel's session, in memory: a server session over two memory
// BIOs, driven by hand.
class TMemoryServer {
 public:
  explicit TMemoryServer(SSL_CTX* Ctx) : FSsl(SSL_new(Ctx)) {
    FIn = BIO_new(BIO_s_mem());
    FOut = BIO_new(BIO_s_mem());
    // SSL_set_bio hands both BIOs to the session, so SSL_free in the destructor frees them too.
    SSL_set_bio(FSsl, FIn, FOut);
    SSL_set_accept_state(FSsl);
  }
  ~TMemoryServer() { SSL_free(FSsl); }

  // Moves everything the channel queued into the server's input and clears the queue. It advances
  // the handshake only until it is done; later records are read by ReadPlain.
  void Receive(TDnDataQueue& From) {
    if (From.Size() > 0) BIO_write(FIn, From.Memory(), From.Size());
    From.Clear();
    if (!SSL_is_init_finished(FSsl)) SSL_do_handshake(FSsl);
  }
  std::string Produced() {
    std::string Bytes;
    char Buffer[16384];
    int Got;
    while ((Got = BIO_read(FOut, Buffer, sizeof Buffer)) > 0) Bytes.append(Buffer, Got);
    return Bytes;
  }
  std::string ReadPlain() {
    std::string Data;
    char Buffer[16384];
    int Got;
    while ((Got = SSL_read(FSsl, Buffer, sizeof Buffer)) > 0) Data.append(Buffer, Got);
    return Data;
  }
  SSL* Ssl() { return FSsl; }

 private:
  SSL* FSsl;
  BIO* FIn;
  BIO* FOut;
};

// Empty output is skipped, so the channel is never handed a zero-length read.
void Deliver(TDnTlsChannel& Channel, const std::string& Bytes) {
  if (!Bytes.empty()) {
    Channel.HandleReceived(reinterpret_cast<const uint8_t*>(Bytes.data()),
                           static_cast<int32_t>(Bytes.size()));
  }
}

class DnTlsChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Dir = new test::TTempDir();
    Certificates = new test::TTestCertificates(test::MakeTestCertificates(Dir->Path().string()));
  }
  static void TearDownTestSuite() {
    delete Certificates;
    delete Dir;
  }

  void SetUp() override {
    ClientCtx = SSL_CTX_new(TLS_method());
    ServerCtx = SSL_CTX_new(TLS_method());
    SSL_CTX_use_certificate_file(ServerCtx, Certificates->ServerCert.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ServerCtx, Certificates->ServerKey.c_str(), SSL_FILETYPE_PEM);
    // The channel is driven entirely by hand here, so nullptr and port 1 are never used to
    // connect.
    Channel.reset(TDnTlsChannel::CreateClient(nullptr, "127.0.0.1", 1, ClientCtx));
    Server = std::make_unique<TMemoryServer>(ServerCtx);
  }
  void TearDown() override {
    // Both sessions are freed before the contexts they were made from.
    Server.reset();
    Channel.reset();
    SSL_CTX_free(ClientCtx);
    SSL_CTX_free(ServerCtx);
  }

  // Runs the handshake to its end on both sides.
  void Handshake() {
    Channel->ConnectedAsClient();
    // Each round carries the client's flight to the server and its answer back. Five rounds are
    // far more than a handshake needs, so a stalled handshake fails the assertion instead of
    // looping.
    for (int Round = 0; Round < 5 && Channel->SslState() == TSslState::SslHandshake; ++Round) {
      Server->Receive(Channel->OutgoingData());
      Deliver(*Channel, Server->Produced());
    }
    ASSERT_EQ(Channel->SslState(), TSslState::SslOk);
    // Hands the client's last flight to the server so that its side of the handshake completes
    // too.
    Server->Receive(Channel->OutgoingData());
  }

  static test::TTempDir* Dir;
  static test::TTestCertificates* Certificates;
  SSL_CTX* ClientCtx = nullptr;
  SSL_CTX* ServerCtx = nullptr;
  std::unique_ptr<TDnTlsChannel> Channel;
  std::unique_ptr<TMemoryServer> Server;
};

test::TTempDir* DnTlsChannel::Dir = nullptr;
test::TTestCertificates* DnTlsChannel::Certificates = nullptr;

}  // namespace

TEST_F(DnTlsChannel, AClientStartsTheHandshakeWithItsFirstMessageQueued) {
  EXPECT_EQ(Channel->SslState(), TSslState::SslNone);
  Channel->ConnectedAsClient();
  EXPECT_EQ(Channel->SslState(), TSslState::SslHandshake);
  // More than a 5-byte TLS record header, so a real record was queued.
  ASSERT_GT(Channel->OutgoingData().Size(), 5);
  EXPECT_EQ(Channel->OutgoingData().Memory()[0], 0x16) << "a handshake record";
}

TEST_F(DnTlsChannel, PlainDataQueuedBeforeTheHandshakeGoesOutWithTheStepThatReachesOk) {
  Channel->ConnectedAsClient();
  Channel->OutgoingAppData().AppendString("early bytes");
  Channel->CheckDataToSend();
  // All 11 bytes of "early bytes" are still plain and queued.
  EXPECT_EQ(Channel->OutgoingAppData().Size(), 11) << "nothing is encrypted before the session";
  Server->Receive(Channel->OutgoingData());
  Deliver(*Channel, Server->Produced());
  ASSERT_EQ(Channel->SslState(), TSslState::SslOk);
  EXPECT_EQ(Channel->OutgoingAppData().Size(), 0);
  Server->Receive(Channel->OutgoingData());
  EXPECT_EQ(Server->ReadPlain(), "early bytes");
}

TEST_F(DnTlsChannel, MoreThan16384DecryptedBytesAreReadInOnePass) {
  Handshake();
  std::string Data(40000, '\0');
  // A byte pattern that repeats every 251 bytes, so a misplaced piece would not go unseen.
  for (size_t Index = 0; Index < Data.size(); ++Index) Data[Index] = static_cast<char>(Index % 251);
  // 40000 bytes span at least three TLS records of up to 16384 bytes each.
  ASSERT_EQ(SSL_write(Server->Ssl(), Data.data(), static_cast<int>(Data.size())), 40000);
  Deliver(*Channel, Server->Produced());
  TDnDataQueue& Incoming = Channel->IncomingAppData();
  ASSERT_EQ(Incoming.Size(), 40000);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Incoming.Memory()), 40000), Data);
}

TEST_F(DnTlsChannel, ThePeersCloseNotificationClosesWithoutError) {
  Handshake();
  SSL_shutdown(Server->Ssl());
  Deliver(*Channel, Server->Produced());
  EXPECT_EQ(Channel->SslState(), TSslState::SslClosed);
  EXPECT_EQ(Channel->SslError(), 0);
}

TEST_F(DnTlsChannel, OurCloseNotificationIsSentOnlyFromAnEstablishedSession) {
  Channel->ConnectedAsClient();
  // Drops the queued first handshake message, so anything SslClose queues would show.
  Channel->OutgoingData().Clear();
  Channel->SslClose();
  EXPECT_EQ(Channel->SslState(), TSslState::SslHandshake);
  EXPECT_EQ(Channel->OutgoingData().Size(), 0);
  Server->Receive(Channel->OutgoingData());
  // A fresh channel and server, since the first pair was left mid-handshake.
  Channel.reset(TDnTlsChannel::CreateClient(nullptr, "127.0.0.1", 1, ClientCtx));
  Server = std::make_unique<TMemoryServer>(ServerCtx);
  Handshake();
  Channel->SslClose();
  EXPECT_EQ(Channel->SslState(), TSslState::SslShutdown) << "waiting for the peer's answer";
  Server->Receive(Channel->OutgoingData());
  char Byte;
  // A read of 0 with SSL_ERROR_ZERO_RETURN is how OpenSSL reports a received close notification.
  EXPECT_EQ(SSL_read(Server->Ssl(), &Byte, 1), 0);
  EXPECT_EQ(SSL_get_error(Server->Ssl(), 0), SSL_ERROR_ZERO_RETURN);
}

TEST_F(DnTlsChannel, GarbageDuringTheHandshakeFailsTheSession) {
  Channel->ConnectedAsClient();
  // 64 bytes that form no valid TLS record.
  Deliver(*Channel, std::string(64, 'x'));
  EXPECT_EQ(Channel->SslState(), TSslState::SslFailed);
  EXPECT_EQ(Channel->SslError(), SSL_ERROR_SSL);
}

TEST_F(DnTlsChannel, AnOpenSslExceptionCarriesCode17AndTheErrorText) {
  // ERR_PACK builds an OpenSSL error code from library, function and reason parts.
  const EDnSslException Error(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER));
  EXPECT_EQ(Error.ErrorCode(), 17);
  // what() is empty; the text is held in ErrorMessage and Reason.
  EXPECT_STREQ(Error.what(), "");
  EXPECT_EQ(Error.ErrorMessage().rfind("OpenSSL error Details are: error:", 0), 0u)
      << Error.ErrorMessage();
  EXPECT_NE(Error.ErrorMessage().find("wrong version number"), std::string::npos);
  EXPECT_EQ(Error.Reason(), "wrong version number");
  EXPECT_EQ(EDnSslException(0).Reason(), "no OpenSSL error recorded");
  // A code OpenSSL has no reason string for keeps its whole text.
  const EDnSslException Unknown(ERR_PACK(ERR_LIB_SSL, 0, 4095));
  EXPECT_EQ(Unknown.Reason().rfind("error:", 0), 0u) << Unknown.Reason();
  // Creating a client without a context throws instead of returning a channel.
  EXPECT_THROW(TDnTlsChannel::CreateClient(nullptr, "127.0.0.1", 1, nullptr), EDnSslException);
}

}  // namespace orv

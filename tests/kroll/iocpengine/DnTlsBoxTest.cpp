/*
 * Tests the TLS box end to end against a local test TLS server. The cases cover connecting with
 * and without a client certificate, moving split and joined data both ways, closing from either
 * side, failing connects, bad pass phrases and foreign roots, the security-level setting,
 * reopening, concurrent writers and idle threads. TBoxProbe wraps one box, turning each callback
 * into a line in an event recorder and each decrypted piece into a growing string. The fixture
 * makes one set of test certificates per suite in a temporary directory, and each test starts its
 * own server whose handler plays its side of the session. Tests then wait on recorded events or
 * received bytes with a time-out rather than sleeping for a fixed time.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "core/Logging.h"
#include "fakes/TestCertificates.h"
#include "fakes/TlsTestServer.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTlsBox.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

// A TLS box as the Kroll client uses it, with every event recorded and the decrypted
// bytes collected.
struct TBoxProbe {
  // Event lines in the order the box's threads fire them, for example "connected", "close" or
  // "error:<code>".
  test::TEventRecorder Events;
  // Guards Received, since OnData runs on a box thread while the test reads the string.
  std::mutex Mutex;
  // Every decrypted byte so far, in arrival order; nothing ever clears it, so it keeps growing
  // across reconnects.
  std::string Received;
  // Last, so that it closes (and fires its last events) before the rest goes.
  TDnTlsBox Box;

  // The 30-second I/O time-out keeps the box from timing out during the slower tests; the connect
  // test lowers it to 1 where a time-out is wanted.
  TBoxProbe() {
    Box.SetTimeoutIO(30);
    Box.SetOnConnected([this](TDnTlsBox*, TDnTlsChannel*) { Events.Add("connected"); });
    Box.SetOnError([this](TDnTlsBox*, TDnTlsChannel*, int32_t Code) {
      Events.Add("error:" + std::to_string(Code));
    });
    Box.SetOnClose([this](TDnTlsBox*, TDnTlsChannel*) { Events.Add("close"); });
    // Moves the channel's whole incoming application queue into Received and then clears the
    // queue, so the next call sees only newly decrypted bytes.
    Box.SetOnData([this](TDnTlsBox*, TDnTlsChannel* Channel) {
      TDnDataQueue& Incoming = Channel->IncomingAppData();
      std::lock_guard Lock(Mutex);
      Received.append(reinterpret_cast<const char*>(Incoming.Memory()),
                      static_cast<size_t>(Incoming.Size()));
      Incoming.Clear();
    });
  }
  std::string ReceivedSoFar() {
    std::lock_guard Lock(Mutex);
    return Received;
  }
  // True once at least Count bytes have arrived, within test::WaitUntil's default time-out; later
  // bytes may also be present.
  bool WaitForReceived(size_t Count) {
    return test::WaitUntil([&] { return ReceivedSoFar().size() >= Count; });
  }
  // Makes a client channel for the loopback address and starts connecting; events arrive later on
  // the box's threads.
  TDnTlsChannel* Connect(uint16_t Port) {
    TDnTlsChannel* Channel = Box.MakeChannel("127.0.0.1", Port);
    Box.Connect(Channel);
    return Channel;
  }
};

class DnTlsBox : public ::testing::Test {
 protected:
  // Made once for the whole suite. TearDownTestSuite deletes the certificates before the directory
  // that holds their files.
  static void SetUpTestSuite() {
    Dir = new test::TTempDir();
    Certificates = new test::TTestCertificates(test::MakeTestCertificates(Dir->Path().string()));
  }
  static void TearDownTestSuite() {
    delete Certificates;
    delete Dir;
  }

  // The usual server: the test root's certificate for 127.0.0.1, asking for a client
  // certificate from the same root.
  static test::TTlsServerOptions ServerOptions() {
    return {Certificates->ServerCert, Certificates->ServerKey, Certificates->RootCert};
  }
  // The client's settings as the Kroll set-up gives them.
  static void InstallClientCerts(TDnTlsBox& Box) {
    Box.LoadRootCert(Certificates->RootCert);
    Box.LoadCert(Certificates->ClientKey, Certificates->ClientCert, Certificates->ClientPassPhrase);
  }

  static test::TTempDir* Dir;
  static test::TTestCertificates* Certificates;
};

// Out-of-class definitions of the static pointers; they stay null until SetUpTestSuite runs.
test::TTempDir* DnTlsBox::Dir = nullptr;
test::TTestCertificates* DnTlsBox::Certificates = nullptr;

// How often the threads of this process have gone to sleep so far (each sleep is
// followed by a wake-up).
int64_t ProcessSleeps() {
  int64_t Total = 0;
  // Each entry under /proc/self/task is one thread of this process, so the sum covers every
  // thread, including the box's own. This only works on Linux.
  for (const auto& Task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream Status(Task.path() / "status");
    std::string Line;
    while (std::getline(Status, Line)) {
      // 24 is the length of the "voluntary_ctxt_switches:" prefix, so the rest of the line parses
      // as the count.
      if (Line.rfind("voluntary_ctxt_switches:", 0) == 0) Total += std::stoll(Line.substr(24));
    }
  }
  return Total;
}

}  // namespace

TEST_F(DnTlsBox, ConnectsWithItsClientCertificateAndMovesSplitAndJoinedPieces) {
  std::string PeerName;
  std::string FromClient;
  // The server reads the 18 bytes of the three client writes (2 + 4 + 12). It answers in three
  // writes of 2, 1 and 50004 bytes, so the client must join small records and take a large one
  // apart.
  test::TTlsTestServer Server(ServerOptions(), [&](test::TTlsServerConnection& Connection) {
    PeerName = Connection.PeerCommonName();
    Connection.ReadExactly(18, FromClient);
    Connection.Write("ab");
    Connection.Write("c");
    Connection.Write("defg" + std::string(50000, 'z'));
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  InstallClientCerts(Probe.Box);
  Probe.Box.SetActive(true);
  TDnTlsChannel* Channel = Probe.Connect(Server.Port());
  EXPECT_EQ(Probe.Events.WaitFor(1), (std::vector<std::string>{"connected"}));
  // Three writes whose boundaries do not match the logical messages; only their concatenation is
  // checked.
  Probe.Box.Write(Channel, "pi");
  Probe.Box.Write(Channel, "ng-1");
  Probe.Box.Write(Channel, "ping-2ping-3");
  // 50007 = "ab" + "c" + "defg" + 50000 'z' bytes.
  ASSERT_TRUE(Probe.WaitForReceived(50007));
  EXPECT_EQ(Probe.ReceivedSoFar(), "abcdefg" + std::string(50000, 'z'));
  // A plain close sends a TLS close notification. The server's WaitForPeerClose then returns, and
  // SessionsEnded reaches 1.
  Probe.Box.Close(Channel, false);
  EXPECT_EQ(Probe.Events.WaitFor(2), (std::vector<std::string>{"connected", "close"}));
  EXPECT_TRUE(test::WaitUntil([&] { return Server.SessionsEnded() == 1; }))
      << "the server saw our close notification";
  EXPECT_EQ(FromClient, "ping-1ping-2ping-3");
  EXPECT_EQ(PeerName, Certificates->ClientCommonName);
  // The reactor drops the channel asynchronously after the close event, so this is polled.
  EXPECT_TRUE(test::WaitUntil([&] { return Probe.Box.Reactor()->GetChannelCount() == 0; }))
      << "the closed channel left the reactor";
}

TEST_F(DnTlsBox, PlainDataWrittenBeforeTheHandshakeEndsGoesOutAfterIt) {
  std::string FromClient;
  test::TTlsTestServer Server(ServerOptions(), [&](test::TTlsServerConnection& Connection) {
    Connection.ReadExactly(5, FromClient);
    Connection.Write("ok");
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  InstallClientCerts(Probe.Box);
  Probe.Box.SetActive(true);
  TDnTlsChannel* Channel = Probe.Connect(Server.Port());
  // Written right after Connect, before "connected" can have fired; the box must hold the bytes
  // until the handshake ends.
  Probe.Box.Write(Channel, "early");
  ASSERT_TRUE(Probe.WaitForReceived(2));
  EXPECT_EQ(FromClient, "early");
  // The "connected" event still comes before any data event.
  EXPECT_EQ(Probe.Events.Lines().front(), "connected");
  Probe.Box.SetActive(false);
}

TEST_F(DnTlsBox, ThePeersCloseNotificationOrResetClosesTheChannel) {
  // Run once with a clean close notification and once with a reset, each with a fresh server and
  // probe.
  for (const bool Reset : {false, true}) {
    test::TTlsTestServer Server(ServerOptions(), [&](test::TTlsServerConnection& Connection) {
      Connection.Write("bye");
      // A short pause so "bye" leaves before the close or reset.
      std::this_thread::sleep_for(20ms);
      if (Reset) {
        Connection.Reset();
      } else {
        Connection.CloseNotify();
      }
    });
    TBoxProbe Probe;
    InstallClientCerts(Probe.Box);
    Probe.Box.SetActive(true);
    Probe.Connect(Server.Port());
    EXPECT_EQ(Probe.Events.WaitFor(2), (std::vector<std::string>{"connected", "close"}))
        << (Reset ? "reset" : "close notification");
    if (!Reset) {
      EXPECT_EQ(Probe.ReceivedSoFar(), "bye");  // a reset may overtake the data
    }
    EXPECT_TRUE(test::WaitUntil([&] { return Probe.Box.Reactor()->GetChannelCount() == 0; }));
    Probe.Box.SetActive(false);
    // Switching off after the channel closed must add no second close or error.
    EXPECT_EQ(Probe.Events.Lines().size(), 2u) << "no event after the close";
  }
}

TEST_F(DnTlsBox, ConnectFailuresArriveAsSocketErrors) {
  {
    TBoxProbe Probe;
    Probe.Box.SetActive(true);
    // A free port has no listener, so the connect is refused.
    Probe.Connect(static_cast<uint16_t>(test::FreeTcpPort()));
    EXPECT_EQ(Probe.Events.WaitFor(1), (std::vector<std::string>{"error:10061"})) << "refused";
  }
  // Shared by the next two cases, in which connecting to this listener does not finish by itself.
  test::TLoopbackListener Silent(true);
  {
    TBoxProbe Probe;
    // With a one-second I/O time-out the box gives up on the pending connect and reports the
    // time-out code.
    Probe.Box.SetTimeoutIO(1);
    Probe.Box.SetActive(true);
    Probe.Connect(Silent.Port);
    EXPECT_EQ(Probe.Events.WaitFor(1), (std::vector<std::string>{"error:10060"})) << "timed out";
  }
  {
    TBoxProbe Probe;
    Probe.Box.SetActive(true);
    Probe.Connect(Silent.Port);
    // The connect is still pending when the box is switched off. The only event is the code the
    // test labels "switched off", with no "close" after it.
    std::this_thread::sleep_for(50ms);
    Probe.Box.SetActive(false);
    EXPECT_EQ(Probe.Events.Lines(), (std::vector<std::string>{"error:10053"})) << "switched off";
  }
}

TEST_F(DnTlsBox, AWrongPassPhraseFailsOpen) {
  TBoxProbe Probe;
  Probe.Box.LoadRootCert(Certificates->RootCert);
  Probe.Box.LoadCert(Certificates->ClientKey, Certificates->ClientCert, "wrong pass phrase");
  // The key is decrypted when the box opens, so SetActive is the call that throws.
  try {
    Probe.Box.SetActive(true);
    FAIL() << "opened with a wrong pass phrase";
  } catch (const EDnSslException& Error) {
    EXPECT_EQ(Error.ErrorCode(), kDnErrOpenSsl);
    EXPECT_EQ(Error.ErrorMessage().rfind("OpenSSL error Details are: ", 0), 0u);
  }
  // After the failed open the box still counts as active, so it must be switched off explicitly.
  EXPECT_TRUE(Probe.Box.Active()) << "a failed open leaves the box active";
  Probe.Box.SetActive(false);
}

TEST_F(DnTlsBox, ThePassPhraseCallbackNeverWritesPastTheBufferItIsGiven) {
  TBoxProbe Probe;
  Probe.Box.LoadRootCert(Certificates->RootCert);
  // A 5000-character pass phrase is longer than any buffer OpenSSL hands the callback, so it gets
  // cut and the key fails to decrypt.
  Probe.Box.LoadCert(Certificates->ClientKey, Certificates->ClientCert, std::string(5000, 'p'));
  EXPECT_THROW(Probe.Box.SetActive(true), EDnSslException) << "a cut pass phrase is wrong";
  // The context with the installed pass-phrase callback is still reachable after the failed open,
  // so the callback can be called directly.
  SSL_CTX* Ctx = Probe.Box.SslCtx();
  ASSERT_NE(Ctx, nullptr) << "a failed open keeps its context until the box closes";
  pem_password_cb* Callback = SSL_CTX_get_default_passwd_cb(Ctx);
  ASSERT_NE(Callback, nullptr);
  // Filled with '#' so any byte written past the given size shows up.
  char Buffer[16];
  std::memset(Buffer, '#', sizeof Buffer);
  // Given a size of 8, the callback copies 7 pass-phrase bytes, terminates them at index 7 and
  // returns 7; index 8 must keep its '#'.
  EXPECT_EQ(Callback(Buffer, 8, 0, SSL_CTX_get_default_passwd_cb_userdata(Ctx)), 7);
  EXPECT_EQ(std::string(Buffer, 7), "ppppppp");
  EXPECT_EQ(Buffer[7], '\0');
  EXPECT_EQ(Buffer[8], '#') << "written past the buffer";
  Probe.Box.SetActive(false);
}

TEST_F(DnTlsBox, WithoutAKeyFileTheClientSendsNoCertificate) {
  std::string PeerName = "unset";
  test::TTlsTestServer Server(ServerOptions(), [&](test::TTlsServerConnection& Connection) {
    PeerName = Connection.PeerCommonName();
    Connection.Write("x");
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  Probe.Box.LoadRootCert(Certificates->RootCert);
  // Neither file exists. The box still opens but offers no certificate, so the server's peer
  // common name stays empty.
  Probe.Box.LoadCert(Dir->File("missing.key"), Dir->File("missing.pem"), "");
  Probe.Box.SetActive(true);
  TDnTlsChannel* Channel = Probe.Connect(Server.Port());
  ASSERT_TRUE(Probe.WaitForReceived(1));
  Probe.Box.Close(Channel, false);
  EXPECT_TRUE(test::WaitUntil([&] { return Server.SessionsEnded() == 1; }));
  EXPECT_EQ(PeerName, "");
  Probe.Box.SetActive(false);
}

TEST_F(DnTlsBox, AServerCertificateFromAnotherRootIsRefused) {
  test::TTempDir LogDir;
  // The refusal reason goes only to the service log, so the log is opened around this test.
  OpenLogFile(LogDir.File("service.log"));
  // A server certificate from the other root, with no root for client certificates (empty third
  // option).
  test::TTlsTestServer Server(
      {Certificates->OtherServerCert, Certificates->OtherServerKey, ""},
      [](test::TTlsServerConnection& Connection) { Connection.Write("must not arrive"); });
  TBoxProbe Probe;
  InstallClientCerts(Probe.Box);
  Probe.Box.SetActive(true);
  Probe.Connect(Server.Port());
  auto Lines = Probe.Events.WaitFor(2);
  ASSERT_GE(Lines.size(), 2u);
  // Two errors arrive in this order: -1 first, then the OpenSSL SSL_ERROR_SSL code.
  EXPECT_EQ(Lines[0], "error:-1");
  EXPECT_EQ(Lines[1], "error:" + std::to_string(SSL_ERROR_SSL));
  Probe.Box.SetActive(false);
  Lines = Probe.Events.Lines();
  EXPECT_EQ(std::count(Lines.begin(), Lines.end(), "connected"), 0);
  // Closed before it is read back, so the whole log is read, not part of it.
  CloseLogFile();
  EXPECT_EQ(Probe.ReceivedSoFar(), "");
  const std::string Log = test::ReadTextFile(LogDir.File("service.log"));
  // The verification reason from OpenSSL is logged after a fixed prefix.
  EXPECT_NE(
      Log.find("Kroll TLS: server certificate refused: unable to get local issuer certificate"),
      std::string::npos)
      << Log;
}

TEST_F(DnTlsBox, ARootFileHoldingTheServersOwnCertificateIsTrusted) {
  test::TTlsTestServer Server(ServerOptions(), [](test::TTlsServerConnection& Connection) {
    Connection.Write("x");
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  // The server's own certificate is given as the only root. Trusting that certificate directly is
  // enough for the handshake to finish.
  Probe.Box.LoadRootCert(Certificates->ServerCert);
  Probe.Box.LoadCert(Certificates->ClientKey, Certificates->ClientCert,
                     Certificates->ClientPassPhrase);
  Probe.Box.SetActive(true);
  Probe.Connect(Server.Port());
  EXPECT_EQ(Probe.Events.WaitFor(1), (std::vector<std::string>{"connected"}));
  Probe.Box.SetActive(false);
}

TEST_F(DnTlsBox, TheSecurityLevelIsLeftAloneAtMinusOneAndSetFromZeroOn) {
  // The default level of a fresh context is measured here, not assumed.
  SSL_CTX* Fresh = SSL_CTX_new(TLS_method());
  const int DefaultLevel = SSL_CTX_get_security_level(Fresh);
  SSL_CTX_free(Fresh);
  // If the default were 0, the -1 case could not be told apart from the 0 case.
  ASSERT_NE(DefaultLevel, 0) << "the test needs a default other than 0";
  struct TCase {
    int32_t Module;
    int Expected;
  };
  // -1 leaves the context at the OpenSSL default; 0 and 1 are set as given.
  for (const TCase& Case : {TCase{-1, DefaultLevel}, TCase{0, 0}, TCase{1, 1}}) {
    // The setting is global and applies to boxes opened after it.
    SetTlsSecurityLevel(Case.Module);
    TDnTlsBox Box;
    Box.SetActive(true);
    EXPECT_EQ(SSL_CTX_get_security_level(Box.SslCtx()), Case.Expected) << Case.Module;
  }
  // Restores the global setting so later tests open with the default level.
  SetTlsSecurityLevel(-1);
}

TEST_F(DnTlsBox, AMissingRootFileIsRefusedByName) {
  TDnTlsBox Box;
  try {
    Box.LoadRootCert(Dir->File("no-root.pem"));
    FAIL() << "missing root accepted";
  } catch (const EDnException& Error) {
    // The message names the missing root file's problem, and both codes stay 0.
    EXPECT_STREQ(Error.what(), "No root certificate");
    EXPECT_EQ(Error.ErrorCode(), 0);
    EXPECT_EQ(Error.ErrorSubCode(), 0);
  }
}

TEST_F(DnTlsBox, ClosingTheBoxEndsOpenChannelsAndItOpensAgain) {
  test::TTlsTestServer Server(ServerOptions(), [](test::TTlsServerConnection& Connection) {
    Connection.Write("hi");
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  InstallClientCerts(Probe.Box);
  for (int Round = 1; Round <= 2; ++Round) {
    Probe.Box.SetActive(true);
    Probe.Connect(Server.Port());
    // Received is never cleared, so it holds two bytes ("hi") per round: 2 after the first round,
    // 4 after the second.
    ASSERT_TRUE(test::WaitUntil([&] { return Probe.ReceivedSoFar().size() == 2u * Round; }));
    Probe.Box.SetActive(false);
    // Switching the box off still delivers "close" for the open channel.
    EXPECT_EQ(Probe.Events.Lines().back(), "close") << "the close event is still fired";
    EXPECT_TRUE(test::WaitUntil([&] { return Server.SessionsEnded() == Round; }));
  }
  EXPECT_EQ(Probe.Events.Lines(),
            (std::vector<std::string>{"connected", "close", "connected", "close"}));
}

TEST_F(DnTlsBox, WritesFromSeveralThreadsWhileDataArrivesLoseAndRepeatNothing) {
  constexpr int kThreads = 3;
  constexpr int kMessages = 200;
  constexpr size_t kSize = 100;
  test::TTlsTestServer Server(ServerOptions(), [](test::TTlsServerConnection& Connection) {
    size_t Echoed = 0;
    // The server echoes until it has seen all 60000 bytes (3 × 200 × 100), or stops early when a
    // read returns nothing.
    while (Echoed < kThreads * kMessages * kSize) {
      const std::string Piece = Connection.ReadSome();
      if (Piece.empty()) return;
      Connection.Write(Piece);
      Echoed += Piece.size();
    }
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  InstallClientCerts(Probe.Box);
  Probe.Box.SetActive(true);
  TDnTlsChannel* Channel = Probe.Connect(Server.Port());
  ASSERT_EQ(Probe.Events.WaitFor(1), (std::vector<std::string>{"connected"}));
  std::vector<std::string> Sent;
  for (int Thread = 0; Thread < kThreads; ++Thread) {
    for (int Message = 0; Message < kMessages; ++Message) {
      // Each message starts with its own "thread:message:" prefix and is padded to 100 bytes with
      // a letter per thread, so every message is unique and no two messages are equal.
      std::string Text = std::to_string(Thread) + ":" + std::to_string(Message) + ":";
      Text.resize(kSize, static_cast<char>('a' + Thread));
      Sent.push_back(Text);
    }
  }
  std::vector<std::thread> Writers;
  for (int Thread = 0; Thread < kThreads; ++Thread) {
    Writers.emplace_back([&, Thread] {
      for (int Message = 0; Message < kMessages; ++Message) {
        // All threads write to the same channel at once; each message must go out whole and only
        // once.
        Probe.Box.Write(Channel, Sent[static_cast<size_t>(Thread * kMessages + Message)]);
      }
    });
  }
  for (std::thread& Writer : Writers) Writer.join();
  ASSERT_TRUE(Probe.WaitForReceived(kThreads * kMessages * kSize));
  const std::string Echo = Probe.ReceivedSoFar();
  ASSERT_EQ(Echo.size(), kThreads * kMessages * kSize);
  std::vector<std::string> Got;
  // Cut into 100-byte pieces: a message split by another thread's write would make pieces that
  // match nothing sent.
  for (size_t Offset = 0; Offset < Echo.size(); Offset += kSize)
    Got.push_back(Echo.substr(Offset, kSize));
  // Only the order between threads may differ, so both lists are sorted before comparing.
  std::sort(Got.begin(), Got.end());
  std::sort(Sent.begin(), Sent.end());
  EXPECT_EQ(Got, Sent);
  Probe.Box.SetActive(false);
}

}  // namespace orv

namespace orv {

TEST_F(DnTlsBox, AnOpenBoxWithNothingToDoLetsItsThreadsSleep) {
  // A connected channel with no traffic: the reactor, the timer and the connect
  // watcher have nothing to do, and must not wake every millisecond to find that out.
  test::TTlsTestServer Server(ServerOptions(), [](test::TTlsServerConnection& Connection) {
    Connection.WaitForPeerClose();
  });
  TBoxProbe Probe;
  InstallClientCerts(Probe.Box);
  Probe.Box.SetActive(true);
  Probe.Connect(Server.Port());
  ASSERT_EQ(Probe.Events.WaitFor(1), std::vector<std::string>{"connected"});
  // Lets the start-up activity after the connect settle before counting.
  std::this_thread::sleep_for(100ms);
  // The count covers every thread of the process, the test's own sleeps included.
  const int64_t Before = ProcessSleeps();
  std::this_thread::sleep_for(500ms);
  const int64_t Slept = ProcessSleeps() - Before;
  // Waking every millisecond would be a thousand sleeps here; the reactor's worker
  // and the port's fallback poller look every 10 ms, a hundred or so.
  EXPECT_LT(Slept, 400);
  Probe.Box.SetActive(false);
}

}  // namespace orv

/*
 * Runs TKrollBox against a fake TLS server. It covers connecting with client certificates,
 * blocking and asynchronous requests matched to answers by message id, the codes raised when a
 * server misbehaves, stays silent or drops, and deadlines on connect and on requests. It also
 * covers TLS set-up failures, the sent flag, error texts and host parsing. Each test builds its
 * box through MakeBox, which attaches the fixture's TBoxRecorder so that events fired on the box's
 * own threads can be read from the test thread under its lock. Certificates are made once per
 * suite; each test gets a fresh fake server.
 */
#include "kroll/link/KrollBox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/link/ErrorResponse.h"
#include "kroll/link/MessageWrapper.h"
#include "kroll/link/PingRequest.h"
#include "kroll/link/PingResponse.h"
#include "platform/SocketErrors.h"

namespace orv::kroll_box_test {

using Box = orv::TKrollBox;

using test::FreeTcpPort;
using test::TFakeKrollMisbehaviour;
using test::WaitUntil;
using Clock = std::chrono::steady_clock;

// Copies raw bytes into a string so byte fields can be compared with text literals.
std::string ValueOf(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// What a box reported through its events; filled on engine threads.
struct TBoxRecorder {
  // Guards all four vectors. Tests that read them directly take it themselves.
  std::mutex Lock;
  std::vector<std::string> Lines;
  std::vector<std::string> Answers;  // short names
  // Code and text of each OnAnswerFailed call, in arrival order.
  std::vector<std::pair<int32_t, std::string>> Failures;
  // Code of each OnDisconnected call, for example 10061 after a refused connect.
  std::vector<int32_t> Disconnects;

  // Installs one handler per event, each taking the lock, so handlers on engine threads never
  // overlap test-thread reads. The lambdas keep this recorder's address, so it must outlive the
  // box.
  void Attach(Box& Client) {
    Client.SetOnLog([this](Box*, const std::string& Msg) {
      std::lock_guard Guard(Lock);
      Lines.push_back(Msg);
    });
    Client.SetOnAnswer([this](Box*, std::unique_ptr<TProtoMessage> Answer) {
      std::lock_guard Guard(Lock);
      Answers.push_back(Answer->NameOfProtoMessage());
    });
    Client.SetOnAnswerFailed([this](Box*, int32_t Code, const std::string& Msg) {
      std::lock_guard Guard(Lock);
      Failures.emplace_back(Code, Msg);
    });
    Client.SetOnDisconnected([this](Box*, int32_t Code) {
      std::lock_guard Guard(Lock);
      Disconnects.push_back(Code);
    });
  }
  // rfind from position 0 can only match at the start, so this is a prefix test over every logged
  // line.
  bool HasLineStartingWith(const std::string& Prefix) {
    std::lock_guard Guard(Lock);
    for (const std::string& Line : Lines) {
      if (Line.rfind(Prefix, 0) == 0) return true;
    }
    return false;
  }
  size_t AnswerCount() {
    std::lock_guard Guard(Lock);
    return Answers.size();
  }
  size_t FailureCount() {
    std::lock_guard Guard(Lock);
    return Failures.size();
  }
};

// Named after the module, as every suite is.
class TKrollBox : public ::testing::Test {
 protected:
  // Certificates are generated once, since tests only read their file paths. TearDownTestSuite
  // frees them before the directory that holds their files.
  static void SetUpTestSuite() {
    Dir = new test::TTempDir();
    Certificates = new test::TTestCertificates(test::MakeTestCertificates(Dir->Path().string()));
  }
  static void TearDownTestSuite() {
    delete Certificates;
    delete Dir;
  }

  // A new server per test keeps recorded frames, connection counts and misbehaviour settings from
  // leaking between tests.
  void SetUp() override { Server = std::make_unique<test::TFakeKrollServer>(*Certificates); }

  // A box set up as CreateKrollBox does, for the fake server; its recorder goes first
  // and is destroyed after it.
  std::unique_ptr<Box> MakeBox(int32_t TimeoutMs = 5000) {
    // Inside the fixture the name TKrollBox means the fixture itself, so the box type is reached
    // through the Box alias.
    auto Made = std::make_unique<Box>();
    Made->SetPackageName("PHARMACY");
    Made->InstallCerts(Certificates->RootCert, Certificates->ClientKey,
                      Certificates->ClientPassPhrase, Certificates->ClientCert);
    Made->SetHost(Server->Address());
    // This one value bounds both the connect and each blocking request, as the 300 and 400 ms
    // deadline tests show.
    Made->SetTimeout(TimeoutMs);
    Recorder.Attach(*Made);
    return Made;
  }

  // The fake server echoes the request's Value in its PingResponse, which lets tests tie each
  // answer to its request.
  static std::unique_ptr<TProtoMessage> Ping(Box& Client, const std::string& Value) {
    TPingRequest Request;
    Request.Value = Value;
    return Client.SendAndGetResponse(Request);
  }

  static test::TTempDir* Dir;
  static test::TTestCertificates* Certificates;
  TBoxRecorder Recorder;
  std::unique_ptr<test::TFakeKrollServer> Server;
};

test::TTempDir* TKrollBox::Dir = nullptr;
test::TTestCertificates* TKrollBox::Certificates = nullptr;

TEST_F(TKrollBox, ConnectsWithItsCertificateAndPings) {
  auto Client = MakeBox();
  EXPECT_EQ(Client->BlockingConnect(), 1);
  EXPECT_TRUE(Client->Active());
  EXPECT_EQ(Client->BlockingConnect(), 1);  // already connected: at once

  // PingBlocking sends its own request, so the answer carries the fixed texts "Value" and
  // "ValueBytes".
  std::unique_ptr<TProtoMessage> Answer = Client->PingBlocking();
  auto* Pong = dynamic_cast<TPingResponse*>(Answer.get());
  ASSERT_NE(Pong, nullptr);
  EXPECT_EQ(Pong->Value, "Value");
  EXPECT_EQ(ValueOf(Pong->ValueBytes), "ValueBytes");

  EXPECT_EQ(Server->LastPeerCommonName(), Certificates->ClientCommonName);
  const auto Frames = Server->Frames();
  ASSERT_EQ(Frames.size(), 1u);
  EXPECT_EQ(Frames[0].MessageName, "PingRequest");
  EXPECT_EQ(Frames[0].MessageVersion, "1.0");
  EXPECT_EQ(Frames[0].MessageOriginator, "brisq");
  // A braced uppercase GUID: 36 characters plus two braces.
  EXPECT_TRUE(std::regex_match(Frames[0].MessageId,
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})")))
      << Frames[0].MessageId;
  EXPECT_TRUE(Recorder.HasLineStartingWith("TLS: connected"));
  EXPECT_TRUE(Recorder.HasLineStartingWith("Kroll: sending PingRequest value Value, imagebytes=10"));
  EXPECT_TRUE(Recorder.HasLineStartingWith("Kroll: receivedPingResponse"));
}

TEST_F(TKrollBox, AnswersJoinedInOneWriteAreMatchedByIdInEitherOrder) {
  for (const bool Reversed : {false, true}) {
    SCOPED_TRACE(Reversed ? "reversed" : "in order");
    auto Client = MakeBox();
    Client->BlockingConnect();
    // The server holds three answers and releases them together, in order or reversed. Each future
    // must still get its own echoed value, which holds only if the box matches answers by message
    // id, not by arrival order.
    Server->HoldAnswers(3, Reversed);
    std::vector<std::future<std::string>> Answers;
    const size_t Before = Server->Frames().size();
    for (const std::string Value : {"a", "b", "c"}) {
      // Value is captured by copy because the loop variable changes. If an ASSERT returns early,
      // the futures, declared after Client, are destroyed first and wait for their tasks, so
      // Client outlives them.
      Answers.push_back(std::async(std::launch::async, [&Client, Value] {
        auto Answer = Ping(*Client, Value);
        return dynamic_cast<TPingResponse&>(*Answer).Value;
      }));
      // One at a time, so the server sees them in this order.
      ASSERT_TRUE(Server->WaitForFrames(Before + Answers.size()));
    }
    EXPECT_EQ(Answers[0].get(), "a");
    EXPECT_EQ(Answers[1].get(), "b");
    EXPECT_EQ(Answers[2].get(), "c");
  }
}

TEST_F(TKrollBox, AnErrorResponseRaisesThePeersNumberAndText) {
  // The server answers this request name with an ErrorResponse. The box raises EKroll with the
  // peer's code and own text, not the table text for 200.
  Server->Responder().FailRequest("SearchPatRequest", 200, "patient table locked");
  auto Client = MakeBox();
  Client->BlockingConnect();
  try {
    Client->SendAndGetResponse(TSearchPatRequest());
    FAIL() << "no EKroll";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 200);
    EXPECT_STREQ(Error.what(), "patient table locked");
  }
  // The connection goes on.
  Server->Responder().ClearAnswer("SearchPatRequest");
  auto Answer = Client->SendAndGetResponse(TSearchPatRequest());
  EXPECT_NE(dynamic_cast<TSearchPatResponse*>(Answer.get()), nullptr);
}

// Each way a server can misbehave ends the blocking request with the right outcome,
// soon, and leaves no thread behind.
TEST_F(TKrollBox, MisbehavingServersEndTheRequestWithTheRightOutcome) {
  struct TCase {
    const char* Name;
    TFakeKrollMisbehaviour Mode;
    int32_t Code;           // 0: the answer arrives
    const char* LogPrefix;  // a line the box must have logged, or empty
    bool StaysActive;
  };
  // Code 0 cases recover: a split frame is reassembled, and a zero-length or undecodable frame
  // ahead of the real answer is logged and passed over. Code -1 cases get an answer that cannot
  // become a response, yet the link stays up. Bad frame lengths and a drop close the link, so a
  // later ping raises.
  const TCase Cases[] = {
      {"split frame", TFakeKrollMisbehaviour::SplitFrame, 0, "", true},
      {"zero-length frame first", TFakeKrollMisbehaviour::ZeroFrameFirst, 0,
       "Cant find original request. Skipping request ", true},
      {"undecodable wrapper first", TFakeKrollMisbehaviour::UndecodableWrapper, 0, "Invalid", true},
      {"unknown answer name", TFakeKrollMisbehaviour::UnknownName, -1, "", true},
      {"undecodable content", TFakeKrollMisbehaviour::UndecodableContent, -1, "", true},
      {"negative length", TFakeKrollMisbehaviour::NegativeLength, -1, "Kroll: bad frame length", false},
      {"huge length", TFakeKrollMisbehaviour::HugeLength, -1, "Kroll: bad frame length", false},
      {"dropped connection", TFakeKrollMisbehaviour::Drop, 300, "TLS: connection closed", false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server->SetMisbehaviour(Case.Mode);
    auto Client = MakeBox();
    Client->BlockingConnect();
    const auto Start = Clock::now();
    int32_t Code = 0;
    try {
      auto Answer = Ping(*Client, "x");
      EXPECT_EQ(dynamic_cast<TPingResponse&>(*Answer).Value, "x");
    } catch (const EKroll& Error) {
      Code = Error.Code();
      // A blocking failure carries the standard text for its code, not any text from the parser or
      // the peer.
      EXPECT_EQ(std::string(Error.what()), EKroll(Code).what());
    }
    EXPECT_EQ(Code, Case.Code);
    // Well under the 5000 ms timeout, so the misbehaviour, not the deadline, ended the request.
    EXPECT_LT(Clock::now() - Start, std::chrono::seconds(3));
    if (*Case.LogPrefix != '\0') {
      // The log line is written on an engine thread and can trail the request's outcome, so it is
      // polled for.
      EXPECT_TRUE(WaitUntil([&] { return Recorder.HasLineStartingWith(Case.LogPrefix); },
                            std::chrono::seconds(3)));
    }
    if (Case.StaysActive) {
      Server->SetMisbehaviour(TFakeKrollMisbehaviour::None);
      EXPECT_NO_THROW(Ping(*Client, "again"));
    } else {
      EXPECT_TRUE(WaitUntil([&] { return !Client->Active(); }, std::chrono::seconds(3)));
      EXPECT_THROW(Ping(*Client, "again"), EKroll);
    }
    // The server serves every case, and old log lines would satisfy the next case's prefix check,
    // so both are reset.
    Server->SetMisbehaviour(TFakeKrollMisbehaviour::None);
    std::lock_guard Guard(Recorder.Lock);
    Recorder.Lines.clear();
  }
}

TEST_F(TKrollBox, ASilentServerIsEndedByTheDeadline) {
  // The server reads requests but never answers, so only the 400 ms deadline can end the ping.
  Server->SetMisbehaviour(TFakeKrollMisbehaviour::Silent);
  auto Client = MakeBox(400);
  Client->BlockingConnect();
  const auto Start = Clock::now();
  try {
    Ping(*Client, "x");
    FAIL() << "no EKroll";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 10060);
    EXPECT_EQ(std::string(Error.what()), SocketErrorText(10060));
  }
  const auto Waited = Clock::now() - Start;
  // The deadline is a lower bound, with 50 ms of slack for timer granularity.
  EXPECT_GE(Waited, std::chrono::milliseconds(350));
  EXPECT_LT(Waited, std::chrono::seconds(3));
  // The connection was closed, so the next hand-off does not queue behind it.
  EXPECT_TRUE(WaitUntil([&] { return !Client->Active(); }, std::chrono::seconds(3)));
  // Exactly one ended server session shows that the box closed its own connection after the
  // deadline.
  EXPECT_TRUE(WaitUntil([&] { return Server->SessionsEnded() == 1; }, std::chrono::seconds(3)));
}

TEST_F(TKrollBox, AServerThatNeverShakesHandsIsEndedByTheConnectDeadline) {
  // A plain TCP listener that accepts and never speaks TLS.
  const test::TLoopbackListener Listener;

  auto Client = MakeBox(400);
  Client->SetHost("127.0.0.1:" + std::to_string(Listener.Port));
  const auto Start = Clock::now();
  try {
    Client->BlockingConnect();
    FAIL() << "no EKroll";
  } catch (const EKroll& Error) {
    // The stalled handshake hits the connect deadline and gives the same 10060 as a request
    // deadline.
    EXPECT_EQ(Error.Code(), 10060);
  }
  EXPECT_LT(Clock::now() - Start, std::chrono::seconds(3));
  EXPECT_TRUE(WaitUntil([&] { return !Client->Active(); }, std::chrono::seconds(3)));
}

// A TLS set-up that OpenSSL refuses (a wrong pass phrase, a key, certificate or root
// file it cannot read) fails the connect at once with OpenSSL's reason, leaves the box
// closed, and the next connect on the same box tries again and fails the same way at
// once instead of waiting for the deadline.
TEST_F(TKrollBox, ATlsSetUpFailureCarriesOpenSslsReasonAndTheNextConnectTriesAgain) {
  // A PEM file with a non-base64 body, put in place of each file in turn.
  const std::string Garbage = (Dir->Path() / "garbage.pem").string();
  test::WriteTextFile(Garbage, "-----BEGIN CERTIFICATE-----\nnot base64 at all\n-----END CERTIFICATE-----\n");
  struct TCase {
    const char* Name;
    std::string Root, Key, PassPhrase, Cert;
    // A part of OpenSSL's reason, any one of them; none: any reason.
    std::vector<std::string> Reasons;
  };
  const TCase Cases[] = {
      {"wrong pass phrase", Certificates->RootCert, Certificates->ClientKey, "wrong pass phrase",
       // A wrong key's decryption fails its padding check, or, about once in 256 key files,
       // passes it and leaves bytes the key decoder refuses.
       Certificates->ClientCert, {"bad decrypt", "unsupported"}},
      {"unreadable key", Certificates->RootCert, Garbage, Certificates->ClientPassPhrase,
       Certificates->ClientCert, {}},
      {"unreadable certificate", Certificates->RootCert, Certificates->ClientKey,
       Certificates->ClientPassPhrase, Garbage, {}},
      {"unreadable root", Garbage, Certificates->ClientKey, Certificates->ClientPassPhrase,
       Certificates->ClientCert, {}},
  };
  const std::string Prefix = "Kroll TLS set-up failed: ";
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // With a 60 s timeout, waiting for the deadline would fail the three-second check below, so
    // only an immediate failure passes.
    auto Client = MakeBox(60000);
    Client->InstallCerts(Case.Root, Case.Key, Case.PassPhrase, Case.Cert);
    std::string First;
    for (int Attempt = 0; Attempt < 2; ++Attempt) {
      const auto Start = Clock::now();
      try {
        Client->BlockingConnect();
        FAIL() << "connected";
      } catch (const EKroll& Error) {
        // Set-up failures use 300, the not-connected code, with OpenSSL's reason after the fixed
        // prefix.
        EXPECT_EQ(Error.Code(), 300);
        const std::string Text = Error.what();
        EXPECT_EQ(Text.rfind(Prefix, 0), 0u) << Text;
        EXPECT_GT(Text.size(), Prefix.size()) << "no reason";
        EXPECT_TRUE(Case.Reasons.empty() ||
                    std::any_of(Case.Reasons.begin(), Case.Reasons.end(),
                                [&](const std::string& Reason) {
                                  return Text.find(Reason) != std::string::npos;
                                }))
            << Text;
        // The pass phrase must never leak into the error text.
        EXPECT_EQ(Text.find(Certificates->ClientPassPhrase), std::string::npos) << Text;
        if (Attempt == 0) First = Text;
        EXPECT_EQ(Text, First) << "the next connect fails the same way";
      }
      EXPECT_LT(Clock::now() - Start, std::chrono::seconds(3));
      EXPECT_FALSE(Client->Active());
    }
    // No case got as far as a connection the fake server counted.
    EXPECT_EQ(Server->Connections(), 0);
  }
  // Put right, the same box connects.
  auto Client = MakeBox();
  Client->InstallCerts(Certificates->RootCert, Certificates->ClientKey, "wrong", Certificates->ClientCert);
  // The wrong pass phrase fails first, so the later success shows a failed set-up is not reused
  // once InstallCerts is called again.
  EXPECT_THROW(Client->BlockingConnect(), EKroll);
  Client->InstallCerts(Certificates->RootCert, Certificates->ClientKey,
                       Certificates->ClientPassPhrase, Certificates->ClientCert);
  EXPECT_EQ(Client->BlockingConnect(), 1);
  EXPECT_NO_THROW(Ping(*Client, "x"));
}

// After a request's deadline the next call on the same box waits for the close and
// connects afresh, as each look-up step of a hand-off does (connect, then send).
TEST_F(TKrollBox, AfterARequestDeadlineTheNextCallConnectsAfresh) {
  for (int Round = 0; Round < 5; ++Round) {
    SCOPED_TRACE(Round);
    // Only the first request goes unanswered, so the ping after the reconnect gets its echo.
    Server->SetMisbehaviour(TFakeKrollMisbehaviour::SilentOnce);
    auto Client = MakeBox(300);
    Client->BlockingConnect();
    const int Before = Server->Connections();
    try {
      Ping(*Client, "lost");
      FAIL() << "answered";
    } catch (const EKroll& Error) {
      EXPECT_EQ(Error.Code(), 10060);
    }
    // At once, as the next look-up step does.
    Client->SetTimeout(5000);
    EXPECT_EQ(Client->BlockingConnect(), 1);
    std::unique_ptr<TProtoMessage> Answer;
    ASSERT_NO_THROW(Answer = Ping(*Client, "next"));
    EXPECT_EQ(dynamic_cast<TPingResponse&>(*Answer).Value, "next");
    // One new server connection proves the connect did not take the connection being closed by the
    // deadline for a live one.
    EXPECT_EQ(Server->Connections(), Before + 1) << "a fresh connection";
  }
}

// The same after a connect's deadline: the next connect does not take the connection
// being closed for an open one.
TEST_F(TKrollBox, AfterAConnectDeadlineTheNextConnectTriesAfresh) {
  const test::TLoopbackListener Listener;

  auto Client = MakeBox(300);
  Client->SetHost("127.0.0.1:" + std::to_string(Listener.Port));
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    SCOPED_TRACE(Attempt);
    const auto Start = Clock::now();
    try {
      Client->BlockingConnect();
      FAIL() << "connected";
    } catch (const EKroll& Error) {
      EXPECT_EQ(Error.Code(), 10060);
    }
    // A failure in under 250 ms of the 300 ms deadline would mean no new handshake was tried.
    EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(250)) << "no new attempt";
    // A connect deadline leaves the box unconnected, so a ping raises.
    EXPECT_THROW(Ping(*Client, "x"), EKroll);
  }
}

TEST_F(TKrollBox, ARefusedConnectRaises300AfterReportingTheSocketError) {
  auto Client = MakeBox();
  // Nothing listens on this port, so the connect is refused. OnDisconnected gets the socket code
  // 10061, while the caller sees the generic 300.
  Client->SetHost("127.0.0.1:" + std::to_string(FreeTcpPort()));
  try {
    Client->BlockingConnect();
    FAIL() << "no EKroll";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), 300);
    EXPECT_STREQ(Error.what(), "Kroll box is not connected");
  }
  EXPECT_FALSE(Client->Active());
  std::lock_guard Guard(Recorder.Lock);
  ASSERT_FALSE(Recorder.Disconnects.empty());
  EXPECT_EQ(Recorder.Disconnects.front(), 10061);
}

// Two blocking pings wait on a silent server. Closing the box wakes both with 300 long before
// their 5000 ms deadline.
TEST_F(TKrollBox, ACloseWakesEveryWaitingRequestWith300) {
  Server->SetMisbehaviour(TFakeKrollMisbehaviour::Silent);
  auto Client = MakeBox();
  Client->BlockingConnect();
  auto Waiter = [&Client] {
    try {
      Ping(*Client, "x");
    } catch (const EKroll& Error) {
      return Error.Code();
    }
    return 0;
  };
  auto First = std::async(std::launch::async, Waiter);
  auto Second = std::async(std::launch::async, Waiter);
  // Both frames have reached the server, so both requests are really pending when the close comes.
  ASSERT_TRUE(Server->WaitForFrames(2));
  Client->SetActive(false);
  EXPECT_EQ(First.get(), 300);
  EXPECT_EQ(Second.get(), 300);
}

TEST_F(TKrollBox, SendingWhileNotConnectedRaises300) {
  auto Client = MakeBox();
  // The inner catch checks the code and rethrows, so EXPECT_THROW still sees the exception.
  EXPECT_THROW(
      {
        try {
          Ping(*Client, "x");
        } catch (const EKroll& Error) {
          EXPECT_EQ(Error.Code(), 300);
          throw;
        }
      },
      EKroll);
  // The asynchronous send refuses the same way, by throwing rather than through the failure event.
  EXPECT_THROW(Client->SendRequest(std::make_unique<TPingRequest>()), EKroll);
}

// A request counts as sent once its frame is handed to the connection, answered or not;
// one refused before (no connection, or one the box saw close) was not sent.
TEST_F(TKrollBox, ARequestCountsAsSentOnceItsFrameIsHandedToTheConnection) {
  enum class TLink { NeverConnected, ClosedByThePeer, DroppedOnTheRequest, Answered };
  struct TCase {
    const char* Name;
    TLink Link;
    bool Raises;
    bool Sent;
  };
  const TCase Cases[] = {
      {"never connected", TLink::NeverConnected, true, false},
      {"closed by the peer before the send", TLink::ClosedByThePeer, true, false},
      {"dropped by the peer on the request", TLink::DroppedOnTheRequest, true, true},
      {"answered", TLink::Answered, false, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Replaces the server for each case, so one case's stopped server or Drop setting does not
    // reach the next.
    SetUp();
    auto Client = MakeBox();
    if (Case.Link != TLink::NeverConnected) Client->BlockingConnect();
    if (Case.Link == TLink::ClosedByThePeer) {
      Server->Stop();
      ASSERT_TRUE(WaitUntil([&] { return !Client->Active(); }, std::chrono::seconds(3)));
    }
    if (Case.Link == TLink::DroppedOnTheRequest)
      Server->SetMisbehaviour(TFakeKrollMisbehaviour::Drop);
    TPingRequest Request;
    Request.Value = "x";
    bool Sent = false;
    bool Raised = false;
    try {
      Client->SendAndGetResponse(Request, &Sent);
    } catch (const EKroll& Error) {
      Raised = true;
      // Every raising case uses the not-connected code, even the one whose frame already went out.
      EXPECT_EQ(Error.Code(), kKrollNotConnected);
    }
    EXPECT_EQ(Raised, Case.Raises);
    EXPECT_EQ(Sent, Case.Sent);
    if (!Case.Sent) {
      // An earlier request of the caller's that went out stays counted.
      bool Earlier = true;
      EXPECT_THROW(Client->SendAndGetResponse(Request, &Earlier), EKroll);
      EXPECT_TRUE(Earlier);
    }
  }
}

TEST_F(TKrollBox, AsynchronousAnswersAndFailuresArriveThroughTheEvents) {
  auto Client = MakeBox();
  Client->BlockingConnect();
  // PingAsync returns at once, and its answer arrives only through OnAnswer.
  Client->PingAsync();
  ASSERT_TRUE(WaitUntil([&] { return Recorder.AnswerCount() == 1; }));
  {
    std::lock_guard Guard(Recorder.Lock);
    EXPECT_EQ(Recorder.Answers[0], "PingResponse");
  }

  // An ErrorResponse to an asynchronous request reaches OnAnswerFailed with the peer's code and
  // text unchanged.
  Server->Responder().FailRequest("SearchPatRequest", 201, "who are you");
  Client->SendRequest(std::make_unique<TSearchPatRequest>());
  ASSERT_TRUE(WaitUntil([&] { return Recorder.FailureCount() == 1; }));

  // Undecodable content fails with -1 and a non-empty text and fires no OnAnswer, so Answers stays
  // at one.
  Server->SetMisbehaviour(TFakeKrollMisbehaviour::UndecodableContent);
  Client->PingAsync();
  ASSERT_TRUE(WaitUntil([&] { return Recorder.FailureCount() == 2; }));
  std::lock_guard Guard(Recorder.Lock);
  EXPECT_EQ(Recorder.Failures[0], std::make_pair(201, std::string("who are you")));
  EXPECT_EQ(Recorder.Failures[1].first, -1);
  EXPECT_FALSE(Recorder.Failures[1].second.empty());
  EXPECT_EQ(Recorder.Answers.size(), 1u);
}

// A frame whose records would take more memory than one decode may is refused with the
// bound's own text, through the answer's error path; the connection goes on.
TEST_F(TKrollBox, AnAnswerPastTheDecodeBoundFailsWithItsOwnText) {
  // A 60 s timeout and a 20 s wait leave time for the server to write and the box to read the
  // oversized flood frame.
  auto Client = MakeBox(60000);
  Client->BlockingConnect();
  Server->SetMisbehaviour(TFakeKrollMisbehaviour::ElementFlood);
  Client->PingAsync();
  ASSERT_TRUE(WaitUntil([&] { return Recorder.FailureCount() == 1; }, std::chrono::seconds(20)));
  {
    std::lock_guard Guard(Recorder.Lock);
    // The failure carries the bound's own text, kProtoDecodeBoundText, rather than the generic
    // parser text.
    EXPECT_EQ(Recorder.Failures[0], std::make_pair(-1, std::string(kProtoDecodeBoundText)));
    EXPECT_TRUE(Recorder.Answers.empty());
  }
  // A blocking request gets the parser's code, as for any answer that does not decode.
  try {
    Ping(*Client, "x");
    ADD_FAILURE() << "answered";
  } catch (const EKroll& Error) {
    EXPECT_EQ(Error.Code(), -1);
  }
  Server->SetMisbehaviour(TFakeKrollMisbehaviour::None);
  EXPECT_NO_THROW(Ping(*Client, "again"));
}

TEST_F(TKrollBox, ACloseMarksPendingAsynchronousRequestsWithoutFiringTheEvent) {
  // Unlike blocking waiters, which wake with 300, a pending asynchronous request is dropped on
  // close, and neither answer event fires.
  Server->SetMisbehaviour(TFakeKrollMisbehaviour::Silent);
  auto Client = MakeBox();
  Client->BlockingConnect();
  Client->PingAsync();
  ASSERT_TRUE(Server->WaitForFrames(1));
  Client->SetActive(false);
  ASSERT_TRUE(WaitUntil([&] { return !Client->Active(); }));
  EXPECT_TRUE(Recorder.HasLineStartingWith("TLS: connection closed"));
  EXPECT_EQ(Recorder.FailureCount(), 0u);
  EXPECT_EQ(Recorder.AnswerCount(), 0u);
}

TEST_F(TKrollBox, ABadRequestGoesOutAsItsOwnFrameAndItsAnswerIsSkipped) {
  auto Client = MakeBox();
  Client->BlockingConnect();
  // Goes out with empty content under the name BadRequest, version 2.0. The server's ErrorResponse
  // names its id, which no pending request holds.
  Client->SendBadRequest();
  ASSERT_TRUE(Server->WaitForFrames(1));
  const auto Frame = Server->Frames()[0];
  EXPECT_EQ(Frame.MessageName, "BadRequest");
  EXPECT_EQ(Frame.MessageVersion, "2.0");
  EXPECT_EQ(Frame.MessageOriginator, "brisq");
  EXPECT_TRUE(Frame.Content.empty());
  // 38 characters: a 36-character GUID plus its two braces.
  EXPECT_EQ(Frame.MessageId.size(), 38u);
  EXPECT_TRUE(Recorder.HasLineStartingWith("Kroll: sending empty (bad) message"));
  // The server's ErrorResponse names an id nothing waits for.
  EXPECT_TRUE(WaitUntil([&] {
    return Recorder.HasLineStartingWith("Cant find original request. Skipping request " +
                                        Frame.MessageId);
  }));
}

TEST_F(TKrollBox, FreeingAConnectedBoxClosesItsConnection) {
  auto Client = MakeBox();
  Client->BlockingConnect();
  // A completed ping shows the connection is fully up before the box is freed.
  Ping(*Client, "x");
  Client.reset();
  // Exactly one ended session shows that freeing the box closed its connection.
  EXPECT_TRUE(WaitUntil([&] { return Server->SessionsEnded() == 1; }, std::chrono::seconds(3)));
}

TEST_F(TKrollBox, AFramedWrapperCarriesItsLengthAndANewBracedId) {
  std::string FirstId;
  std::string SecondId;
  // Each call makes a new id and returns it through the out parameter, with the framed bytes as
  // the result.
  const std::string Frame = WrapKrollMessage("PingRequest", {1, 2, 3}, FirstId);
  WrapKrollMessage("PingRequest", {}, SecondId);
  EXPECT_NE(FirstId, SecondId);
  ASSERT_GT(Frame.size(), 4u);
  const auto* Head = reinterpret_cast<const uint8_t*>(Frame.data());
  // The first four bytes hold the body's length, little-endian. For example, a 30-byte body gives
  // 1E 00 00 00 and a 34-byte frame.
  EXPECT_EQ(static_cast<size_t>(Head[0] | Head[1] << 8 | Head[2] << 16 | Head[3] << 24),
            Frame.size() - 4);
  TMessageWrapper Wrapper;
  Wrapper.Decode(TBytes(Frame.begin() + 4, Frame.end()));
  EXPECT_EQ(Wrapper.MessageId, FirstId);
  EXPECT_EQ(Wrapper.MessageName, "PingRequest");
  EXPECT_EQ(Wrapper.MessageVersion, "1.0");
  EXPECT_EQ(Wrapper.MessageOriginator, "brisq");
  EXPECT_EQ(Wrapper.MessageContent, (TBytes{1, 2, 3}));
  EXPECT_EQ(Wrapper.SerializationVersion, 1);
}

TEST_F(TKrollBox, ErrorTextsFollowTheTableTheParserAndSocketTexts) {
  // Kroll codes read from a table, -1 reads the parser's text and socket codes read the socket
  // text. Codes not in the table read "Unknown error". 118 and 120 share one entry.
  const std::pair<int32_t, std::string> Cases[] = {
      {300, "Kroll box is not connected"},
      {150, "Unknown error"},
      {-1, "Protobuf parser failed."},
      {118, "Message Name and Version Not Supported"},
      {120, "Message Name and Version Not Supported"},
      {200, "Cannot Process Message.  See Description for Explanation"},
      {10061, SocketErrorText(10061)},
      {10060, SocketErrorText(10060)},
  };
  for (const auto& [Code, Text] : Cases) {
    EKroll Error(Code);
    EXPECT_EQ(Error.Code(), Code);
    EXPECT_EQ(std::string(Error.what()), Text) << Code;
  }
  // Socket codes must not fall through to the unknown text.
  EXPECT_EQ(std::string(EKroll(10061).what()).find("Unknown error"), std::string::npos);
  // A text given to the constructor replaces the table text.
  EXPECT_EQ(std::string(EKroll(7, "own text").what()), "own text");
  EXPECT_EQ(KrollErrorText(99), "Unknown error");
}

TEST_F(TKrollBox, HostsParseIntoAddressAndPortOrAreRefused) {
  struct TCase {
    const char* Text;
    bool Ok;
    const char* Name;
    int32_t Port;
  };
  // Only a dotted address with an optional port from 1 to 65535 is taken, and the port defaults to
  // 38332. Host names, the all-zero and broadcast addresses, empty parts and bad ports are
  // refused.
  const TCase Cases[] = {
      {"10.1.2.3", true, "10.1.2.3", 38332},
      {"10.1.2.3:40000", true, "10.1.2.3", 40000},
      {"10.1.2.3:65535", true, "10.1.2.3", 65535},
      {"10.1.2.3:-1", false, "", 0},
      {"10.1.2.3:abc", false, "", 0},
      {"10.1.2.3:0", false, "", 0},
      {"10.1.2.3:65536", false, "", 0},
      {"10.1.2.3:", false, "", 0},
      {"kroll.local", false, "", 0},
      {"0.0.0.0", false, "", 0},
      {"255.255.255.255", false, "", 0},
      {":38332", false, "", 0},
      {"", false, "", 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Text);
    Box Client;
    // Starting from a good host lets each refused case show that the earlier address and port
    // survive.
    Client.SetHost("10.9.9.9:1234");
    if (Case.Ok) {
      Client.SetHost(Case.Text);
      EXPECT_EQ(Client.HostName(), Case.Name);
      EXPECT_EQ(Client.HostPort(), Case.Port);
    } else {
      try {
        Client.SetHost(Case.Text);
        FAIL() << "accepted";
      } catch (const std::runtime_error& Error) {
        EXPECT_STREQ(Error.what(), "Bad server address");
      }
      // The text is kept, the address is not.
      EXPECT_EQ(Client.Host(), Case.Text);
      EXPECT_EQ(Client.HostName(), "10.9.9.9");
      EXPECT_EQ(Client.HostPort(), 1234);
    }
  }
}

}  // namespace orv::kroll_box_test

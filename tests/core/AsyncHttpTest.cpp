#include "core/AsyncHttp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "TestSupport.h"
#include "core/Logging.h"
#include "fakes/DelayingRelay.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeModelServer.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using test::TFakeModelServer;
using test::TFakeReply;

// Collects the results handed to a handler, with the threads they arrived on.
class TCollector {
 public:
  TAsyncHttpHandler Handler() {
    return [this](const TAsyncHttpResult& Result) {
      std::lock_guard Guard(FLock);
      FResults.push_back(Result);
      FThreads.push_back(std::this_thread::get_id());
      FChanged.notify_all();
    };
  }
  bool WaitFor(size_t Count, std::chrono::milliseconds Timeout = 10s) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, Timeout, [&] { return FResults.size() >= Count; });
  }
  size_t Count() {
    std::lock_guard Guard(FLock);
    return FResults.size();
  }
  TAsyncHttpResult At(size_t Index) {
    std::lock_guard Guard(FLock);
    return FResults.at(Index);
  }
  std::thread::id ThreadAt(size_t Index) {
    std::lock_guard Guard(FLock);
    return FThreads.at(Index);
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TAsyncHttpResult> FResults;
  std::vector<std::thread::id> FThreads;
};

class AsyncHttpTest : public ::testing::Test {
 protected:
  void SetUp() override { Server.Start(); }
  void TearDown() override {
    ShutdownAsyncHttp();
    Server.Stop();
  }
  std::string ChatUrl() const { return Server.Url() + "v1/chat/completions"; }

  TFakeModelServer Server;
};

}  // namespace

using AsyncHttp = AsyncHttpTest;

TEST_F(AsyncHttp, AnswerArrivesOnAnotherThreadWithBodyAndStatus) {
  Server.Push(TFakeReply::Raw(200, R"({"ok":true})"));
  TCollector Results;
  PostAsync(ChatUrl(), R"({"q":"é"})", "application/json", {{"X-Trace", "abc"}}, 5000,
            Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  const TAsyncHttpResult Result = Results.At(0);
  EXPECT_TRUE(Result.Success);
  EXPECT_EQ(Result.StatusCode, 200);
  EXPECT_EQ(Result.Body, R"({"ok":true})");
  EXPECT_EQ(Result.Error, "");
  EXPECT_NE(Results.ThreadAt(0), std::this_thread::get_id());
  const auto Seen = Server.Requests();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Body, R"({"q":"é"})");
  EXPECT_EQ(Seen[0].ContentType, "application/json");
}

TEST_F(AsyncHttp, NonSuccessStatusIsAFailureThatKeepsTheBody) {
  for (int Status : {404, 500, 503, 302}) {
    SCOPED_TRACE(Status);
    Server.Push(TFakeReply::Raw(Status, "answer text " + std::to_string(Status)));
    TCollector Results;
    PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
    ASSERT_TRUE(Results.WaitFor(1));
    const TAsyncHttpResult Result = Results.At(0);
    EXPECT_FALSE(Result.Success);
    EXPECT_EQ(Result.StatusCode, Status);
    EXPECT_EQ(Result.Body, "answer text " + std::to_string(Status));
    EXPECT_EQ(Result.Error, "HTTP status " + std::to_string(Status));
  }
}

TEST_F(AsyncHttp, TransportFailuresGiveStatusZeroAndTheMessage) {
  struct TCase {
    const char* Name;
    TFakeReply Reply;
  };
  const TCase Cases[] = {{"truncated body", TFakeReply::Truncated("{\"a\":1}")},
                         {"dropped connection", TFakeReply::Dropped()}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The default too: a client may retry once on a kept-alive connection that drops.
    Server.SetDefault(Case.Reply);
    TCollector Results;
    PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
    ASSERT_TRUE(Results.WaitFor(1));
    const TAsyncHttpResult Result = Results.At(0);
    EXPECT_FALSE(Result.Success);
    EXPECT_EQ(Result.StatusCode, 0);
    EXPECT_EQ(Result.Body, "");
    EXPECT_NE(Result.Error, "");
  }
}

TEST_F(AsyncHttp, RefusedConnectionGivesStatusZero) {
  TCollector Results;
  PostJsonAsync("http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/", "{}", "", 5000,
                Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  const TAsyncHttpResult Result = Results.At(0);
  EXPECT_FALSE(Result.Success);
  EXPECT_EQ(Result.StatusCode, 0);
  EXPECT_EQ(Result.Body, "");
  EXPECT_NE(Result.Error.find("onnect"), std::string::npos) << Result.Error;
}

TEST_F(AsyncHttp, SilencePastTheTimeOutFailsAfterTheTimeOut) {
  Server.Push(TFakeReply::Silent());
  TCollector Results;
  const auto Started = std::chrono::steady_clock::now();
  PostJsonAsync(ChatUrl(), "{}", "", 300, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  const auto Took = std::chrono::steady_clock::now() - Started;
  EXPECT_GE(Took, 250ms);
  EXPECT_LT(Took, 3s);
  const TAsyncHttpResult Result = Results.At(0);
  EXPECT_FALSE(Result.Success);
  EXPECT_EQ(Result.StatusCode, 0);
  EXPECT_NE(Result.Error.find("timed out"), std::string::npos) << Result.Error;
}

TEST_F(AsyncHttp, BearerHeaderOnlyWithAToken) {
  TCollector Results;
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  PostJsonAsync(ChatUrl(), "{}", "s3cret", 5000, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(2));
  const auto Seen = Server.Requests();
  ASSERT_EQ(Seen.size(), 2u);
  EXPECT_FALSE(Seen[0].HasAuthorization);
  EXPECT_TRUE(Seen[1].HasAuthorization);
  EXPECT_EQ(Seen[1].Authorization, "Bearer s3cret");
}

TEST_F(AsyncHttp, HandlerThatRaisesIsLoggedAndLaterRequestsWork) {
  test::TTempDir Dir;
  SetLogEcho(false);
  OpenLogFile(Dir.File("service.log"));
  std::mutex Lock;
  std::condition_variable Done;
  bool Raised = false;
  PostJsonAsync(ChatUrl(), "{}", "", 5000, [&](const TAsyncHttpResult&) {
    {
      std::lock_guard Guard(Lock);
      Raised = true;
    }
    Done.notify_all();
    throw std::runtime_error("handler broke");
  });
  {
    std::unique_lock Guard(Lock);
    ASSERT_TRUE(Done.wait_for(Guard, 10s, [&] { return Raised; }));
  }
  TCollector Results;
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  EXPECT_TRUE(Results.At(0).Success);
  EXPECT_TRUE(test::WaitUntil([&] {
    return test::ReadTextFile(Dir.File("service.log"))
               .find("AsyncHttp handler raised: handler broke") != std::string::npos;
  }));
  CloseLogFile();
  SetLogEcho(true);
}

TEST_F(AsyncHttp, HandlersRunConcurrently) {
  // The first handler waits for the second; a single completion thread would stall.
  std::mutex Lock;
  std::condition_variable Changed;
  int Arrived = 0;
  bool BothSeen = false;
  auto Handler = [&](const TAsyncHttpResult&) {
    std::unique_lock Guard(Lock);
    ++Arrived;
    Changed.notify_all();
    if (Changed.wait_for(Guard, 5s, [&] { return Arrived == 2; })) BothSeen = true;
  };
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Handler);
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Handler);
  ShutdownAsyncHttp();
  EXPECT_TRUE(BothSeen);
}

TEST_F(AsyncHttp, ShutdownCallsTheHandlerOfARequestInFlightOnceBeforeReturning) {
  Server.SetDefault(TFakeReply::Silent());
  TCollector Results;
  PostJsonAsync(ChatUrl(), "{}", "", 60000, Results.Handler());
  PostJsonAsync(ChatUrl(), "{}", "", 60000, Results.Handler());
  ASSERT_TRUE(test::WaitUntil([&] { return Server.Current() == 2; }));
  const auto Started = std::chrono::steady_clock::now();
  ShutdownAsyncHttp();
  EXPECT_LT(std::chrono::steady_clock::now() - Started, 3s);
  ASSERT_EQ(Results.Count(), 2u);
  for (size_t Index = 0; Index < 2; ++Index) {
    EXPECT_FALSE(Results.At(Index).Success);
    EXPECT_EQ(Results.At(Index).StatusCode, 0);
    EXPECT_NE(Results.At(Index).Error, "");
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Results.Count(), 2u);
}

TEST_F(AsyncHttp, ShutdownWithoutRequestsDoesNothingAndPostingRestartsTheLayer) {
  ShutdownAsyncHttp();
  ShutdownAsyncHttp();
  TCollector Results;
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  ShutdownAsyncHttp();
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(2));
  EXPECT_TRUE(Results.At(1).Success);
}

TEST_F(AsyncHttp, HeaderWithALineBreakIsRefusedAndTheHandlerNeverRuns) {
  TCollector Results;
  EXPECT_THROW(PostAsyncBearer(ChatUrl(), "{}", "application/json", "key\r\nX-Evil: 1", 5000,
                               Results.Handler()),
               std::runtime_error);
  EXPECT_THROW(PostAsync(ChatUrl(), "{}", "application/json", {{"X-A", "1\n2"}}, 5000,
                         Results.Handler()),
               std::runtime_error);
  ShutdownAsyncHttp();
  EXPECT_EQ(Results.Count(), 0u);
  EXPECT_EQ(Server.RequestCount(), 0);
}

TEST_F(AsyncHttp, BodyIsDecodedByTheDeclaredCharset) {
  TFakeReply Reply = TFakeReply::Raw(200, "caf\xE9");
  Reply.ContentType = "text/plain; charset=ISO-8859-1";
  Server.Push(Reply);
  TCollector Results;
  PostJsonAsync(ChatUrl(), "{}", "", 5000, Results.Handler());
  ASSERT_TRUE(Results.WaitFor(1));
  EXPECT_EQ(Results.At(0).Body, "caf\xC3\xA9");
}

TEST_F(AsyncHttp, PlainHttpToAHostThatIsNotLoopbackIsNamed) {
  struct TCase {
    const char* Url;
    const char* Host;  // "": sent encrypted or kept on this machine
  };
  const TCase Cases[] = {
      {"http://192.168.1.20:8080/", "192.168.1.20"},
      {"HTTP://models.example/v1/", "models.example"},
      {"http://user:secret@10.0.0.5/", "10.0.0.5"},
      {"http://127.0.0.1@evil.example/", "evil.example"},
      {"http://[fe80::1]:8080/", "[fe80::1]"},
      {"http://128.0.0.1/", "128.0.0.1"},
      {"models.example:8080", "models.example"},
      {"https://models.example/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://127.45.6.7/", ""},
      {"http://LocalHost:8080", ""},
      {"http://[::1]:8080/", ""},
      {"localhost:8080", ""},
      {"", ""},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(PlainHttpRemoteHost(Case.Url), Case.Host) << Case.Url;
}

TEST_F(AsyncHttp, BlockingGetReadsStatusBodyAndErrorsWithoutTheLayer) {
  Server.PushHealthStatus(503);
  struct {
    std::string Url;
    bool Success;
    int Status;
    std::string Body;
    std::string Error;  // a part of it
  } Cases[] = {
      {Server.Url() + "health", false, 503, "Loading model", "HTTP status 503"},
      {Server.Url() + "health", true, 200, R"({"status":"ok"})", ""},
      {Server.Url() + "nothing-here", false, 404, "", "HTTP status 404"},
      {"http://127.0.0.1:" + std::to_string(test::FreeTcpPort()) + "/health", false, 0, "", "onnect"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Url);
    const TAsyncHttpResult Result = HttpGet(Case.Url, {{"Authorization", "Bearer k"}}, 10000);
    EXPECT_EQ(Result.Success, Case.Success);
    EXPECT_EQ(Result.StatusCode, Case.Status);
    EXPECT_NE(Result.Body.find(Case.Body), std::string::npos) << Result.Body;
    EXPECT_NE(Result.Error.find(Case.Error), std::string::npos) << Result.Error;
  }
  EXPECT_EQ(Server.HealthAuthorizations(), (std::vector<std::string>{"Bearer k", "Bearer k"}));
}

TEST_F(AsyncHttp, BlockingGetRefusesHeaderInjectionAndHonoursItsTimeOut) {
  EXPECT_THROW(HttpGet(Server.Url() + "health", {{"X-A", "1\r\nX-B: 2"}}, 2000), std::runtime_error);
  EXPECT_THROW(HttpGet(Server.Url() + "health\r\nX-B: 2", {}, 2000), std::runtime_error);
  EXPECT_EQ(Server.HealthChecks(), 0);
  test::TLoopbackListener Silent(true);
  const auto Start = std::chrono::steady_clock::now();
  const TAsyncHttpResult Result = HttpGet("http://127.0.0.1:" + std::to_string(Silent.Port) + "/health", {}, 300);
  const auto Elapsed = std::chrono::steady_clock::now() - Start;
  EXPECT_EQ(Result.StatusCode, 0);
  EXPECT_FALSE(Result.Error.empty());
  EXPECT_GE(Elapsed, 250ms);
  EXPECT_LT(Elapsed, 3s);
}

TEST_F(AsyncHttp, BlockingGetWithTwoTimeOutsBoundsConnectionAndAnswerApart) {
  test::TTrustTestRoot Trust;
  // The handshake takes 1200 ms through the relay, the answer AnswerMs more; each phase
  // has 2000 ms, with room to spare on a loaded machine.
  struct {
    int AnswerMs;
    int Status;
    std::string Error;
  } Cases[] = {{1200, 200, ""}, {4500, 0, "No response within 2000 ms of connecting"}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.AnswerMs);
    test::TFakeHttpsServer Slow([&](const test::TFakeHttpRequest&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(Case.AnswerMs));
      return test::TFakeHttpReply::Json(200, R"({"status":"ok"})");
    });
    test::TDelayingRelay Relay(Slow.Port(), 1200ms);
    const std::string Url = "https://127.0.0.1:" + std::to_string(Relay.Port()) + "/health";
    const TAsyncHttpResult Result = HttpGet(Url, {}, 2000, 2000);
    EXPECT_EQ(Result.StatusCode, Case.Status) << Result.Error;
    EXPECT_EQ(Result.Error, Case.Error);
  }
  // One total time-out for the same road ends before the answer.
  test::TFakeHttpsServer Slow([](const test::TFakeHttpRequest&) {
    std::this_thread::sleep_for(1200ms);
    return test::TFakeHttpReply::Json(200, "{}");
  });
  test::TDelayingRelay Relay(Slow.Port(), 1200ms);
  EXPECT_EQ(HttpGet("https://127.0.0.1:" + std::to_string(Relay.Port()) + "/health", {}, 2000)
                .StatusCode,
            0);
}

TEST_F(AsyncHttp, BlockingGetWithTwoTimeOutsStillBoundsTheConnection) {
  // Accepted by the system but never read nor answered; and never accepted at all.
  test::TLoopbackListener Mute(false);
  test::TLoopbackListener Full(true);
  struct {
    const char* Name;
    std::string Url;
    int ConnectMs, ResponseMs;
    bool AnswerTimeOut;  // else the connection's
  } Cases[] = {
      {"plain http, no answer", "http://127.0.0.1:" + std::to_string(Mute.Port) + "/health",
       5000, 300, true},
      {"https, no handshake", "https://127.0.0.1:" + std::to_string(Mute.Port) + "/health", 300,
       5000, false},
      {"no connection", "http://127.0.0.1:" + std::to_string(Full.Port) + "/health", 300, 5000,
       false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const auto Start = std::chrono::steady_clock::now();
    const TAsyncHttpResult Result = HttpGet(Case.Url, {}, Case.ConnectMs, Case.ResponseMs);
    const auto Elapsed = std::chrono::steady_clock::now() - Start;
    EXPECT_EQ(Result.StatusCode, 0);
    EXPECT_FALSE(Result.Error.empty());
    EXPECT_EQ(Result.Error == "No response within 300 ms of connecting", Case.AnswerTimeOut)
        << Result.Error;
    EXPECT_GE(Elapsed, 250ms);
    EXPECT_LT(Elapsed, 3s);
  }
}

TEST_F(AsyncHttp, HttpsTrustsTheSystemStoreAndTheCaFileSetting) {
  test::TFakeHttpsServer Trusted(
      [](const test::TFakeHttpRequest&) { return test::TFakeHttpReply::Json(200, "{}"); });
  test::TFakeHttpsServer Untrusted(
      [](const test::TFakeHttpRequest&) { return test::TFakeHttpReply::Json(200, "{}"); }, true);
  const auto Exchange = [](const std::string& Url) {
    TCollector Results;
    PostAsync(Url, "{}", "application/json", {}, 5000, Results.Handler());
    EXPECT_TRUE(Results.WaitFor(1));
    const TAsyncHttpResult Blocking = HttpGet(Url, {}, 5000);
    EXPECT_EQ(Results.At(0).StatusCode, Blocking.StatusCode);
    return Blocking.StatusCode;
  };
  EXPECT_EQ(Exchange(Trusted.BaseUrl() + "/x"), 0);
  {
    test::TTrustTestRoot Trust;
    EXPECT_EQ(Exchange(Trusted.BaseUrl() + "/x"), 200);
    EXPECT_EQ(Exchange(Untrusted.BaseUrl() + "/x"), 0);
    // The certificate names 127.0.0.1, not localhost.
    EXPECT_EQ(Exchange("https://localhost:" + std::to_string(Trusted.Port()) + "/x"), 0);
  }
  EXPECT_EQ(Trusted.Requests().size(), 2u);
  EXPECT_TRUE(Untrusted.Requests().empty());
}

}  // namespace orv

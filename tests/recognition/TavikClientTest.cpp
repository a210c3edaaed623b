/*
 * Exercises the chat client against a fake model server. The tests cover building the JSON
 * request, parsing replies, replacing bad UTF-8, and delivering each outcome to a handler. SetUp
 * points the backend at the fake, gives it the key the fake expects, and installs an inference
 * queue. Requests go through EnqueueLLMRequest, and TResponses records what the handler received
 * and on which thread. Failures found before queueing reach the handler at once on the caller's
 * thread; replies from the server arrive later on another thread.
 */
#include "recognition/TavikClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "TestSupport.h"
#include "core/AsyncHttp.h"
#include "fakes/FakeModelServer.h"
#include "recognition/InferenceQueue.h"
#include "recognition/TavikBackend.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using TJson = nlohmann::ordered_json;
using test::TFakeModelServer;
using test::TFakeReply;

// Records each handler call under one lock and wakes waiters. Wait gives up after 15 seconds by
// throwing, so a lost response fails the test instead of hanging it.
class TResponses {
 public:
  TTavikHandler Handler() {
    return [this](const TTavikResponse& Response) {
      std::lock_guard Guard(FLock);
      FItems.push_back(Response);
      FThreads.push_back(std::this_thread::get_id());
      FChanged.notify_all();
    };
  }
  TTavikResponse Wait() {
    std::unique_lock Guard(FLock);
    if (!FChanged.wait_for(Guard, 15s, [&] { return !FItems.empty(); }))
      throw std::runtime_error("no response");
    // Only the first response is returned; each handler here expects exactly one.
    return FItems.front();
  }
  std::thread::id Thread() {
    std::lock_guard Guard(FLock);
    // at throws when no call has arrived yet, so callers wait or check Count first.
    return FThreads.at(0);
  }
  size_t Count() {
    std::lock_guard Guard(FLock);
    return FItems.size();
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TTavikResponse> FItems;
  std::vector<std::thread::id> FThreads;
};

// Turns a thrown parse failure into its message, or "(no error)" when parsing succeeds, so cases
// can compare plain text.
std::string ParseError(const std::string& Body) {
  try {
    ParseChatResponse(Body);
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return "(no error)";
}

// A chat completion whose first choice's content is the JSON value Content.
std::string ContentBody(const std::string& Content) {
  // Content is spliced in raw, so it must already be JSON text: a quoted string or any other
  // value.
  return R"({"choices":[{"message":{"content":)" + Content + "}}]}";
}

class TavikClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Start();
    SetBackendUrl(Server.Url());
    SetBackendKey("model-key");
    Queue = std::make_shared<TInferenceQueue>(10, 1, nullptr);
    SetInferenceQueue(Queue);
  }
  void TearDown() override {
    // Client connections close before the fake stops, so it need not wait them out.
    SetInferenceQueue(nullptr);
    Queue.reset();
    ShutdownAsyncHttp();
    Server.Stop();
    SetBackendUrl("");
    SetBackendKey("");
    // Settings go back to their defaults, so a changed max_tokens or time limit does not reach
    // later tests.
    SetTavikClientSettings(TTavikClientSettings{});
  }
  TFakeModelServer Server{"model-key"};
  std::shared_ptr<TInferenceQueue> Queue;
};

}  // namespace

using TavikClient = TavikClientTest;

TEST_F(TavikClient, PromptWithAccentsAndLineBreaksIsSentAsAscii) {
  // The first field is sent as max_tokens; the second is the time limit that
  // TimeOutFromTheSettings shortens.
  SetTavikClientSettings({4096, 1000});
  const std::string Prompt = "Lisez l'ordonnance\r\n\tcafé – naïve \"x\" \x01";
  const std::string Body = BuildChatRequest(Prompt, {"data:image/jpeg;base64,AAA", "data:image/png;base64,BBB"});
  SetTavikClientSettings(TTavikClientSettings{});
  for (unsigned char C : Body) EXPECT_LT(C, 0x80);
  EXPECT_NE(Body.find(R"(caf\u00e9 \u2013 na\u00efve \"x\" \u0001)"), std::string::npos) << Body;
  EXPECT_NE(Body.find(R"(\r\n\t)"), std::string::npos);
  EXPECT_EQ(Body,
            R"({"max_tokens":4096,"messages":[{"role":"user","content":[)"
            R"({"type":"text","text":"Lisez l'ordonnance\r\n\tcaf\u00e9 \u2013 na\u00efve \"x\" \u0001"},)"
            R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,AAA"}},)"
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,BBB"}}]}]})");
  // Parsing the body back gives the exact prompt, so the escaping loses nothing.
  EXPECT_EQ(TJson::parse(Body)["messages"][0]["content"][0]["text"], Prompt);
}

TEST_F(TavikClient, TextOnlyRequestHasOneContentPart) {
  const TJson Body = TJson::parse(BuildChatRequest("structure this", {}));
  // 32768 is the max_tokens sent when no settings were given.
  EXPECT_EQ(Body["max_tokens"], 32768);
  ASSERT_EQ(Body["messages"].size(), 1u);
  EXPECT_EQ(Body["messages"][0]["content"].size(), 1u);
  EXPECT_EQ(Body["messages"][0]["content"][0]["text"], "structure this");
}

// An error object with a message wins over choices; one without a message gives Unknown error. An
// error that is only a string is ignored, so the missing choices are reported instead. Content
// nested 61 levels deep rejects the whole body, while 60 levels still parse, as the next test
// shows.
TEST_F(TavikClient, EachParseFailureHasItsText) {
  struct TCase {
    std::string Body;
    std::string Error;
  };
  const TCase Cases[] = {
      {"not json", "Invalid JSON response: expected object"},
      {"[1,2]", "Invalid JSON response: expected object"},
      {"", "Invalid JSON response: expected object"},
      {R"({"error":{"message":"model overloaded"}})", "API error: model overloaded"},
      {R"({"error":{"code":500},"choices":[{"message":{"content":"x"}}]})", "API error: Unknown error"},
      {R"({"error":"just text"})", "Invalid response: missing choices"},
      {R"({"choices":{"0":1}})", "Invalid response: missing choices"},
      {R"({"choices":[]})", "Invalid response: empty choices array"},
      {R"({"choices":[{}]})", "Invalid response: missing message in choice"},
      {R"({"choices":[{"message":"text"}]})", "Invalid response: missing message in choice"},
      // A content that is not a string, nested too deep: the whole answer is refused.
      {ContentBody(std::string(100000, '[') + std::string(100000, ']')),
       "Invalid JSON response: expected object"},
      {ContentBody(std::string(61, '[') + std::string(61, ']')),
       "Invalid JSON response: expected object"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    EXPECT_EQ(ParseError(Case.Body), Case.Error);
  }
  // A first choice that is not an object gives the JSON library's type error.
  EXPECT_NE(ParseError(R"({"choices":[5]})").find("type_error"), std::string::npos);
}

TEST_F(TavikClient, ContentOfTheFirstChoice) {
  EXPECT_EQ(ParseChatResponse(test::FakeCompletionBody("{\"a\":1}")), "{\"a\":1}");
  // Null or absent content yields an empty string, not an error.
  EXPECT_EQ(ParseChatResponse(R"({"choices":[{"message":{"content":null}}]})"), "");
  EXPECT_EQ(ParseChatResponse(R"({"choices":[{"message":{"role":"assistant"}}]})"), "");
  EXPECT_EQ(ParseChatResponse(R"({"error":"ignored","choices":[{"message":{"content":"ok"}}]})"), "ok");
  // Content that is not a string is its JSON text, up to the deepest nesting taken.
  const std::string Deepest = std::string(60, '[') + std::string(60, ']');
  EXPECT_EQ(ParseChatResponse(ContentBody(Deepest)), Deepest);
  // Bytes that are not UTF-8 are replaced, not raised.
  EXPECT_EQ(ParseChatResponse("{\"choices\":[{\"message\":{\"content\":\"caf\xE9\"}}]}"),
            "caf\xEF\xBF\xBD");
}

// Valid multi-byte sequences pass untouched. Each byte of a bad sequence gets its own replacement,
// so the two-byte overlong form gives two and the three-byte surrogate gives three.
TEST_F(TavikClient, InvalidUtf8IsReplacedSequenceBySequence) {
  EXPECT_EQ(ReplaceInvalidUtf8("plain"), "plain");
  EXPECT_EQ(ReplaceInvalidUtf8("\xC3\xA9\xE2\x80\x93\xF0\x9F\x98\x80"), "\xC3\xA9\xE2\x80\x93\xF0\x9F\x98\x80");
  EXPECT_EQ(ReplaceInvalidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(ReplaceInvalidUtf8("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong
  EXPECT_EQ(ReplaceInvalidUtf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(ReplaceInvalidUtf8("end\xE2\x80"), "end\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short
}

TEST_F(TavikClient, AnswerReachesTheHandlerWithTheModelsText) {
  test::TTempDir Dir;
  test::WriteTextFile(Dir.File("page1.png"), "PNGDATA");
  // The fake waits 50 ms before answering; ElapsedMs is checked against 40 to allow for coarse
  // timers.
  Server.Push(TFakeReply::Completion("{\"drugs\":[]}", 50));
  TResponses Responses;
  EnqueueLLMRequest("read it", {Dir.File("page1.png")}, Responses.Handler(), "DOC-1");
  const TTavikResponse Response = Responses.Wait();
  EXPECT_TRUE(Response.Success);
  EXPECT_EQ(Response.Content, "{\"drugs\":[]}");
  EXPECT_EQ(Response.ErrorMessage, "");
  EXPECT_GE(Response.ElapsedMs, 40);
  // The handler ran on a thread other than the test's.
  EXPECT_NE(Responses.Thread(), std::this_thread::get_id());
  const auto Seen = Server.Requests();
  ASSERT_EQ(Seen.size(), 1u);
  EXPECT_EQ(Seen[0].Authorization, "Bearer model-key");
  EXPECT_EQ(Seen[0].ContentType, "application/json");
  const TJson Body = TJson::parse(Seen[0].Body);
  // The image is sent as a data URL: here the .png file gives image/png, and the file's bytes
  // follow in base64.
  EXPECT_EQ(Body["messages"][0]["content"][1]["image_url"]["url"],
            "data:image/png;base64,UE5HREFUQQ==");
}

TEST_F(TavikClient, EndpointWithOrWithoutSlashReachesTheSameRoute) {
  // Url() ends in a slash, so the second pass drops it; both forms must reach the same route,
  // giving two requests in all.
  for (const std::string& Url : {Server.Url(), Server.Url().substr(0, Server.Url().size() - 1)}) {
    SCOPED_TRACE(Url);
    SetBackendUrl(Url);
    TResponses Responses;
    EnqueueLLMRequest("p", {}, Responses.Handler(), "");
    EXPECT_TRUE(Responses.Wait().Success);
  }
  EXPECT_EQ(Server.RequestCount(), 2);
}

TEST_F(TavikClient, EmptyKeySendsNoAuthorization) {
  // A second fake, built with no key, lets the request through and records whether an
  // Authorization header came.
  TFakeModelServer Open;
  Open.Start();
  SetBackendUrl(Open.Url());
  SetBackendKey("");
  TResponses Responses;
  EnqueueLLMRequest("p", {}, Responses.Handler(), "");
  EXPECT_TRUE(Responses.Wait().Success);
  ASSERT_EQ(Open.RequestCount(), 1);
  EXPECT_FALSE(Open.Requests()[0].HasAuthorization);
  // The client is shut down while Open still exists, so its connections close before Open is
  // destroyed at the end of the test.
  ShutdownAsyncHttp();
}

TEST_F(TavikClient, FailuresReachTheHandlerAsMessages) {
  struct TCase {
    const char* Name;
    TFakeReply Reply;
    std::string Error;
  };
  // A non-2xx status fails even with a good body. A 2xx body still goes through ParseChatResponse,
  // and its message is passed on as is.
  const TCase Cases[] = {
      {"status 500 with a valid completion", TFakeReply::Raw(500, test::FakeCompletionBody("{}")),
       "HTTP status 500"},
      {"2xx with an error object", TFakeReply::Raw(200, R"({"error":{"message":"bad image"}})"),
       "API error: bad image"},
      {"2xx that is not JSON", TFakeReply::Raw(200, "<html>"), "Invalid JSON response: expected object"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Server.Push(Case.Reply);
    TResponses Responses;
    EnqueueLLMRequest("p", {}, Responses.Handler(), "");
    const TTavikResponse Response = Responses.Wait();
    EXPECT_FALSE(Response.Success);
    EXPECT_EQ(Response.Content, "");
    EXPECT_EQ(Response.ErrorMessage, Case.Error);
  }
}

TEST_F(TavikClient, WrongKeyIsAnHttpFailure) {
  SetBackendKey("other");
  TResponses Responses;
  EnqueueLLMRequest("p", {}, Responses.Handler(), "");
  EXPECT_EQ(Responses.Wait().ErrorMessage, "HTTP status 401");
}

// Each failure before queueing calls the handler before EnqueueLLMRequest returns, on the calling
// thread, with ElapsedMs 0. No request reaches the server.
TEST_F(TavikClient, FailuresBeforeQueueingCallTheHandlerAtOnceOnTheCaller) {
  TResponses Missing;
  EnqueueLLMRequest("p", {"/nonexistent/page.jpg"}, Missing.Handler(), "");
  ASSERT_EQ(Missing.Count(), 1u);
  EXPECT_EQ(Missing.Thread(), std::this_thread::get_id());
  const TTavikResponse Response = Missing.Wait();
  EXPECT_FALSE(Response.Success);
  EXPECT_EQ(Response.ErrorMessage, "Image file not found: /nonexistent/page.jpg");
  EXPECT_EQ(Response.ElapsedMs, 0);

  // A queue built with 0 as its first argument is full from the start.
  SetInferenceQueue(std::make_shared<TInferenceQueue>(0, 1, nullptr));
  TResponses Full;
  EnqueueLLMRequest("p", {}, Full.Handler(), "");
  ASSERT_EQ(Full.Count(), 1u);
  EXPECT_EQ(Full.Wait().ErrorMessage, "Inference queue is full (0 items)");

  // With no queue installed the request is refused, again synchronously.
  SetInferenceQueue(nullptr);
  TResponses NoQueue;
  EnqueueLLMRequest("p", {}, NoQueue.Handler(), "");
  ASSERT_EQ(NoQueue.Count(), 1u);
  EXPECT_EQ(NoQueue.Wait().ErrorMessage, "Inference queue is not running");
  EXPECT_EQ(Server.RequestCount(), 0);
}

TEST_F(TavikClient, TimeOutFromTheSettings) {
  // A second field of 300 with a reply that never comes makes the request time out. Only the words
  // "timed out" are checked.
  SetTavikClientSettings({32768, 300});
  Server.Push(TFakeReply::Silent());
  TResponses Responses;
  EnqueueLLMRequest("p", {}, Responses.Handler(), "");
  const TTavikResponse Response = Responses.Wait();
  EXPECT_FALSE(Response.Success);
  EXPECT_NE(Response.ErrorMessage.find("timed out"), std::string::npos) << Response.ErrorMessage;
}

}  // namespace orv

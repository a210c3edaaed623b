/*
 * Tests the HTTP client that sends requests and reads JSON replies, mostly against a fake HTTPS
 * server that records each request it gets, so a test can check both the result and what went over
 * the wire. It covers query and path encoding, how status and body become a value, an empty reply
 * or an exception, and TLS refusals. It also covers abort events, read time-outs, deadlines and
 * the reply size limit. Every test runs with the fixture's trusted test root in place.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <thread>

#include "core/IniUtils.h"
#include "fakes/FakeHttpsServer.h"
#include "intake/HttpJson.h"
#include "platform/Event.h"

namespace orv {
namespace {

using test::TFakeHttpReply;
using test::TFakeHttpRequest;
using test::TFakeHttpsServer;

// Holding FTrust for the whole test lets the fake server's certificate verify;
// TheTestRootIsTrustedOnlyThroughTheCaFileSetting shows that requests fail once the CA file
// setting is cleared.
class HttpJsonTest : public ::testing::Test {
 protected:
  test::TTrustTestRoot FTrust;
};
using HttpJson = HttpJsonTest;

// Reserved characters in names and values become %XX, a space becomes '+', a pair with an empty
// name is dropped, and an empty value still gives "name=".
TEST_F(HttpJson, EncodeQueryParamsTable) {
  struct TCase {
    THttpFields Params;
    const char* Expected;
  };
  // Non-ASCII input is encoded byte by byte, so a two-byte sequence comes out as two %XX groups.
  const TCase Cases[] = {
      {{}, ""},
      {{{"dateFrom", "2026-03-01T08:09:10Z"}}, "dateFrom=2026-03-01T08%3A09%3A10Z"},
      {{{"uri", "a/b c"}}, "uri=a%2Fb+c"},
      {{{"keep", "Az09-._!$'()*@"}}, "keep=Az09-._!$'()*@"},
      {{{"a", "1"}, {"", "skipped"}, {"b", "2"}}, "a=1&b=2"},
      {{{"x&y", "p=q"}}, "x%26y=p%3Dq"},
      {{{"name", "\xC3\xA9"}}, "name=%C3%A9"},
      {{{"empty", ""}}, "empty="},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(EncodeQueryParams(Case.Params), Case.Expected);
}

// Unlike query encoding, a space here becomes %20 and '%' itself becomes %25, so "%41" is never
// read as already encoded. A segment made only of dots is fully encoded so it cannot act as a "."
// or ".." step, while dots mixed with other characters stay.
TEST_F(HttpJson, EncodePathSegmentKeepsOnlyUnreservedCharactersAndNeverClimbs) {
  struct TCase {
    const char* Text;
    const char* Expected;
  } const Cases[] = {
      {"Az09-._~", "Az09-._~"},
      {"a/b c", "a%2Fb%20c"},
      {"x?y#z%41", "x%3Fy%23z%2541"},
      {"\xC3\xA9", "%C3%A9"},
      {"a.b..", "a.b.."},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"", ""},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(EncodePathSegment(Case.Text), Case.Expected);
}

// The first call has no parameters, so its target has no '?'. The second call drops the pair with
// an empty name and turns the space into '+'. A GET is still expected to carry Content-Type
// application/json.
TEST_F(HttpJson, GetSendsTheQueryOnlyWhenThereIsOne) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  int Status = 0;
  HttpGetJson(Server.BaseUrl() + "/list", {}, {}, Status);
  HttpGetJson(Server.BaseUrl() + "/list", {{"X-Extra", "yes"}},
              {{"perPage", "100"}, {"", "ignored"}, {"at", "a b"}}, Status);
  // Requests() lists what the server received, in order, so index 0 is the call without
  // parameters.
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0].Target, "/list");
  EXPECT_EQ(Requests[0].Method, "GET");
  EXPECT_EQ(Requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(Requests[1].Target, "/list?perPage=100&at=a+b");
  EXPECT_EQ(Requests[1].Header("X-Extra"), "yes");
}

// Per the table, a JSON object gives a value, and 204 or a body that is not JSON gives an empty
// reply without an exception. JSON of another type throws EHttpNotObject, and each 3xx, 4xx or 5xx
// case throws EHttpError with the code and "HTTP error N".
TEST_F(HttpJson, RepliesByStatusAndBody) {
  struct TCase {
    int Status;
    const char* Body;
    const char* Outcome;  // "object", "none", "http", "not-object"
  };
  const TCase Cases[] = {
      {200, "{\"a\":1}", "object"},
      {204, "", "none"},
      {200, "<html>", "none"},
      {200, "[1,2]", "not-object"},
      {200, "\"text\"", "not-object"},
      {401, "{}", "http"},
      {500, "oops", "http"},
      {302, "", "http"},
      {404, "", "http"},
  };
  for (const TCase& Case : Cases) {
    // A fresh server for each case keeps Requests() to this case's single request.
    TFakeHttpsServer Server([&](const TFakeHttpRequest&) {
      TFakeHttpReply Reply = TFakeHttpReply::Json(Case.Status, Case.Body);
      // With a Location header the 302 could be followed, so the count of one request below shows
      // it was not.
      if (Case.Status == 302) Reply.Headers.emplace_back("Location", "/elsewhere");
      return Reply;
    });
    // Starting at -1 lets the check on Status show that HttpGetJson wrote the real code.
    int Status = -1;
    const std::string Outcome = Case.Outcome;
    // Several cases share status 200, so the trace names the status of a failing case, and the
    // line tells which case it was.
    SCOPED_TRACE(Case.Status);
    if (Outcome == "http") {
      try {
        HttpGetJson(Server.BaseUrl() + "/x", {}, {}, Status);
        ADD_FAILURE() << "no EHttpError";
      } catch (const EHttpError& Error) {
        EXPECT_EQ(Error.HttpCode(), Case.Status);
        EXPECT_EQ(std::string(Error.what()), "HTTP error " + std::to_string(Case.Status));
      }
      // A redirection is reported, never followed.
      EXPECT_EQ(Server.Requests().size(), 1u);
    } else if (Outcome == "not-object") {
      EXPECT_THROW(HttpGetJson(Server.BaseUrl() + "/x", {}, {}, Status), EHttpNotObject);
    } else {
      const THttpJsonReply Reply = HttpGetJson(Server.BaseUrl() + "/x", {}, {}, Status);
      EXPECT_EQ(Status, Case.Status);
      EXPECT_EQ(Reply.has_value(), Outcome == "object");
      if (Reply) {
        EXPECT_EQ((*Reply)["a"], 1);
      }
    }
  }
}

// The credentials go out as Basic on the first and only request, without waiting for a challenge.
// The space in the id and the colon in the secret are kept, joined as "id:secret".
TEST_F(HttpJson, PostWithAuthSendsBasicCredentialsOnTheFirstRequest) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) {
    return TFakeHttpReply::Json(200, "{\"access_token\":\"t\"}");
  });
  int Status = 0;
  const THttpJsonReply Reply = HttpPostWithAuth(
      Server.BaseUrl() + "/tokens", "application/x-www-form-urlencoded;charset=UTF-8", "client id",
      "s3cr:et", {{"user-id", "u1"}}, "grant_type=client_credentials", Status);
  ASSERT_TRUE(Reply);
  EXPECT_EQ((*Reply)["access_token"], "t");
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Method, "POST");
  EXPECT_EQ(Requests[0].BasicCredentials(), "client id:s3cr:et");
  EXPECT_EQ(Requests[0].Header("Content-Type"), "application/x-www-form-urlencoded;charset=UTF-8");
  EXPECT_EQ(Requests[0].Header("user-id"), "u1");
  EXPECT_EQ(Requests[0].Body, "grant_type=client_credentials");
  // With no Expect header, the body is sent with the headers instead of waiting for an interim
  // reply.
  EXPECT_FALSE(Requests[0].HasHeader("Expect"));
}

// ordered_json keeps insertion order, so "zeta" must come before "alpha", and the text must be
// compact, with no spaces. With no credentials, no Authorization header may appear.
TEST_F(HttpJson, PostJsonSendsCompactTextInMemberOrder) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  nlohmann::ordered_json Body;
  Body["zeta"] = "1";
  Body["alpha"] = nlohmann::ordered_json::array({1, 2});
  int Status = 0;
  HttpPostJson(Server.BaseUrl() + "/svc", {}, Body, Status);
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Body, "{\"zeta\":\"1\",\"alpha\":[1,2]}");
  EXPECT_EQ(Requests[0].Header("Content-Type"), "application/json");
  EXPECT_FALSE(Requests[0].HasHeader("Authorization"));
}

// HttpRequest is the lower-level call: it takes any method and body and returns the raw reply. The
// binary body holds a NUL, so both strings are built with an explicit length of 6 or they would
// end at that byte.
TEST_F(HttpJson, PutAndBinaryReplyThroughTheRequestPrimitive) {
  TFakeHttpsServer Server([](const TFakeHttpRequest& Request) {
    if (Request.Method == "PUT") return TFakeHttpReply::Json(200, "{}");
    return TFakeHttpReply::Text(200, std::string("%PDF\0\xFF", 6), "application/pdf");
  });
  THttpRequest Put;
  Put.Method = "PUT";
  Put.Url = Server.BaseUrl() + "/msg/1";
  Put.ContentType = "application/json";
  Put.Body = "{\"readStatus\":\"Read\"}";
  EXPECT_EQ(HttpRequest(Put).StatusCode, 200);
  THttpRequest Get;
  Get.Url = Server.BaseUrl() + "/content";
  EXPECT_EQ(HttpRequest(Get).Body, std::string("%PDF\0\xFF", 6));
  const auto Requests = Server.Requests();
  ASSERT_EQ(Requests.size(), 2u);
  EXPECT_EQ(Requests[0].Method, "PUT");
  EXPECT_EQ(Requests[0].Body, "{\"readStatus\":\"Read\"}");
}

// The true argument makes a server whose certificate comes from the other root. Both https servers
// count one connection but no request, so refusal happens in the handshake.
TEST_F(HttpJson, RefusesWhatCannotBeVerified) {
  TFakeHttpsServer Trusted([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  TFakeHttpsServer Untrusted(
      [](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); }, true);
  int Status = 0;
  // The other root's certificate.
  EXPECT_THROW(HttpGetJson(Untrusted.BaseUrl() + "/", {}, {}, Status), std::runtime_error);
  // A host name the certificate does not name.
  EXPECT_THROW(
      HttpGetJson("https://localhost:" + std::to_string(Trusted.Port()) + "/", {}, {}, Status),
      std::runtime_error);
  // Plain http to another machine is refused before any connection.
  EXPECT_THROW(HttpGetJson("http://192.0.2.1:9/", {}, {}, Status), std::runtime_error);
  // A URL with no scheme is refused as well.
  EXPECT_THROW(HttpGetJson("192.0.2.1:9/", {}, {}, Status), std::runtime_error);
  // Both were reached and refused in the handshake; nothing was sent.
  EXPECT_EQ(Untrusted.Connections(), 1);
  EXPECT_EQ(Trusted.Connections(), 1);
  EXPECT_TRUE(Untrusted.Requests().empty());
  EXPECT_TRUE(Trusted.Requests().empty());
}

// The fake server only speaks HTTPS, so a plain httplib server bound to the loopback address
// stands in for a local plain-http service.
TEST_F(HttpJson, PlainHttpReachesThisMachineOnly) {
  httplib::Server Plain;
  Plain.Get("/manifest", [](const httplib::Request&, httplib::Response& Reply) {
    Reply.set_content(R"({"ok":true})", "application/json");
  });
  // bind_to_any_port returns the port it picked; a value of 0 or less means the bind failed.
  const int Port = Plain.bind_to_any_port("127.0.0.1");
  ASSERT_GT(Port, 0);
  std::thread Listener([&] { Plain.listen_after_bind(); });
  while (!Plain.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int Status = 0;
  const auto Reply = HttpGetJson("http://127.0.0.1:" + std::to_string(Port) + "/manifest", {}, {}, Status);
  // The server is stopped and the thread joined before any ASSERT can return early, since
  // destroying a joinable std::thread ends the program.
  Plain.stop();
  Listener.join();
  ASSERT_TRUE(Reply.has_value());
  EXPECT_EQ(Status, 200);
  EXPECT_EQ((*Reply)["ok"], true);
}

// Clearing the CA file setting makes the fake server's certificate fail; a new TTrustTestRoot
// makes the same request succeed again.
TEST_F(HttpJson, TheTestRootIsTrustedOnlyThroughTheCaFileSetting) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  SetTlsCaFile("");
  int Status = 0;
  EXPECT_THROW(HttpGetJson(Server.BaseUrl() + "/", {}, {}, Status), std::runtime_error);
  test::TTrustTestRoot Trust;
  EXPECT_NO_THROW(HttpGetJson(Server.BaseUrl() + "/", {}, {}, Status));
}

// A line break in a header value could add a header of its own, so the call must throw before
// anything reaches the server.
TEST_F(HttpJson, HeadersWithLineBreaksAreRefused) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  int Status = 0;
  EXPECT_THROW(HttpGetJson(Server.BaseUrl() + "/", {{"X-A", "v\r\nX-Injected: 1"}}, {}, Status),
               std::runtime_error);
  EXPECT_TRUE(Server.Requests().empty());
}

// The reply is 64 MiB plus one byte (67108865), one past the limit, and the error text must say
// so.
TEST_F(HttpJson, ReplyAbove64MiBIsRefused) {
  TFakeHttpsServer Server(
      [](const TFakeHttpRequest&) { return TFakeHttpReply::Stream(64u * 1024u * 1024u + 1); });
  int Status = 0;
  try {
    HttpGetJson(Server.BaseUrl() + "/big", {}, {}, Status);
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& Error) {
    EXPECT_NE(std::string(Error.what()).find("Reply larger than"), std::string::npos)
        << Error.what();
  }
}

// The setter waits until the server has recorded the request, so the abort lands during the
// transfer and not before sending. Only Stop is set, and the call must still end with EHttpAborted
// within a second.
TEST_F(HttpJson, SetAbortEventEndsASlowReplyAtOnce) {
  TFakeHttpsServer Server(
      [](const TFakeHttpRequest&) { return TFakeHttpReply::PartialThenSilent("{\"partial\":"); });
  TEvent Shutdown(true);
  TEvent Stop(true);
  std::chrono::steady_clock::time_point SetAt;
  std::thread Setter([&] {
    while (Server.Requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    SetAt = std::chrono::steady_clock::now();
    Stop.Set();
  });
  int Status = 0;
  EXPECT_THROW(HttpGetJson(Server.BaseUrl() + "/slow", {}, {}, Status, {&Shutdown, &Stop}),
               EHttpAborted);
  const auto ReturnedAt = std::chrono::steady_clock::now();
  Setter.join();
  // SetAt is written by the setter thread and read only after join, which orders the two.
  EXPECT_LT(ReturnedAt - SetAt, std::chrono::seconds(1));
}

// Here the event is expected to be set from the start: the call throws EHttpAborted and the server
// records nothing.
TEST_F(HttpJson, AnAbortEventAlreadySetSendsNothing) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  TEvent Shutdown(true, true);
  int Status = 0;
  EXPECT_THROW(HttpGetJson(Server.BaseUrl() + "/", {}, {}, Status, {&Shutdown}), EHttpAborted);
  EXPECT_TRUE(Server.Requests().empty());
}

// A silent server must be given up on after ReadTimeoutMs. The 900 ms floor shows the call waited
// rather than failing at once, and the 5 s ceiling allows for slow machines.
TEST_F(HttpJson, NoDataForTheReadTimeOutEndsTheTransfer) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Silent(); });
  THttpRequest Request;
  Request.Url = Server.BaseUrl() + "/silent";
  Request.ReadTimeoutMs = 1000;
  const auto Started = std::chrono::steady_clock::now();
  EXPECT_THROW(HttpRequest(Request), std::runtime_error);
  const auto Took = std::chrono::steady_clock::now() - Started;
  EXPECT_GE(Took, std::chrono::milliseconds(900));
  EXPECT_LT(Took, std::chrono::seconds(5));
}

// Deadline is an absolute steady_clock point, one second after the start here, and it ends the
// transfer whatever the read time-out.
TEST_F(HttpJson, DeadlineEndsATransferThatKeepsTheConnectionAlive) {
  // A reply under way never trips the read time-out of 30 s; the deadline ends it.
  TFakeHttpsServer Server(
      [](const TFakeHttpRequest&) { return TFakeHttpReply::PartialThenSilent("{\"partial\":"); });
  THttpRequest Request;
  Request.Url = Server.BaseUrl() + "/slow";
  const auto Started = std::chrono::steady_clock::now();
  Request.Deadline = Started + std::chrono::milliseconds(1000);
  int Status = 0;
  EXPECT_THROW(HttpJsonRequest(Request, Status), std::runtime_error);
  const auto Took = std::chrono::steady_clock::now() - Started;
  EXPECT_GE(Took, std::chrono::milliseconds(900));
  EXPECT_LT(Took, std::chrono::seconds(5));
}

// A deadline already past throws before sending. The same request with a deadline ten seconds
// ahead then returns the empty object and status 200.
TEST_F(HttpJson, ADeadlineAlreadyPassedSendsNothing) {
  TFakeHttpsServer Server([](const TFakeHttpRequest&) { return TFakeHttpReply::Json(200, "{}"); });
  THttpRequest Request;
  Request.Url = Server.BaseUrl() + "/";
  Request.Deadline = std::chrono::steady_clock::now() - std::chrono::milliseconds(1);
  EXPECT_THROW(HttpRequest(Request), std::runtime_error);
  EXPECT_TRUE(Server.Requests().empty());
  // A deadline ahead changes nothing for a prompt reply.
  Request.Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int Status = 0;
  EXPECT_EQ(HttpJsonRequest(Request, Status), nlohmann::ordered_json::object());
  EXPECT_EQ(Status, 200);
}

}  // namespace
}  // namespace orv

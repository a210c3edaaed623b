// The fake eFax service's tokens, asked for over HTTPS as the eFax source asks: each stays
// good until its stated end, whatever was given after it.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/JsonText.h"
#include "fakes/FakeEFaxServer.h"
#include "intake/HttpJson.h"

namespace orv {
namespace {

using test::TFakeEFaxServer;

std::string FetchToken(const TFakeEFaxServer& Server) {
  int Status = 0;
  const THttpJsonReply Reply =
      HttpPostWithAuth(Server.BaseUrl() + "/tokens",
                       "application/x-www-form-urlencoded;charset=UTF-8", TFakeEFaxServer::kAppId,
                       TFakeEFaxServer::kApiKey, {}, "grant_type=client_credentials", Status);
  EXPECT_EQ(Status, 200);
  return Reply ? JsonMemberText(*Reply, "access_token") : std::string();
}

// The status of a listing with Token.
int ListWith(const TFakeEFaxServer& Server, const std::string& Token) {
  int Status = 0;
  try {
    HttpGetJson(Server.BaseUrl() + "/faxes/received",
                {{"Authorization", "Bearer " + Token},
                 {"user-id", TFakeEFaxServer::kUserId},
                 {"Accept", "application/json"}},
                {{"image_downloaded", "false"}}, Status);
  } catch (const EHttpError& Error) {
    Status = Error.HttpCode();
  }
  return Status;
}

TEST(FakeEFaxServer, EveryTokenGivenIsGoodUntilItsStatedEnd) {
  test::TTrustTestRoot Trust;
  struct TCase {
    const char* Name;
    double Life;  // below 0: no "expires_in"
  };
  for (const TCase& Case : {TCase{"an hour", 3600}, TCase{"no stated end", -1}}) {
    SCOPED_TRACE(Case.Name);
    TFakeEFaxServer Server;
    Server.SetTokenLife(Case.Life);
    const std::string First = FetchToken(Server);
    const std::string Second = FetchToken(Server);
    EXPECT_NE(First, Second);
    EXPECT_EQ(ListWith(Server, First), 200);
    EXPECT_EQ(ListWith(Server, Second), 200);
    EXPECT_TRUE(Server.Refusals().empty()) << Server.Refusals().front();
  }

  // A token past its end is refused, one given later still taken.
  TFakeEFaxServer Server;
  Server.SetTokenLife(0.5);
  const std::string Ended = FetchToken(Server);
  const auto Given = std::chrono::steady_clock::now();
  Server.SetTokenLife(3600);
  const std::string Later = FetchToken(Server);
  std::this_thread::sleep_until(Given + std::chrono::seconds(1));
  EXPECT_EQ(ListWith(Server, Ended), 401);
  EXPECT_EQ(ListWith(Server, "never-given"), 401);
  EXPECT_EQ(ListWith(Server, Later), 200);
  EXPECT_EQ(Server.Refusals(),
            (std::vector<std::string>{"list: bearer token", "list: bearer token"}));
}

}  // namespace
}  // namespace orv

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "api/AdminFax.h"
#include "core/CryptoUtils.h"
#include "core/IniUtils.h"
#include "fakes/FakeEFaxServer.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeRingCentralServer.h"
#include "fakes/FakeSRFaxServer.h"
#include "intake/EFaxSource.h"
#include "intake/FaxSourceManager.h"
#include "intake/RingCentralSource.h"
#include "intake/SRFaxSource.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"

namespace orv {
namespace {

using nlohmann::json;

// The fakes of the three fax services, trusted over TLS.
struct TFaxFakes {
  test::TTrustTestRoot Trust;
  test::TFakeSRFaxServer SRFax;
  test::TFakeEFaxServer EFax;
  test::TFakeRingCentralServer RingCentral;
};

// Settings from a temporary orvanta.ini, the three sources pointed at their fakes and
// started by the manager, and a logged-in administrator.
class AdminFax : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAdminAccess();
    test::WriteTextFile(Ini(), "[admin]\npassword = Admin-Pass-1\n");
    LoadConfiguration(Ini());
    Fakes = std::make_unique<TFaxFakes>();
    OldEFaxBase = EFaxApiBase();
    TSRFaxSettings SRFax;
    SRFax.AccessId = test::TFakeSRFaxServer::kAccessId;
    SRFax.AccessPwd = test::TFakeSRFaxServer::kAccessPwd;
    SRFax.Url = Fakes->SRFax.Url();
    SetSRFaxSettings(SRFax);
    TEFaxSettings EFax;
    EFax.UserId = test::TFakeEFaxServer::kUserId;
    EFax.AppId = test::TFakeEFaxServer::kAppId;
    EFax.ApiKey = test::TFakeEFaxServer::kApiKey;
    EFax.Phone = "18005550100";
    SetEFaxSettings(EFax);
    SetEFaxApiBase(Fakes->EFax.BaseUrl());
    TRingCentralSettings RingCentral;
    RingCentral.ServerUrl = Fakes->RingCentral.ServerUrl();
    DeriveRingCentralAddresses(RingCentral);
    RingCentral.ClientId = test::TFakeRingCentralServer::kClientId;
    RingCentral.ClientSecret = test::TFakeRingCentralServer::kClientSecret;
    RingCentral.JwtToken = test::TFakeRingCentralServer::kJwt;
    SetRingCentralSettings(RingCentral);
    StartFaxSources(&Queue, &Shutdown, 60000);
    Token =
        json::parse(AdminLogin(R"({"password":"Admin-Pass-1"})", "127.0.0.1")).value("token", "");
  }
  void TearDown() override {
    StopFaxSources();
    SetEFaxApiBase(OldEFaxBase);
    Fakes.reset();
    ResetAdminAccess();
  }

  std::string Ini() const { return Dir.File("orvanta.ini"); }
  json Call(const std::string& Path, const std::string& Body) {
    const TAdminAnswer Answer = HandleAdminRequest(Path, Body, Token, "", "127.0.0.1");
    EXPECT_EQ(Answer.Status, 200) << Path << " " << Body;
    return json::parse(Answer.Response);
  }
  std::optional<std::string> FileValue(const std::string& Section, const std::string& Key) const {
    const TIniFile File = TIniFile::FromFile(Ini());
    if (!File.ValueExists(Section, Key)) return std::nullopt;
    const std::string Stored = File.ReadString(Section, Key, "");
    return IsEncryptedValue(Stored) ? "(encrypted) " + DecryptValue(Stored) : Stored;
  }

  test::TTempDir Dir;
  std::unique_ptr<TFaxFakes> Fakes;
  std::string OldEFaxBase;
  TWorkerQueue Queue{10};
  TEvent Shutdown{true};
  std::string Token;
};

TEST_F(AdminFax, GetShowsEachSourceWithSecretsMaskedAndItsState) {
  const TAdminAnswer Answer = HandleAdminRequest("/admin/fax/get", "", Token, "", "127.0.0.1");
  for (const char* Secret :
       {test::TFakeSRFaxServer::kAccessPwd, test::TFakeEFaxServer::kApiKey,
        test::TFakeRingCentralServer::kClientSecret, test::TFakeRingCentralServer::kJwt})
    EXPECT_EQ(Answer.Response.find(Secret), std::string::npos) << Secret;
  const nlohmann::ordered_json Fax = nlohmann::ordered_json::parse(Answer.Response);
  const auto Keys = [](const nlohmann::ordered_json& Object) {
    std::vector<std::string> Names;
    for (const auto& Item : Object.items()) Names.push_back(Item.key());
    return Names;
  };
  EXPECT_EQ(Keys(Fax), (std::vector<std::string>{"srfax", "efax", "ringcentral"}));
  EXPECT_EQ(Keys(Fax["srfax"]),
            (std::vector<std::string>{"access_id", "access_pwd", "access_pwd_set", "url",
                                      "configured", "enabled", "running"}));
  EXPECT_EQ(Keys(Fax["efax"]),
            (std::vector<std::string>{"user_id", "app_id", "api_key", "api_key_set", "phone",
                                      "configured", "enabled", "running"}));
  EXPECT_EQ(
      Keys(Fax["ringcentral"]),
      (std::vector<std::string>{"server_url", "client_id", "client_secret", "client_secret_set",
                                "jwt_token", "jwt_token_set", "read_status", "poll_interval_ms",
                                "configured", "enabled", "running"}));
  EXPECT_EQ(Fax["srfax"]["access_pwd"], MaskSecret(test::TFakeSRFaxServer::kAccessPwd));
  EXPECT_EQ(Fax["srfax"]["access_id"], test::TFakeSRFaxServer::kAccessId);
  for (const char* Source : {"srfax", "efax", "ringcentral"}) {
    EXPECT_EQ(Fax[Source]["configured"], true) << Source;
    EXPECT_EQ(Fax[Source]["running"], true) << Source;
  }
}

TEST_F(AdminFax, SetWritesChangesAndRestartsTheTouchedSources) {
  test::TLogCapture Log;
  EXPECT_EQ(Call("/admin/fax/set", R"({"efax_api_key":"****abcd"})"), json::object());
  std::vector<std::string> Lines;
  for (const std::string& Line : Log.Lines())
    if (Line.rfind("Admin: ", 0) == 0 || Line.rfind("FaxSourceManager: ", 0) == 0)
      Lines.push_back(Line);
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       "Admin: [efax].api_key unchanged (masked value submitted)",
                       "FaxSourceManager: eFax source restarted (enabled=True running=True)",
                       "Admin: eFax config updated, source restarted"}))
      << Log.Text();
  EXPECT_EQ(FileValue("efax", "api_key"), std::nullopt);
  EXPECT_EQ(GetEFaxSettings().ApiKey, test::TFakeEFaxServer::kApiKey);

  EXPECT_EQ(
      Call("/admin/fax/set", R"({"rc_read_status":"All","srfax_access_pwd":"new-srfax-pass"})"),
      json::object());
  EXPECT_EQ(FileValue("srfax", "access_pwd"), "(encrypted) new-srfax-pass");
  EXPECT_EQ(GetSRFaxSettings().AccessPwd, "new-srfax-pass");
  EXPECT_EQ(FileValue("ringcentral", "read_status"), "All");
  EXPECT_TRUE(Log.Has("Admin: SRFax config updated, source restarted"));
  EXPECT_TRUE(Log.Has("Admin: RingCentral config updated, source restarted"));

  EXPECT_EQ(Call("/admin/fax/set", R"({"srfax_url":"https://x.example/\r\nHost: y"})"),
            json({{"error", "srfax_url: the value holds a control character"}}));
  EXPECT_EQ(GetSRFaxSettings().Url, Fakes->SRFax.Url());

  const struct {
    const char* Value;
    int Stored;
  } Intervals[] = {{"500", 1000}, {"1", 1000}, {"2500", 2500}, {"x", 2500}, {"-5", 0}, {"0", 0}};
  for (const auto& Interval : Intervals) {
    Call("/admin/fax/set", std::string(R"({"rc_poll_interval_ms":")") + Interval.Value + "\"}");
    EXPECT_EQ(GetRingCentralSettings().PollIntervalMs, Interval.Stored) << Interval.Value;
    EXPECT_EQ(FileValue("ringcentral", "poll_interval_ms"), std::to_string(Interval.Stored))
        << Interval.Value;
  }
  EXPECT_EQ(Call("/admin/fax/set", "{bad"), json({{"error", "Invalid JSON"}}));
}

TEST_F(AdminFax, UrlPasswordsAreShownMaskedAndAMaskedOneSentBackKeepsTheStoredOne) {
  const std::string Url = "https://acct:Fax-Secret-3@127.0.0.1:9/api";
  ASSERT_EQ(Call("/admin/fax/set", json({{"srfax_url", Url}, {"rc_server_url", Url}}).dump()),
            json::object());
  const json Shown = Call("/admin/fax/get", "");
  EXPECT_EQ(Shown.dump().find("Fax-Secret-3"), std::string::npos) << Shown.dump();
  EXPECT_EQ(Shown["srfax"]["url"], "https://acct:***@127.0.0.1:9/api");
  EXPECT_EQ(Shown["ringcentral"]["server_url"], "https://acct:***@127.0.0.1:9/api");
  test::TLogCapture Log;
  EXPECT_EQ(Call("/admin/fax/set", json({{"srfax_url", Shown["srfax"]["url"]},
                                         {"rc_server_url", Shown["ringcentral"]["server_url"]}})
                                       .dump()),
            json::object());
  EXPECT_EQ(FileValue("srfax", "url"), Url);
  EXPECT_EQ(FileValue("ringcentral", "server_url"), Url);
  EXPECT_EQ(GetSRFaxSettings().Url, Url);
  EXPECT_TRUE(Log.Has("Admin: [srfax].url unchanged (masked value submitted)")) << Log.Text();
  EXPECT_EQ(Call("/admin/fax/set", R"({"srfax_url":"https://acct:***@other.example/api"})"),
            json({{"error", std::string("srfax_url: ") + kMaskedUrlPasswordRefusal}}));
  EXPECT_EQ(FileValue("srfax", "url"), Url);
}

TEST_F(AdminFax, StartStopAndRestartBySourceName) {
  struct TCase {
    const char* Path;
    std::string Body;
    json Answer;
    std::optional<std::string> Enabled;  // [ringcentral] enabled afterwards
  };
  const std::vector<TCase> Cases = {
      {"/admin/fax/stop", R"({"source":"RC"})", {{"running", false}, {"enabled", false}}, "no"},
      {"/admin/fax/restart",
       R"({"source":"ringcentral"})",
       {{"running", false}, {"enabled", false}},
       "no"},
      {"/admin/fax/start", R"({"source":" RC "})", {{"running", true}, {"enabled", true}}, "yes"},
      {"/admin/fax/restart",
       R"({"source":"RingCentral"})",
       {{"running", true}, {"enabled", true}},
       "yes"},
      {"/admin/fax/start", R"({"source":"fax"})", {{"error", "Unknown source: fax"}}, "yes"},
      {"/admin/fax/stop", R"({"source":"  "})", {{"error", "source is required"}}, "yes"},
      {"/admin/fax/stop", R"({})", {{"error", "source is required"}}, "yes"},
      {"/admin/fax/restart", "source=rc", {{"error", "Invalid JSON"}}, "yes"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Path) + " " + Case.Body);
    EXPECT_EQ(Call(Case.Path, Case.Body), Case.Answer);
    EXPECT_EQ(FileValue("ringcentral", "enabled"), Case.Enabled);
    EXPECT_EQ(IsFaxSourceRunning("ringcentral"), Case.Answer.value("running", true));
  }
  // Once shutdown has begun the controls are refused and nothing is written.
  StopFaxSources();
  EXPECT_EQ(Call("/admin/fax/stop", R"({"source":"srfax"})"),
            json({{"error", "Service is shutting down"}}));
  EXPECT_EQ(FileValue("srfax", "enabled"), std::nullopt);
  EXPECT_EQ(HandleAdminRequest("/admin/fax/start", "[1]", Token, "", "127.0.0.1").Status, 500);
}

TEST_F(AdminFax, ConnectionTestsAgainstTheFakes) {
  // The running source lists its inbox once at start; a fax added before that listing would
  // be taken in by the source and no longer be pending.
  ASSERT_TRUE(test::WaitUntil([&] { return Fakes->SRFax.Count("Get_Fax_Inbox") >= 1; }));
  test::TFakeSRFax Fax;
  Fax.FileName = "20261213-0001.pdf";
  Fax.CallerId = "4165550100";
  Fax.Pdf = "%PDF-1.4 test";
  Fakes->SRFax.AddFax(Fax);
  test::TLogCapture Log;
  EXPECT_EQ(Call("/admin/fax/test", R"({"source":"srfax"})"), json({{"ok", true}, {"pending", 1}}));
  EXPECT_TRUE(Log.Has("Admin: fax source \"srfax\" test -> ok=True pending=1 ")) << Log.Text();
  EXPECT_EQ(Call("/admin/fax/test", R"({"source":"efax"})"), json({{"ok", true}, {"pending", 0}}));
  EXPECT_EQ(Call("/admin/fax/test", R"({"source":"rc"})"), json({{"ok", true}, {"pending", 0}}));

  TRingCentralSettings RingCentral = GetRingCentralSettings();
  RingCentral.JwtToken.clear();
  SetRingCentralSettings(RingCentral);
  EXPECT_EQ(Call("/admin/fax/test", R"({"source":"ringcentral"})"),
            json({{"ok", false}, {"pending", 0}, {"error", "Not configured"}}));
  Call("/admin/fax/set", R"({"srfax_access_pwd":"wrong-password"})");
  const json Refused = Call("/admin/fax/test", R"({"source":"srfax"})");
  EXPECT_EQ(Refused["ok"], false);
  EXPECT_FALSE(Refused.value("error", "").empty());
  EXPECT_EQ(Call("/admin/fax/test", R"({"source":"fax machine"})"),
            json({{"error", "Unknown source: fax machine"}}));
}

}  // namespace
}  // namespace orv

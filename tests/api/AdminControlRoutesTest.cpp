#include <gtest/gtest.h>

#include <filesystem>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "api/AdminControlRoutes.h"
#include "controlplane/BundleFormat.h"
#include "controlplane/ControlPlaneAdmin.h"
#include "controlplane/ControlPlaneFixture.h"
#include "fakes/BundleMaker.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/TavikBackend.h"

namespace orv::test {

namespace {

using TJson = nlohmann::ordered_json;

const char* const kOtherPeer = "10.1.2.3";

class AdminControlRoutes : public TControlPlaneFixture {
 protected:
  void SetUp() override {
    ConfigureLiveNodes("[inference_proxy]\nmax_queue_size = 7\ntimeout = 30000\n");
    TTavikBackendSettings Backend = GetTavikBackendSettings();
    Backend.TempDirectory = FTemp.Path().string();
    SetTavikBackendSettings(Backend);
    ResetAdminAccess();
    SetAdminPassword("Secret-Pass-123");
    const TAdminAnswer Login = HandleAdminRequest(
        "/admin/login", R"({"password":"Secret-Pass-123"})", "", "", "127.0.0.1");
    FToken = TJson::parse(Login.Response).value("token", "");
    ASSERT_EQ(FToken.size(), 36u) << Login.Response;
  }
  void TearDown() override {
    StopControlPlane();
    SetInferenceQueue(nullptr);
    ResetAdminAccess();
    SetAdminPassword("orvan");
    TControlPlaneFixture::TearDown();
  }
  // The route's answer through the dispatcher; a status other than 200 fails the test.
  TJson Call(const std::string& Path, const std::string& Body = "",
             const std::string& Peer = "127.0.0.1") {
    const TAdminAnswer Answer = HandleAdminRequest(Path, Body, FToken, "", Peer);
    EXPECT_EQ(Answer.Status, 200) << Path << ": " << Answer.Response;
    return TJson::parse(Answer.Response);
  }
  std::string IniValue(const std::string& Section, const std::string& Key) const {
    return TIniFile::FromFile(FWork.File("orvanta.ini")).ReadString(Section, Key, "<absent>");
  }
  // The last two members' names of an answer, joined by ",".
  static std::string LastTwo(const TJson& Answer) {
    std::vector<std::string> Names;
    for (const auto& Item : Answer.items()) Names.push_back(Item.key());
    return Names.size() < 2 ? std::string() : Names[Names.size() - 2] + "," + Names.back();
  }

  TTempDir FTemp;
  TBundleSigner FSigner;
  TEvent FShutdown{true};
  std::string FToken;
};

}  // namespace

TEST_F(AdminControlRoutes, SigningKeyChangesAreServedOnlyToTheServerItself) {
  const std::string Body = TJson{{"pem", FSigner.PublicKeyBase64()}}.dump();
  for (const char* Path : {"/admin/control/key/set", "/admin/control/key/reset"}) {
    SCOPED_TRACE(Path);
    const TJson Refused = Call(Path, Body, kOtherPeer);
    EXPECT_EQ(Refused["ok"], false);
    EXPECT_EQ(Refused["save_error"], "the signing key can only be changed on the server itself");
    EXPECT_EQ(Refused["path"], ConfiguredPublicKeyPath());
    EXPECT_FALSE(std::filesystem::exists(SitePublicKeyPath()));
    EXPECT_EQ(IniValue("control_plane", "public_key"), "<absent>");
  }
  for (const char* Peer : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(Peer);
    const TJson Set = Call("/admin/control/key/set", Body, Peer);
    EXPECT_EQ(Set["ok"], true) << Set["save_error"];
    EXPECT_EQ(Set["save_error"], "");
    EXPECT_EQ(LastTwo(Set), "ok,save_error");
    EXPECT_EQ(Set["source"], "site");
    EXPECT_EQ(Set["valid"], true);
    EXPECT_TRUE(std::filesystem::exists(SitePublicKeyPath()));
    EXPECT_EQ(Call("/admin/control/key/reset", "", Peer)["ok"], true);
    EXPECT_FALSE(std::filesystem::exists(SitePublicKeyPath()));
  }
  const TJson Bad = Call("/admin/control/key/set", "not json");
  EXPECT_EQ(Bad["ok"], false);
  EXPECT_TRUE(Bad["save_error"].get<std::string>().starts_with("expected a PEM public key")) << Bad;
}

TEST_F(AdminControlRoutes, GatewayAddressChangesOnlyFromTheServerAndAMaskedKeyKeepsTheKey) {
  const TJson Shown = Call("/admin/control/endpoint/get");
  const std::string Url = Shown["url"];
  const TJson Refused = Call("/admin/control/endpoint/set",
                             TJson{{"url", "https://elsewhere.example.com"}}.dump(), kOtherPeer);
  EXPECT_EQ(Refused["ok"], false);
  EXPECT_EQ(Refused["problem"], "the gateway address can only be changed on the server itself");
  EXPECT_EQ(IniValue("control_plane", "url"), Url);

  // The same address and a new key are accepted from another machine.
  const TJson KeyOnly =
      Call("/admin/control/endpoint/set",
           TJson{{"url", Url}, {"api_key", "another-gateway-key"}}.dump(), kOtherPeer);
  EXPECT_EQ(KeyOnly["ok"], true) << KeyOnly["problem"];
  EXPECT_EQ(GetControlPlaneSettings().ApiKey, "another-gateway-key");

  // The masked key shown by endpoint/get changes only the address.
  const std::string NewUrl = FGateway.NodeUrl(2);
  const TJson Changed = Call(
      "/admin/control/endpoint/set",
      TJson{{"url", NewUrl}, {"api_key", Call("/admin/control/endpoint/get")["api_key"]}}.dump());
  EXPECT_EQ(Changed["ok"], true) << Changed["problem"];
  EXPECT_EQ(LastTwo(Changed), "ok,problem");
  EXPECT_EQ(Changed["url"], NewUrl);
  EXPECT_EQ(Changed["nodes"], TJson::array({NewUrl}));
  EXPECT_EQ(GetControlPlaneSettings().ApiKey, "another-gateway-key");

  const TJson BadPart =
      Call("/admin/control/endpoint/set", TJson{{"url", NewUrl + ",ftp://x"}}.dump());
  EXPECT_EQ(BadPart["ok"], false);
  EXPECT_EQ(BadPart["problem"], "\"ftp://x\" is not an http(s) URL");
  EXPECT_EQ(IniValue("control_plane", "url"), NewUrl);
}

// A gateway address with a password in it is shown masked, as the log masks it; sent back
// as shown it keeps the stored password, and a masked password with another address is
// refused rather than stored as "***".
TEST_F(AdminControlRoutes, GatewayAddressPasswordsAreShownMaskedAndAMaskedOneKeepsTheStoredOne) {
  const std::string Plain = FGateway.NodeUrl(1);
  const std::string WithPassword =
      "https://site:gw-secret@" + Plain.substr(Plain.find("://") + 3) + ";" + Plain;
  ASSERT_EQ(Call("/admin/control/endpoint/set", TJson{{"url", WithPassword}}.dump())["ok"], true);
  ASSERT_EQ(IniValue("control_plane", "url"), WithPassword);

  const TJson Shown = Call("/admin/control/endpoint/get");
  const std::string ShownUrl = Shown["url"];
  EXPECT_EQ(ShownUrl.find("gw-secret"), std::string::npos) << ShownUrl;
  EXPECT_NE(ShownUrl.find("site:***@"), std::string::npos) << ShownUrl;
  EXPECT_EQ(Shown.dump().find("gw-secret"), std::string::npos) << Shown.dump();

  for (const char* Peer : {"127.0.0.1", kOtherPeer}) {
    SCOPED_TRACE(Peer);
    const TJson Back = Call("/admin/control/endpoint/set",
                            TJson{{"url", ShownUrl}, {"api_key", "k-" + std::string(Peer)}}.dump(),
                            Peer);
    EXPECT_EQ(Back["ok"], true) << Back["problem"];
    EXPECT_EQ(IniValue("control_plane", "url"), WithPassword);
  }

  const TJson Moved = Call("/admin/control/endpoint/set",
                           TJson{{"url", "https://site:***@elsewhere.example.com"}}.dump());
  EXPECT_EQ(Moved["ok"], false);
  EXPECT_EQ(Moved["problem"], kMaskedUrlPasswordRefusal);
  EXPECT_EQ(IniValue("control_plane", "url"), WithPassword);
}

TEST_F(AdminControlRoutes, RequestsWhileTheControlPlaneIsOffAnswerNotRunning) {
  const TJson NotRunning =
      TJson::parse(R"({"ok":false,"error":"the control plane is not running on this site"})");
  for (const char* Path :
       {"/admin/control/check", "/admin/control/apply", "/admin/control/reapply-prompts"})
    EXPECT_EQ(Call(Path), NotRunning) << Path;

  StartControlPlane(&FShutdown);
  const TJson Off = Call("/admin/control/enable", "");
  EXPECT_EQ(Off["ok"], true);
  EXPECT_EQ(Off["switched_on"], false);
  EXPECT_EQ(LastTwo(Off), "ok,problem");
  EXPECT_EQ(IniValue("control_plane", "enabled"), "no");
  for (const char* Path :
       {"/admin/control/check", "/admin/control/apply", "/admin/control/reapply-prompts"})
    EXPECT_EQ(Call(Path), NotRunning) << Path;
  EXPECT_TRUE(FGateway.Requests().empty());
}

TEST_F(AdminControlRoutes, CheckMakesTheGatewaySeeAPoll) {
  StartControlPlane(&FShutdown);
  EXPECT_EQ(Call("/admin/control/check"), TJson::parse(R"({"ok":true})"));
  EXPECT_TRUE(FGateway.WaitFor([](const auto& Requests) {
    for (const auto& Request : Requests)
      if (Request.Path.starts_with("/api/v1/site/manifest")) return true;
    return false;
  }));
  const TJson Status = Call("/admin/control/status");
  EXPECT_EQ(Status["enabled"], true);
  EXPECT_EQ(Status["node_count"], 3);
}

TEST_F(AdminControlRoutes, HistoryReadsTheStoreWithTheDefaultLimitForABodyThatIsNotJson) {
  Store();
  RecordControlPlaneEvent(FGateway.NodeUrl(0), "config", "c-1", "", 0, "", "failed", "broken", "",
                          true);
  const TJson Expected = TJson::parse(Store().GetControlPlaneHistoryJson(200));
  ASSERT_EQ(Expected["events"].size(), 1u);
  EXPECT_EQ(Call("/admin/control/history", "not json"), Expected);
  EXPECT_EQ(Call("/admin/control/history", R"({"limit":"x"})"), Expected);
}

TEST_F(AdminControlRoutes, ModelServerStartsReportsAndStops) {
  const std::string ServerDir = FWork.File("llm");
  std::filesystem::create_directories(ServerDir);
  std::filesystem::create_symlink(std::string(ORVANTA_BINARY_DIR) + "/tests/brisq-rx-llm",
                                  ServerDir + "/brisq-rx-llm");
  WriteTextFile(FWork.File("model.gguf"), "model");
  WriteTextFile(FWork.File("mmproj.gguf"), "projector");
  TLlamaServerConfig Config;
  Config.LlamaCppDir = ServerDir;
  Config.ModelPath = FWork.File("model.gguf");
  Config.MMProjPath = FWork.File("mmproj.gguf");
  Config.Port = FreeTcpPort();
  Config.StartupTimeout = 20000;
  SetLlamaServerConfig(Config);
  SetInferenceUrlConfigured(false);

  EXPECT_EQ(Call("/admin/llama/start"), TJson::parse(R"({"ok":true})")) << FLog.Text();
  EXPECT_TRUE(FLog.Has("Admin: starting llama-server..."));
  const TJson Status = Call("/admin/llama/status");
  std::vector<std::string> Names;
  for (const auto& Item : Status.items()) Names.push_back(Item.key());
  EXPECT_EQ(Names, (std::vector<std::string>{"mode", "running", "url", "monitor_configured",
                                             "reachable", "last_check_at", "last_success_at",
                                             "last_error", "consecutive_failures"}));
  EXPECT_EQ(Status["mode"], "local");
  EXPECT_EQ(Status["running"], true);
  EXPECT_EQ(Status["url"], GetBackendUrl());

  EXPECT_EQ(Call("/admin/llama/stop"), TJson::object());
  EXPECT_TRUE(FLog.Has("Admin: stopping llama-server..."));
  EXPECT_EQ(Call("/admin/llama/status")["running"], false);
  SetLlamaServerConfig({});
}

TEST_F(AdminControlRoutes, ProxySettingsAreClampedAndSaved) {
  const struct {
    const char* Body;
    bool Enabled;
    int MaxQueue, Timeout, Capacity;
  } Cases[] = {
      {R"({"parallel_slots":3})", false, 7, 30000, 3},
      {R"({"run_capacity":0,"parallel_slots":5})", false, 7, 30000, 1},
      {R"({"enabled":"TRUE","max_queue_size":0,"timeout":5})", true, 1, 1000, 1},
      {R"({"enabled":1,"max_queue_size":"12","timeout":"soon"})", false, 12, 1000, 1},
      {R"({"timeout":99999999})", false, 12, 600000, 1},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    EXPECT_EQ(Call("/admin/proxy/set", Case.Body), TJson::object());
    const TJson Shown = Call("/admin/proxy/get");
    EXPECT_EQ(Shown["enabled"], Case.Enabled);
    EXPECT_EQ(Shown["max_queue_size"], Case.MaxQueue);
    EXPECT_EQ(Shown["timeout"], Case.Timeout);
    EXPECT_EQ(Shown["run_capacity"], Case.Capacity);
    EXPECT_EQ(IniValue("inference_proxy", "max_queue_size"), std::to_string(Case.MaxQueue));
    EXPECT_EQ(IniValue("inference_proxy", "timeout"), std::to_string(Case.Timeout));
    EXPECT_EQ(IniValue("inference_proxy", "run_capacity"), std::to_string(Case.Capacity));
  }
  EXPECT_TRUE(FLog.Has(
      "Admin: proxy settings updated (enabled=True, max_queue=1, timeout=1000, run_capacity=1)"));
  EXPECT_EQ(Call("/admin/proxy/set", "{oops"), TJson::parse(R"({"error":"Invalid JSON"})"));
}

TEST_F(AdminControlRoutes, ProxyKeysAreAddedUpdatedAndRemovedInTheFile) {
  const auto Error = [](const char* Text) { return TJson{{"error", Text}}; };
  EXPECT_EQ(Call("/admin/proxy/keys/remove", R"({"key":"k-1"})"), Error("Key not found"));
  EXPECT_EQ(Call("/admin/proxy/keys/update", R"({"key":"k-1","label":"x"})"),
            Error("Key not found"));
  EXPECT_EQ(Call("/admin/proxy/keys/add", R"({"label":"x"})"), Error("key is required"));
  EXPECT_EQ(Call("/admin/proxy/keys/add", R"({"key":"k-1"})"), Error("label is required"));
  EXPECT_EQ(Call("/admin/proxy/keys/add", "nope"), Error("Invalid JSON"));
  for (const char* Body : {R"({"key":"k,2","label":"x"})", R"({"key":"k-2","label":"a=b"})"})
    EXPECT_EQ(Call("/admin/proxy/keys/add", Body),
              Error("a key or label may not contain \",\" or \"=\""))
        << Body;

  EXPECT_EQ(Call("/admin/proxy/keys/add", R"({"key":"k-1","label":"front desk"})"),
            TJson::object());
  EXPECT_EQ(Call("/admin/proxy/keys/add", R"({"key":"k-2","label":"lab"})"), TJson::object());
  const std::string Stored = IniValue("inference_proxy", "api_keys");
  EXPECT_TRUE(Stored.starts_with("ENC:")) << Stored;
  EXPECT_EQ(Call("/admin/proxy/keys/add", R"({"key":"k-1","label":"again"})"),
            Error("Key already exists"));
  EXPECT_EQ(IniValue("inference_proxy", "api_keys"), Stored);
  EXPECT_TRUE(FLog.Has("Admin: proxy API key added (label=\"front desk\")"));

  EXPECT_EQ(Call("/admin/proxy/keys/update", R"({"key":"k-1","label":"pharmacy"})"),
            TJson::object());
  EXPECT_EQ(Call("/admin/proxy/get")["keys"],
            TJson::parse(R"([{"key":"k-1","label":"pharmacy"},{"key":"k-2","label":"lab"}])"));

  // What was saved comes back the same after the file is read again.
  LocateConfiguration(FWork.Path().string(), FExe.Path().string() + "/");
  EXPECT_EQ(GetProxyApiKeys(), (std::vector<std::string>{"k-1=pharmacy", "k-2=lab"}));

  EXPECT_EQ(Call("/admin/proxy/keys/remove", R"({"key":"k-1"})"), TJson::object());
  EXPECT_EQ(Call("/admin/proxy/keys/remove", R"({"key":"k-1"})"), Error("Key not found"));
  EXPECT_EQ(Call("/admin/proxy/get")["keys"], TJson::parse(R"([{"key":"k-2","label":"lab"}])"));
  EXPECT_EQ(Call("/admin/inference/queue")["api_key_count"], 1);
}

TEST_F(AdminControlRoutes, QueueCountsWithAndWithoutAnInferenceQueue) {
  SetInferenceQueue(nullptr);
  Call("/admin/proxy/set", R"({"enabled":true})");
  EXPECT_EQ(Call("/admin/inference/queue"),
            TJson::parse(R"({"items":[],"total":0,"processing":0,"queued":0,"max_size":0,)"
                         R"("proxy_enabled":true,"api_key_count":0})"));

  const auto Queue = std::make_shared<TInferenceQueue>(4, 1, nullptr);
  SetInferenceQueue(Queue);
  TJson Answer = Call("/admin/inference/queue");
  EXPECT_EQ(Answer["max_size"], 4);
  EXPECT_EQ(Answer["items"], TJson::array());
  // A new maximum reaches the running queue at once.
  Call("/admin/proxy/set", R"({"max_queue_size":9})");
  EXPECT_EQ(Queue->GetMaxQueueSize(), 9);
  EXPECT_EQ(Call("/admin/inference/queue")["max_size"], 9);
}

}  // namespace orv::test

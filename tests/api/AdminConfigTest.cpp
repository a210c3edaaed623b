#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "fakes/TestCertificates.h"
#include "api/AdminApi.h"
#include "api/AdminConfig.h"
#include "api/AdminControlRoutes.h"
#include "api/CertManager.h"
#include "controlplane/BundleApply.h"
#include "core/AsyncHttp.h"
#include "core/CryptoUtils.h"
#include "core/IniUtils.h"
#include "core/MiscUtils.h"
#include "kroll/KrollBackend.h"
#include "kroll/ReconcilePoller.h"
#include "kroll/ReconcileQueue.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClient.h"

namespace orv {
namespace {

using nlohmann::ordered_json;

// The service's settings loaded from a temporary orvanta.ini, and a logged-in
// administrator talking to the dispatcher.
class AdminConfig : public ::testing::Test {
 protected:
  void SetUp() override { Reload(); }
  void TearDown() override {
    ResetAdminAccess();
    SetReconcilePollerFactory(nullptr);
    StopReconcilePoller();
    ResetReconcileShutdown();
  }

  // Extra: more ini lines, after the usual ones.
  void Reload(const std::string& Extra = "") {
    ResetAdminAccess();
    std::filesystem::create_directories(Dir.File("www"));
    test::WriteTextFile(Ini(),
                        "[admin]\npassword = Admin-Pass-1\n"
                        "[access]\ncode = door-code-123456789\n"
                        "[kroll]\nurl = https://relay.example/rx\nstoretelephone = 5550100\n"
                        "scode = initial-scode-1234567\n"
                        "[viewer_web]\nroot = " +
                            Dir.File("www") + "\n" + Extra);
    LoadConfiguration(Ini());
    const auto Answer =
        HandleAdminRequest("/admin/login", R"({"password":"Admin-Pass-1"})", "", "", "127.0.0.1");
    Token = nlohmann::json::parse(Answer.Response).value("token", "");
    ASSERT_EQ(Token.size(), 36u) << Answer.Response;
  }

  std::string Ini() const { return Dir.File("orvanta.ini"); }

  TAdminAnswer Call(const std::string& Path, const std::string& Body,
                   const std::string& Peer = "127.0.0.1") {
    return HandleAdminRequest(Path, Body, Token, "", Peer);
  }
  ordered_json Get() { return ordered_json::parse(Call("/admin/config/get", "").Response); }
  std::string Set(const std::string& Body) { return Call("/admin/config/set", Body).Response; }

  // The file's value (decrypted when stored encrypted); nothing when the key is absent.
  std::optional<std::string> FileValue(const std::string& Section, const std::string& Key) const {
    const TIniFile File = TIniFile::FromFile(Ini());
    if (!File.ValueExists(Section, Key)) return std::nullopt;
    const std::string Stored = File.ReadString(Section, Key, "");
    return IsEncryptedValue(Stored) ? "(encrypted) " + DecryptValue(Stored) : Stored;
  }

  test::TTempDir Dir;
  std::string Token;
};

TEST_F(AdminConfig, SetRowsThenGetFileAndLog) {
  const std::string Root = Dir.File("www");
  const test::TTestCertificates& Certs = test::SharedTestCertificates();
  struct TCase {
    std::string Body;
    std::string GetKey;
    ordered_json Shown;
    std::string Section, FileKey;
    std::optional<std::string> FileText;  // nothing: the key stays out of the file
    std::string LogLine;                  // empty: no "Admin:" line at all
    std::string Response = "{}";
  };
  const std::vector<TCase> Cases = {
      {R"({"ocr_mode":"tesseract_llm"})", "ocr_mode", "tesseract_llm", "inference", "ocr_mode",
       "tesseract_llm", "Admin: ocr_mode set to tesseract_llm"},
      {R"({"llama_timeout":"12000"})", "llama_timeout", 12000, "inference", "timeout", "12000",
       "Admin: llama_timeout set to 12000"},
      {R"({"llama_max_tokens":"many"})", "llama_max_tokens", 32768, "inference", "max_tokens",
       std::nullopt, ""},
      {R"({"parallel_slots":"0"})", "parallel_slots", 1, "inference", "parallel_slots", "1",
       "Admin: parallel_slots set to 1 (restart llama-server + service to apply)"},
      {R"({"reconcile_window_days":"x"})", "reconcile_window_days", 14, "reconcile", "window_days",
       std::nullopt, ""},
      {R"({"reconcile_interval_minutes":0})", "reconcile_interval_minutes", 1, "reconcile",
       "interval_minutes", "1",
       "Admin: reconcile_interval_minutes set to 1 (applies after the current wait)"},
      {R"({"kroll_unknown_patient_id":"x"})", "kroll_unknown_patient_id", 0, "kroll",
       "unknown_patient_id", "0",
       "Admin: kroll_unknown_patient_id set to 0 (applies to next uplink)"},
      {R"({"kroll_unknown_patient_id":" 42 "})", "kroll_unknown_patient_id", 42, "kroll",
       "unknown_patient_id", "42",
       "Admin: kroll_unknown_patient_id set to 42 (applies to next uplink)"},
      {R"({"class12_min_confidence":"1.7"})", "class12_min_confidence", 1.0, "classifier",
       "class12_min_confidence", "1", "Admin: class12_min_confidence set to 1.000"},
      {R"({"class12_min_confidence":0.5})", "class12_min_confidence", 0.5, "classifier",
       "class12_min_confidence", "0.5", "Admin: class12_min_confidence set to 0.500"},
      {R"({"class12_min_confidence":"0,5"})", "class12_min_confidence", 0.65, "classifier",
       "class12_min_confidence", std::nullopt, ""},
      {R"({"pharmacy_overrides_enabled":"on"})", "pharmacy_overrides_enabled", true,
       "pharmacy_overrides", "enabled", "yes", "Admin: pharmacy_overrides_enabled set to True"},
      {R"({"imagemagick_enabled":"on"})", "imagemagick_enabled", false, "imagemagick", "enabled",
       "no", "Admin: imagemagick_enabled set to False"},
      {R"({"imagemagick_enabled":true})", "imagemagick_enabled", true, "imagemagick", "enabled",
       "yes", "Admin: imagemagick_enabled set to True"},
      {R"({"kroll_lookup_drug":"TRUE"})", "kroll_lookup_drug", true, "kroll", "lookup_drug", "yes",
       "Admin: kroll_lookup_drug set to True (applies to next uplink)"},
      {R"({"kroll_add_adt":"yes"})", "kroll_add_adt", false, "kroll", "add_adt", "no",
       "Admin: kroll_add_adt set to False (applies to next uplink)"},
      {R"({"tls_enabled":true})", "tls_enabled", true, "viewer_web", "tls", "yes",
       "Admin: tls_enabled set to True (restart service to apply)"},
      {R"({"https_port":"9443"})", "https_port", 9443, "viewer_web", "https_port", "9443",
       "Admin: https_port set to 9443 (restart service to apply)"},
      {R"({"https_port":"0"})", "https_port", 8443, "viewer_web", "https_port", std::nullopt,
       "Admin: https_port refused: a port must be from 1 to 65535",
       R"({"error":"https_port: a port must be from 1 to 65535"})"},
      {R"({"https_port":8082})", "https_port", 8443, "viewer_web", "https_port", std::nullopt,
       "Admin: https_port refused: 8082 is [viewer_web] port, which serves HTTP; HTTPS needs a "
       "port of its own",
       R"({"error":"https_port: 8082 is [viewer_web] port, which serves HTTP; HTTPS needs a port )"
       R"(of its own"})"},
      {R"({"kroll_port":70000})", "kroll_port", 38332, "kroll", "port", std::nullopt,
       "Admin: kroll_port refused: a port must be from 1 to 65535",
       R"({"error":"kroll_port: a port must be from 1 to 65535"})"},
      {R"({"kroll_port":"65535"})", "kroll_port", 65535, "kroll", "port", "65535",
       "Admin: kroll_port set to 65535"},
      {R"({"kroll_host":"kroll.local"})", "kroll_host", "kroll.local", "kroll", "host",
       "kroll.local", "Admin: kroll_host set to kroll.local"},
      {R"({"kroll_host":"kroll\nlocal"})", "kroll_host", "", "kroll", "host", std::nullopt,
       "Admin: kroll_host refused: the value holds a control character",
       R"({"error":"kroll_host: the value holds a control character"})"},
      {R"({"kroll_code":"A\u0085B"})", "kroll_code", "", "kroll", "krollcode", std::nullopt,
       "Admin: kroll_code refused: the value holds a control character",
       R"({"error":"kroll_code: the value holds a control character"})"},
      {R"({"kroll_url":"https://u:pw@relay.example/x"})", "kroll_url",
       "https://u:***@relay.example/x", "kroll", "url", "https://u:pw@relay.example/x",
       "Admin: kroll_url set to https://u:***@relay.example/x"},
      {R"({"kroll_certs_dir":"/opt/certs"})", "kroll_certs_dir_effective", "/opt/certs/", "kroll",
       "certs_dir", "/opt/certs",
       "Admin: kroll_certs_dir set to \"/opt/certs\" (effective: /opt/certs/)"},
      {R"({"cert_file":")" + Certs.ServerCert + R"("})", "cert_file", Certs.ServerCert,
       "viewer_web", "cert_file", Certs.ServerCert,
       "Admin: cert_file set to \"" + Certs.ServerCert + "\" (restart service to apply)"},
      {R"({"cert_file":""})", "cert_file", "", "viewer_web", "cert_file", "",
       "Admin: cert_file set to \"\" (restart service to apply)"},
      {R"({"tesseract_path":"/bin/sh"})", "tesseract_path", "", "tesseract", "path", std::nullopt,
       "Admin: tesseract_path not changed: set it in orvanta.ini on the server"},
      {R"({"imagemagick_path":"magick"})", "imagemagick_path", "magick", "imagemagick", "path",
       std::nullopt, ""},
      {R"({"imagemagick_path":"/tmp/evil"})", "imagemagick_path", "magick", "imagemagick", "path",
       std::nullopt, "Admin: imagemagick_path not changed: set it in orvanta.ini on the server"},
      {R"({"imagemagick_params":"-normalize -resize 150%"})", "imagemagick_params",
       "-normalize -resize 150%", "imagemagick", "params", "-normalize -resize 150%",
       "Admin: imagemagick_params updated"},
      {R"({"imagemagick_params":"-resize 200% -write /tmp/x.png"})", "imagemagick_params",
       "-colorspace Gray -deskew 40% -contrast-stretch 0x12% -median 1 -resize 200% -sharpen 0x1",
       "imagemagick", "params", std::nullopt,
       "Admin: imagemagick_params refused: ImageMagick option \"-write\" is not allowed",
       R"({"error":"imagemagick_params: ImageMagick option \"-write\" is not allowed"})"},
      {R"({"log_path":")" + Root + R"(/logs/service.log"})", "log_path", "", "log", "path",
       std::nullopt, "Admin: log_path refused: the log must not be inside the viewer's web root",
       R"({"error":"log_path: the log must not be inside the viewer's web root"})"},
      {R"({"log_path":")" + Root + R"(/../www/service.log"})", "log_path", "", "log", "path",
       std::nullopt, "Admin: log_path refused: the log must not be inside the viewer's web root",
       R"({"error":"log_path: the log must not be inside the viewer's web root"})"},
      {R"({"log_path":")" + Root + R"(-logs/service.log"})", "log_path", Root + "-logs/service.log",
       "log", "path", Root + "-logs/service.log",
       "Admin: log_path set to " + Root + "-logs/service.log (takes effect on next restart)"},
      {R"({"access_code":"****************6789"})", "access_code", "***************6789", "access",
       "code", "(encrypted) door-code-123456789",
       "Admin: access_code unchanged (masked value submitted)"},
      {R"({"access_code":"new-door-code-99999"})", "access_code", "***************9999", "access",
       "code", "(encrypted) new-door-code-99999", "Admin: access_code updated"},
      {R"({"access_code":""})", "access_code_set", false, "access", "code", "",
       "Admin: access_code cleared (entry gate disabled)"},
      {R"({"kroll_auth_value":"short"})", "kroll_auth_value", "*****", "kroll", "auth_value",
       "(encrypted) short", "Admin: kroll_auth_value updated"},
      {R"({"kroll_password":""})", "kroll_password_set", false, "kroll", "password", "",
       "Admin: kroll_password cleared (private key must be unencrypted)"},
      {R"({"scode":"**"})", "scode", "*****************4567", "kroll", "scode",
       "(encrypted) initial-scode-1234567", "Admin: scode unchanged (masked value submitted)"},
      {R"({"llama_api_key":"sk-live-abcdefghijklmnop"})", "llama_api_key",
       "********************mnop", "inference", "api_key", "(encrypted) sk-live-abcdefghijklmnop",
       "Admin: llama_api_key updated"},
      {R"({"uplink_mode":"sideways"})", "uplink_mode", "pellwire", "kroll", "uplink_mode",
       std::nullopt,
       "Admin: uplink_mode \"sideways\" not recognised (expected direct|pellwire|auto); unchanged"},
      {R"({"uplink_mode":"Kroll"})", "uplink_mode", "direct", "kroll", "uplink_mode", "direct",
       "Admin: uplink_mode set to direct ("},
      {R"({"nonsense":1,"llama_api_key_set":false})", "llama_api_key_set", false, "inference",
       "nonsense", std::nullopt, ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    Reload();
    test::TLogCapture Log;
    EXPECT_EQ(Set(Case.Body), Case.Response);
    EXPECT_EQ(Get()[Case.GetKey], Case.Shown);
    EXPECT_EQ(FileValue(Case.Section, Case.FileKey), Case.FileText);
    std::vector<std::string> AdminLines;
    for (const std::string& Line : Log.Lines())
      if (Line.rfind("Admin: ", 0) == 0) AdminLines.push_back(Line);
    if (Case.LogLine.empty()) {
      EXPECT_TRUE(AdminLines.empty()) << AdminLines.front();
    } else {
      ASSERT_EQ(AdminLines.size(), 1u);
      EXPECT_EQ(AdminLines[0].substr(0, Case.LogLine.size()), Case.LogLine);
    }
  }
}

TEST_F(AdminConfig, GetShowsEveryKeyInOrderWithSecretsMasked) {
  ASSERT_EQ(
      Set(R"({"llama_api_key":"sk-live-abcdefghijklmnop","kroll_auth_value":"relay-secret-value-42"})"),
      "{}");
  const std::string Text = Call("/admin/config/get", "ignored").Response;
  const ordered_json Config = ordered_json::parse(Text);
  ASSERT_EQ(Config.size(), 56u);
  std::vector<std::string> Keys;
  for (const auto& Item : Config.items()) Keys.push_back(Item.key());
  EXPECT_EQ(Keys.front(), "ocr_mode");
  EXPECT_EQ(Keys[19], "access_code");
  EXPECT_EQ(Keys[26], "kroll_url");
  EXPECT_EQ(Keys[48], "reconcile_enabled");
  EXPECT_EQ(Keys.back(), "key_file");
  for (const char* Secret : {"sk-live-abcdefgh", "relay-secret-value", "door-code-12345",
                             "initial-scode-123", "Admin-Pass-1"})
    EXPECT_EQ(Text.find(Secret), std::string::npos) << Secret;
  EXPECT_EQ(Config["access_code"], "***************6789");
  EXPECT_EQ(Config["access_code_set"], true);
  EXPECT_EQ(Config["kroll_auth_value_set"], true);
  EXPECT_EQ(Config["llama_api_key_set"], true);
  EXPECT_EQ(Config["llama_api_key_derived"], false);
  EXPECT_EQ(Config["llama_api_key_effective"], "");
  EXPECT_EQ(Config["uplink_mode"], "pellwire");
  EXPECT_TRUE(Config["kroll_port"].is_number());
  EXPECT_TRUE(Config["reconcile_running"].is_boolean());
}

TEST_F(AdminConfig, DerivedModelServerKeyIsUsedButNeverShownOrLoggedWhole) {
  test::TLogCapture Log;
  ASSERT_EQ(Set(R"({"llama_api_key":""})"), "{}");
  const std::string First = GetBackendKey();
  EXPECT_EQ(First, DeriveInferenceApiKey("5550100", "initial-scode-1234567"));
  ordered_json Config = Get();
  EXPECT_EQ(Config["llama_api_key"], "");
  EXPECT_EQ(Config["llama_api_key_derived"], true);
  EXPECT_EQ(Config["llama_api_key_set"], false);
  EXPECT_EQ(Config["llama_api_key_effective"], MaskSecret(First));
  EXPECT_EQ(FileValue("inference", "api_key"), "");

  ASSERT_EQ(Set(R"({"store_telephone":"5550199","scode":"**masked","scode_x":1})"), "{}");
  const std::string Second = GetBackendKey();
  EXPECT_EQ(Second, DeriveInferenceApiKey("5550199", "initial-scode-1234567"));
  ASSERT_EQ(Set(R"({"scode":"fresh-scode-000000001"})"), "{}");
  EXPECT_EQ(GetBackendKey(), DeriveInferenceApiKey("5550199", "fresh-scode-000000001"));
  for (const std::string& Key : {First, Second, GetBackendKey()})
    EXPECT_EQ(Log.Text().find(Key.substr(0, Key.size() - 4)), std::string::npos);
  EXPECT_TRUE(Log.Has("Admin: llama_api_key cleared \xE2\x80\x94 using derived stats key " +
                      MaskSecret(First)));
  EXPECT_TRUE(Log.Has("Admin: derived LLM stats key updated to " + MaskSecret(Second)));
  EXPECT_TRUE(Log.Has("Admin: store_telephone set to 5550199"));
  EXPECT_TRUE(Log.Has("Admin: scode updated"));

  // An own key ends the derivation: a new store identity leaves it alone.
  ASSERT_EQ(Set(R"({"llama_api_key":"own-key-0123456789"})"), "{}");
  ASSERT_EQ(Set(R"({"store_telephone":"5550111"})"), "{}");
  EXPECT_EQ(GetBackendKey(), "own-key-0123456789");
}

TEST_F(AdminConfig, AccessCodeChangeLogsViewersOutButAMaskedOneDoesNot) {
  const auto Viewer = [] {
    return nlohmann::json::parse(AccessLogin(R"({"code":"door-code-123456789"})", "10.0.0.2"))
        .value("token", "");
  };
  const std::string Token1 = Viewer();
  ASSERT_TRUE(IsAccessTokenValid(Token1));
  ASSERT_EQ(Set(R"({"access_code":")" + Get()["access_code"].get<std::string>() + R"("})"), "{}");
  EXPECT_TRUE(IsAccessTokenValid(Token1));
  EXPECT_EQ(AccessCode(), "door-code-123456789");
  ASSERT_EQ(Set(R"({"access_code":"door-code-123456789"})"), "{}");
  EXPECT_FALSE(IsAccessTokenValid(Token1));
  const std::string Token2 = Viewer();
  ASSERT_EQ(Set(R"({"access_code":""})"), "{}");
  EXPECT_FALSE(IsAccessTokenValid(Token2));
  EXPECT_FALSE(IsAccessGateEnabled());
}

TEST_F(AdminConfig, AutoUplinkModeResolvesAgainstTheHostOfItsMoment) {
  ASSERT_EQ(Set(R"({"uplink_mode":"auto","kroll_host":"kroll.local"})"), "{}");
  EXPECT_EQ(FileValue("kroll", "uplink_mode"), "auto");
  EXPECT_EQ(Get()["uplink_mode"], "pellwire");
  Reload();
  test::TLogCapture Log;
  ASSERT_EQ(Set(R"({"kroll_host":"kroll.local","uplink_mode":"auto"})"), "{}");
  EXPECT_EQ(FileValue("kroll", "uplink_mode"), "auto");
  EXPECT_EQ(Get()["uplink_mode"], "direct");
  EXPECT_TRUE(Log.Has("Admin: uplink_mode set to direct (" + DescribeUplinkBackend() + ")"));
  EXPECT_EQ(Get()["uplink_target"], DescribeUplinkBackend());
}

TEST_F(AdminConfig, ARefusedMemberLeavesTheOthersApplied) {
  const std::string Answer = Set(
      R"({"kroll_host":"a.local","kroll_port":0,"kroll_code":"x\ty","kroll_lookup_patient":false})");
  EXPECT_EQ(
      Answer,
      R"({"error":"kroll_port: a port must be from 1 to 65535; kroll_code: the value holds a control character"})");
  EXPECT_EQ(FileValue("kroll", "host"), "a.local");
  EXPECT_EQ(FileValue("kroll", "lookup_patient"), "no");
  EXPECT_EQ(FileValue("kroll", "krollcode"), std::nullopt);
  EXPECT_EQ(Get()["kroll_lookup_patient"], false);
}

TEST_F(AdminConfig, BodiesThatAreNotObjects) {
  EXPECT_EQ(Call("/admin/config/set", "{oops").Status, 200);
  EXPECT_EQ(Set("{oops"), R"({"error":"Invalid JSON"})");
  const TAdminAnswer Array = Call("/admin/config/set", R"([{"kroll_host":"x"}])");
  EXPECT_EQ(Array.Status, 500);
  EXPECT_EQ(Set("{}"), "{}");
  EXPECT_EQ(FileValue("kroll", "host"), std::nullopt);
}

TEST_F(AdminConfig, AnUnwritableFileAnswers500AndKeepsTheEarlierMembers) {
  ASSERT_EQ(Set(R"({"kroll_host":"first.local"})"), "{}");
  std::filesystem::remove(Ini());
  std::filesystem::create_directory(Ini());  // cannot be read as a file any more
  test::TLogCapture Log;
  const TAdminAnswer Answer =
      Call("/admin/config/set", R"({"kroll_code":"K1","kroll_host":"second.local"})");
  EXPECT_EQ(Answer.Status, 500);
  EXPECT_EQ(Log.CountContaining("Admin API error on /admin/config/set: "), 1u);
  EXPECT_EQ(Get()["kroll_host"], "first.local");
  EXPECT_EQ(Get()["kroll_code"], "");
}

TEST_F(AdminConfig, ReconcilePollerOnlyOnceAndNeverAfterShutdown) {
  std::atomic<int> Live = 0, Made = 0, MostLive = 0;
  struct TPoller {
    explicit TPoller(std::atomic<int>& Counter) : Live(Counter) {}
    ~TPoller() { --Live; }
    std::atomic<int>& Live;
  };
  std::atomic<int> WithEvent = 0;
  SetReconcilePollerFactory([&](TEvent* ShutdownEvent) -> std::shared_ptr<void> {
    if (ShutdownEvent != nullptr) ++WithEvent;
    ++Made;
    const int Now = ++Live;
    int Seen = MostLive;
    while (Now > Seen && !MostLive.compare_exchange_weak(Seen, Now)) {
    }
    std::this_thread::yield();
    return std::make_shared<TPoller>(Live);
  });
  test::TLogCapture Log;
  ASSERT_EQ(Set(R"({"reconcile_enabled":true})"), "{}");
  ASSERT_EQ(Set(R"({"reconcile_enabled":"true"})"), "{}");
  EXPECT_EQ(Made, 1);
  EXPECT_TRUE(Log.Has("Admin: reconcile_enabled set to True (poller started)"));
  EXPECT_TRUE(Log.Has("Admin: reconcile_enabled set to True (poller already running)"));
  EXPECT_EQ(Get()["reconcile_running"], true);
  ASSERT_EQ(Set(R"({"reconcile_enabled":false})"), "{}");
  ASSERT_EQ(Set(R"({"reconcile_enabled":false})"), "{}");
  EXPECT_EQ(Live, 0);
  EXPECT_TRUE(Log.Has("Admin: reconcile_enabled set to False (poller stopped)"));
  EXPECT_TRUE(Log.Has("Admin: reconcile_enabled set to False (poller was not running)"));
  EXPECT_EQ(FileValue("reconcile", "enabled"), "no");

  // Requests switching it at once never make two pollers.
  std::vector<std::thread> Threads;
  for (int Index = 0; Index < 8; ++Index)
    Threads.emplace_back([&, Index] {
      for (int Round = 0; Round < 20; ++Round) {
        if ((Index + Round) % 2 == 0)
          StartReconcilePoller();
        else
          StopReconcilePoller();
      }
    });
  for (std::thread& Thread : Threads) Thread.join();
  EXPECT_EQ(MostLive, 1);

  BeginReconcileShutdown();
  EXPECT_EQ(Live, 0);
  const int Before = Made;
  ASSERT_EQ(Set(R"({"reconcile_enabled":true})"), "{}");
  EXPECT_EQ(Made, Before);
  EXPECT_FALSE(IsReconcilePollerRunning());
  EXPECT_TRUE(Log.Has(
      "Admin: reconcile_enabled set to True (service is shutting down; poller not started)"));
  EXPECT_EQ(WithEvent, 0) << "the administration's poller ends only when it is freed";
}

TEST_F(AdminConfig, TheRealPollerIsPublishedAndFreed) {
  ASSERT_EQ(Set(R"({"reconcile_enabled":"true"})"), "{}");
  const std::weak_ptr<TReconcileQueue> Poller = GetReconcileQueue();
  ASSERT_FALSE(Poller.expired());
  ASSERT_EQ(Set(R"({"reconcile_enabled":true})"), "{}");
  EXPECT_EQ(GetReconcileQueue(), Poller.lock());
  ASSERT_EQ(Set(R"({"reconcile_enabled":false})"), "{}");
  EXPECT_EQ(GetReconcileQueue(), nullptr);
  EXPECT_TRUE(Poller.expired());
  EXPECT_EQ(Get()["reconcile_running"], false);
}

// The administration route and a bundle's pushed setting change two members of the one
// model-server client record at the same time. Neither change may be lost: no member ever
// goes back to an older value, and both end at the last value written.
TEST_F(AdminConfig, TwoWritersOfOneRecordAtOnceKeepBothChanges) {
  constexpr int kRounds = 300;
  ASSERT_EQ(Set(R"({"llama_max_tokens":1000,"llama_timeout":10000})"), "{}");
  std::atomic<bool> Done{false};
  std::atomic<int> WentBack{0};
  std::thread Watcher([&] {
    int Tokens = 1000, Timeout = 10000;
    while (!Done.load()) {
      const TTavikClientSettings Now = GetTavikClientSettings();
      if (Now.MaxTokens < Tokens || Now.TimeoutMs < Timeout) ++WentBack;
      Tokens = std::max(Tokens, Now.MaxTokens);
      Timeout = std::max(Timeout, Now.TimeoutMs);
    }
  });
  std::thread Administrator([&] {
    for (int Round = 1; Round <= kRounds; ++Round)
      EXPECT_EQ(Set(R"({"llama_max_tokens":)" + std::to_string(1000 + Round) + "}"), "{}");
  });
  std::thread Bundle([&] {
    for (int Round = 1; Round <= kRounds; ++Round) {
      std::string Old, Error;
      EXPECT_TRUE(ApplyAndPersistSetting("inference", "timeout", std::to_string(10000 + Round),
                                         Old, Error))
          << Error;
    }
  });
  Administrator.join();
  Bundle.join();
  Done = true;
  Watcher.join();
  EXPECT_EQ(WentBack.load(), 0);
  EXPECT_EQ(GetTavikClientSettings().MaxTokens, 1000 + kRounds);
  EXPECT_EQ(GetTavikClientSettings().TimeoutMs, 10000 + kRounds);
  EXPECT_EQ(FileValue("inference", "max_tokens"), std::to_string(1000 + kRounds));
  EXPECT_EQ(FileValue("inference", "timeout"), std::to_string(10000 + kRounds));
}

// The model server's address from a peer that is not this machine: refused while the
// gateway nodes follow it ([control_plane] url empty), and refused when it would send page
// images in clear to another host; every accepted change also names the address before it.
TEST_F(AdminConfig, ModelServerAddressFromAnotherMachine) {
  const std::string Away = "192.0.2.10";
  const std::string Gateway = "[control_plane]\nurl = https://gateway.example\n";
  const std::string PlainRefusal =
      "plain http to models.example is accepted only from the server itself";
  struct TCase {
    std::string Name, Extra, Peer, Url;
    std::string Refusal, RefusalLog;  // empty: taken
  };
  const std::vector<TCase> Cases = {
      {"gateway follows, another machine", "", Away, "https://models.example/v1",
       kGatewayUrlOnServerOnly,
       "Admin: llama_url change from 192.0.2.10 refused: it gives the gateway address, which "
       "only the server itself may change"},
      {"gateway follows, another machine, blanks only", "[inference]\nurl = https://m.example\n",
       Away, " https://m.example ", "", ""},
      {"gateway follows, this machine", "", "127.0.0.1", "https://models.example/v1", "", ""},
      {"gateway set, https from another machine", Gateway, Away, "https://models.example/v1", "",
       ""},
      {"gateway set, plain http to another host", Gateway, Away, "http://models.example:8080/v1",
       PlainRefusal,
       "Admin: llama_url change from 192.0.2.10 to plain http to models.example refused: only "
       "on the server itself"},
      {"gateway set, plain http with a password", Gateway, Away,
       "http://bot:pw@models.example/v1", PlainRefusal,
       "Admin: llama_url change from 192.0.2.10 to plain http to models.example refused: only "
       "on the server itself"},
      {"gateway set, plain http to loopback", Gateway, Away, "http://127.0.0.1:9000/v1", "", ""},
      {"gateway set, plain http from this machine", Gateway, "127.0.0.1",
       "http://models.example:8080/v1", "", ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Reload(Case.Extra);
    const std::string Before = GetBackendUrl();
    const std::optional<std::string> BeforeFile = FileValue("inference", "url");
    test::TLogCapture Log;
    const std::string Answer =
        Call("/admin/config/set", nlohmann::json({{"llama_url", Case.Url}}).dump(), Case.Peer)
            .Response;
    std::vector<std::string> AdminLines;
    for (const std::string& Line : Log.Lines())
      if (Line.rfind("Admin: ", 0) == 0 || Line.rfind("WARNING: ", 0) == 0)
        AdminLines.push_back(Line);
    if (!Case.Refusal.empty()) {
      EXPECT_EQ(Answer, nlohmann::json({{"error", "llama_url: " + Case.Refusal}}).dump());
      EXPECT_EQ(GetBackendUrl(), Before);
      EXPECT_EQ(FileValue("inference", "url"), BeforeFile);
      EXPECT_EQ(AdminLines, std::vector<std::string>{Case.RefusalLog});
      continue;
    }
    EXPECT_EQ(Answer, "{}");
    EXPECT_EQ(GetBackendUrl(), Case.Url);
    EXPECT_EQ(FileValue("inference", "url"), std::string(TrimBlanks(Case.Url)));
    std::vector<std::string> Expected = {"Admin: llama_url set to " + Case.Url,
                                         "Admin: llama_url was " + Before};
    if (const std::string Host = PlainHttpRemoteHost(Case.Url); !Host.empty())
      Expected.push_back("WARNING: [inference] url sends page images unencrypted: plain http to " +
                         Host + ", which is not a loopback host");
    EXPECT_EQ(AdminLines, Expected);
  }
}

TEST_F(AdminConfig, UrlPasswordsAreMaskedAndAMaskedOneSentBackKeepsTheStoredOne) {
  const std::string Model = "https://bot:Model-Secret-1@models.example/v1";
  const std::string Lookup = "https://u:Relay-Secret-2@relay.example/lookup";
  Reload("[inference]\nurl = " + Model + "\n");
  ASSERT_EQ(Set(nlohmann::json({{"kroll_lookup_url", Lookup}}).dump()), "{}");
  const std::string Shown = Call("/admin/config/get", "").Response;
  EXPECT_EQ(Shown.find("Secret"), std::string::npos) << Shown;
  const ordered_json Config = ordered_json::parse(Shown);
  EXPECT_EQ(Config["llama_url"], "https://bot:***@models.example/v1");
  EXPECT_EQ(Config["kroll_lookup_url"], "https://u:***@relay.example/lookup");
  EXPECT_EQ(nlohmann::json::parse(Call("/admin/llama/status", "").Response)["url"],
            "https://bot:***@models.example/v1");

  // Sent back as shown, also from another machine while the gateway follows the model
  // server: nothing changes.
  test::TLogCapture Log;
  EXPECT_EQ(Call("/admin/config/set",
                 nlohmann::json({{"llama_url", Config["llama_url"]},
                                 {"kroll_lookup_url", Config["kroll_lookup_url"]}})
                     .dump(),
                 "192.0.2.10")
                .Response,
            "{}");
  EXPECT_EQ(GetBackendUrl(), Model);
  EXPECT_EQ(FileValue("inference", "url"), Model);
  EXPECT_EQ(FileValue("kroll", "lookup_url"), Lookup);

  // A masked password with another address would store the mask itself: refused.
  const std::string Answer =
      Set(R"({"kroll_lookup_url":"https://u:***@other.example/lookup"})");
  EXPECT_EQ(Answer,
            nlohmann::json({{"error",
                             "kroll_lookup_url: the address holds the masked password \"***\": "
                             "with a changed address, send the password itself"}})
                .dump());
  EXPECT_EQ(FileValue("kroll", "lookup_url"), Lookup);
  EXPECT_EQ(Log.Text().find("Secret"), std::string::npos) << Log.Text();
}

TEST_F(AdminConfig, LogPathRefusesFilesTheServiceLivesOnAndFilesThatAreNoLog) {
  const std::string Database = Dir.File("data/orvanta.db");
  std::filesystem::create_directories(Dir.File("data"));
  std::filesystem::create_directories(Dir.File("in"));
  std::filesystem::create_directories(Dir.File("done"));
  std::filesystem::create_directories(Dir.File("folder"));
  test::WriteTextFile(Dir.File("notes.txt"), "dear diary\n");
  test::WriteTextFile(Dir.File("old.log"), "\xEF\xBB\xBF" "2026-01-02 03:04:05 : started\r\n");
  test::WriteTextFile(Dir.File("plain.log"), "2026-01-02 03:04:05 : started\r\n");
  test::WriteTextFile(Dir.File("empty.log"), "");
  const std::string Extra = "[sqlite]\ndatabase = " + Database + "\n[image_source]\nentry = " +
                            Dir.File("in") + "\nprocessing = " + Dir.File("in/work") +
                            "\nfinished = " + Dir.File("done") + "\n";
  struct TCase {
    std::string Path, Refusal;  // empty: taken
  };
  const std::vector<TCase> Cases = {
      {Ini(), "the log must not be the configuration file"},
      {Dir.File("data/../orvanta.ini"), "the log must not be the configuration file"},
      {Database, "the log must not be the database file"},
      {Database + "-wal", "the log must not be the database file"},
      {Dir.File("data"), "the log must not be the database's folder"},
      {Dir.File("in/next.log"), "the log must not be inside the entry folder"},
      {Dir.File("in/work/a.log"), "the log must not be inside the entry folder"},
      {Dir.File("done/a.log"), "the log must not be inside the finished folder"},
      {Dir.File("notes.txt"),
       "the file exists and is not a service log (its first line is not a log line)"},
      {Dir.File("folder"), "the log path names something that is not a file"},
      {Dir.File("old.log"), ""},
      {Dir.File("plain.log"), ""},
      {Dir.File("empty.log"), ""},
      {Dir.File("new.log"), ""},
      {Dir.File("data/orvanta.log"), ""},
      {"", ""},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Path);
    Reload(Extra);
    test::TLogCapture Log;
    const std::string Answer = Set(nlohmann::json({{"log_path", Case.Path}}).dump());
    if (Case.Refusal.empty()) {
      EXPECT_EQ(Answer, "{}");
      EXPECT_EQ(FileValue("log", "path"), Case.Path);
      EXPECT_EQ(Get()["log_path"], Case.Path);
      continue;
    }
    EXPECT_EQ(Answer, nlohmann::json({{"error", "log_path: " + Case.Refusal}}).dump());
    EXPECT_TRUE(Log.Has("Admin: log_path refused: " + Case.Refusal)) << Log.Text();
    EXPECT_EQ(FileValue("log", "path"), std::nullopt);
    EXPECT_EQ(Get()["log_path"], "");
  }
  EXPECT_EQ(test::ReadTextFile(Dir.File("notes.txt")), "dear diary\n");
}

TEST_F(AdminConfig, CertificateAndKeyFilesMustLoadAsTheServerLoadsThem) {
  const test::TTestCertificates& Certs = test::SharedTestCertificates();
  test::WriteTextFile(Dir.File("notes.txt"), "dear diary\n");
  const std::string Mismatch =
      "the key " + Certs.OtherServerKey + " does not belong to the certificate " + Certs.ServerCert;
  struct TCase {
    std::string Name, Extra;
    nlohmann::json Body;
    std::string Response;  // "{}" or the error text
    std::optional<std::string> Cert, Key;  // [viewer_web] cert_file and key_file after it
  };
  const std::vector<TCase> Cases = {
      {"a certificate", "", {{"cert_file", Certs.ServerCert}}, "{}", Certs.ServerCert,
       std::nullopt},
      {"a key", "", {{"key_file", Certs.ServerKey}}, "{}", std::nullopt, Certs.ServerKey},
      {"empty names", "", {{"cert_file", ""}, {"key_file", ""}}, "{}", "", ""},
      {"a key as certificate", "", {{"cert_file", Certs.ServerKey}},
       "cert_file: " + CertificateFileProblem(Certs.ServerKey), std::nullopt, std::nullopt},
      {"a text as key", "", {{"key_file", Dir.File("notes.txt")}},
       "key_file: " + PrivateKeyFileProblem(Dir.File("notes.txt"), ""), std::nullopt,
       std::nullopt},
      {"a missing certificate", "", {{"cert_file", Dir.File("absent.crt")}},
       "cert_file: " + CertificateFileProblem(Dir.File("absent.crt")), std::nullopt,
       std::nullopt},
      {"an encrypted key without its pass phrase", "", {{"key_file", Certs.ClientKey}},
       "key_file: " + PrivateKeyFileProblem(Certs.ClientKey, ""), std::nullopt, std::nullopt},
      {"an encrypted key with its pass phrase",
       "key_password = " + Certs.ClientPassPhrase + "\n", {{"key_file", Certs.ClientKey}}, "{}",
       std::nullopt, Certs.ClientKey},
      {"a pair that belongs together", "",
       {{"cert_file", Certs.ServerCert}, {"key_file", Certs.ServerKey}}, "{}", Certs.ServerCert,
       Certs.ServerKey},
      {"a pair that does not", "",
       {{"cert_file", Certs.ServerCert}, {"key_file", Certs.OtherServerKey}},
       "cert_file: " + Mismatch + "; key_file: " + Mismatch, std::nullopt, std::nullopt},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    Reload(Case.Extra);
    const std::string Answer = Set(Case.Body.dump());
    EXPECT_EQ(Answer, Case.Response == "{}" ? "{}"
                                            : nlohmann::json({{"error", Case.Response}}).dump());
    EXPECT_EQ(FileValue("viewer_web", "cert_file"), Case.Cert);
    EXPECT_EQ(FileValue("viewer_web", "key_file"), Case.Key);
  }
  // One at a time, each file is checked on its own only.
  Reload();
  EXPECT_EQ(Set(nlohmann::json({{"cert_file", Certs.ServerCert}}).dump()), "{}");
  EXPECT_EQ(Set(nlohmann::json({{"key_file", Certs.OtherServerKey}}).dump()), "{}");
  EXPECT_EQ(Get()["key_file"], Certs.OtherServerKey);
}

TEST_F(AdminConfig, PasswordChange) {
  const struct {
    const char* Body;
    const char* Response;
  } Refusals[] = {
      {"nope", R"({"error":"Invalid JSON"})"},
      {R"({"old":"Admin-Pass-1"})", R"({"error":"New password is required"})"},
      {R"({"old":"admin-pass-1","new":"Next-Pass-2"})",
       R"({"error":"Current password is incorrect"})"},
      {R"({"old":"Admin-Pass-1","new":"Admin-Pass-1"})",
       R"({"error":"New password is the same as the current one"})"},
      {R"({"old":"Admin-Pass-1","new":"Next\nPass"})",
       R"({"error":"The new password holds a control character"})"},
  };
  test::TLogCapture Log;
  for (const auto& Refusal : Refusals) {
    const TAdminAnswer Answer = Call("/admin/password/change", Refusal.Body);
    EXPECT_EQ(Answer.Status, 200) << Refusal.Body;
    EXPECT_EQ(Answer.Response, Refusal.Response) << Refusal.Body;
  }
  EXPECT_EQ(Log.CountContaining("Admin: password change rejected (wrong current password)"), 1u);
  EXPECT_EQ(AdminPassword(), "Admin-Pass-1");

  const std::string Other =
      nlohmann::json::parse(AdminLogin(R"({"password":"Admin-Pass-1"})", "127.0.0.1"))
          .value("token", "");
  ASSERT_TRUE(IsAdminTokenValid(Other));
  EXPECT_EQ(
      Call("/admin/password/change", R"({"old":"Admin-Pass-1","new":"Next-Pass-2"})").Response,
      "{}");
  EXPECT_TRUE(Log.Has("Admin: password changed"));
  EXPECT_EQ(AdminPassword(), "Next-Pass-2");
  EXPECT_EQ(FileValue("admin", "password"), "(encrypted) Next-Pass-2");
  EXPECT_TRUE(IsAdminTokenValid(Token));
  EXPECT_FALSE(IsAdminTokenValid(Other));
  EXPECT_EQ(Log.Text().find("Next-Pass-2"), std::string::npos);
}

}  // namespace
}  // namespace orv

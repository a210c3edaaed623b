#include "core/IniUtils.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestSupport.h"
#include "api/ViewerBackend.h"
#include "controlplane/ControlPlane.h"
#include "core/CryptoUtils.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "intake/RingCentralSource.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/ReconcileQueue.h"
#include "kroll/link/KrollConn.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaHealthMonitor.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/RxClassifier.h"
#include "recognition/TavikBackend.h"
#include "recognition/TavikClient.h"

namespace orv {
namespace {

using test::ReadTextFile;
using test::TTempDir;
using test::WriteTextFile;

int CountOf(const std::string& Text, const std::string& Part) {
  int Count = 0;
  for (size_t Pos = Text.find(Part); Pos != std::string::npos; Pos = Text.find(Part, Pos + 1)) ++Count;
  return Count;
}

// A working folder holding orvanta.ini (or none) and an empty executable folder; Load
// runs the locator over them and keeps what it printed.
class IniUtils : public ::testing::Test {
 protected:
  std::string IniPath() const { return Work.File("orvanta.ini"); }

  void Load(const std::string* Text) {
    if (Text) WriteTextFile(IniPath(), *Text);
    ::testing::internal::CaptureStdout();
    LocateConfiguration(Work.Path().string(), Exe.Path().string() + "/");
    Console = ::testing::internal::GetCapturedStdout();
  }
  void Load(const std::string& Text) { Load(&Text); }
  void LoadNoFile() { Load(nullptr); }

  TTempDir Work;
  TTempDir Exe;
  std::string Console;
};

// ---- The reader and writer rules ----

TEST_F(IniUtils, ReaderRules) {
  const TIniFile Ini = TIniFile::FromText(
      "\xEF\xBB\xBF"
      "orphan=before any section\n"
      "  [ Kroll ]  \r\n"
      "; a comment\n"
      "  Host  =  10.0.0.5  \r\n"
      "flag\n"
      "empty=\n"
      "url=a=b\n"
      "[other]\n"
      "x=1\n"
      "[KROLL]\n"
      "host=ignored, repeated section\n");
  EXPECT_EQ(Ini.ReadString("kroll", "HOST", "d"), "10.0.0.5");
  EXPECT_EQ(Ini.ReadString("kroll", "url", "d"), "a=b");
  EXPECT_EQ(Ini.ReadString("kroll", "empty", "d"), "");
  EXPECT_EQ(Ini.ReadString("kroll", "flag", "d"), "d");
  EXPECT_EQ(Ini.ReadString("kroll", "orphan", "d"), "d");
  EXPECT_FALSE(Ini.SectionExists("orphan"));
  EXPECT_TRUE(Ini.SectionExists("OTHER"));
  EXPECT_EQ(Ini.ToText(), "[Kroll]\nHost=10.0.0.5\nflag\nempty=\nurl=a=b\n\n[other]\nx=1\n\n");
}

TEST_F(IniUtils, TypedReads) {
  struct TCase {
    const char* Value;
    int Integer;
    double Decimal;
    bool Boolean;
  };
  const TCase Cases[] = {
      {"42", 42, 42, false},        {"-7", -7, -7, false},         {"0x1F", 31, -1, false},
      {"0X1f", 31, -1, false},      {"$ff", 255, -1, false},       {"12abc", -1, -1, false},
      {"", -1, -1, false},          {"99999999999", -1, 99999999999.0, false},
      {"0.25", -1, 0.25, false},    {"+1.5", -1, 1.5, false},      {"1", 1, 1, false},
      {"yes", -1, -1, true},        {"TRUE", -1, -1, true},        {"On", -1, -1, true},
      {"y", -1, -1, false},         {"nan", -1, -1, false}};
  for (const TCase& Case : Cases) {
    const TIniFile Ini = TIniFile::FromText(std::string("[s]\nk=") + Case.Value + "\n");
    EXPECT_EQ(Ini.ReadInteger("s", "k", -1), Case.Integer) << Case.Value;
    EXPECT_EQ(Ini.ReadFloat("s", "k", -1), Case.Decimal) << Case.Value;
    EXPECT_EQ(Ini.ReadBool("s", "k", "Yes"), Case.Boolean) << Case.Value;
  }
  const TIniFile Empty;
  EXPECT_TRUE(Empty.ReadBool("s", "k", "Yes"));
  EXPECT_FALSE(Empty.ReadBool("s", "k", "No"));
}

TEST_F(IniUtils, WritesReplaceInPlaceAndAppendNewKeysAndSections) {
  TIniFile Ini = TIniFile::FromText("[a]\nx=1\ny=2\n");
  Ini.WriteString("A", "X", "10");
  Ini.WriteString("a", "z", "3");
  Ini.WriteBool("b", "on", true);
  Ini.WriteInteger("b", "n", -5);
  EXPECT_EQ(Ini.ToText(), "[a]\nx=10\ny=2\nz=3\n\n[b]\non=yes\nn=-5\n\n");
}

// ---- Loading ----

TEST_F(IniUtils, NoFileKeepsCompiledDefaults) {
  LoadNoFile();
  EXPECT_EQ(CountOf(Console, "There is no configuration file at "), 2);
  const std::vector<std::string> Report = ConfigReportLines();
  ASSERT_EQ(Report.size(), 4u);
  EXPECT_EQ(Report[0], "Config: working dir  = \"" + Work.Path().string() + "\"");
  EXPECT_EQ(Report[1], "Config: executable dir = \"" + Exe.Path().string() + "/\"");
  EXPECT_EQ(Report[2], "Config: no working-dir file at " + IniPath());
  EXPECT_EQ(Report[3], "Config: no executable-dir file at " + Exe.File("orvanta.ini") + " - using compiled defaults");
  EXPECT_EQ(ConfigFolder(), "");
  EXPECT_EQ(GetReconcileSettings().IntervalMinutes, 1);
  EXPECT_EQ(GetLlamaServerConfig().StartupTimeout, 120000);
  EXPECT_EQ(GetLlamaServerConfig().LlamaCppDir, "llama.cpp");
  EXPECT_EQ(GetBackendUrl(), "");
  EXPECT_EQ(GetBackendKey(), "");
  EXPECT_FALSE(BackendConfigured());
  EXPECT_EQ(GetUplinkSettings().UplinkMode, TUplinkMode::Direct);
  EXPECT_EQ(GetUplinkSettings().RxType, "ORVANTA");
  EXPECT_EQ(GetKrollLinkSettings().Password, TKrollLinkSettings().Password);
  EXPECT_EQ(AdminPassword().size(), 5u);

  TTempDir LogDir;
  const std::string LogPath = LogDir.File("service.log");
  OpenLogFile(LogPath);
  SetLogEcho(false);
  LogConfigSummary();
  CloseLogFile();
  SetLogEcho(true);
  const std::string Log = ReadTextFile(LogPath);
  EXPECT_NE(Log.find(" : Config: no executable-dir file at "), std::string::npos);
  EXPECT_NE(Log.find(" : Config: effective uplink transport = direct -> in-process Kroll (host not configured)\r\n"),
            std::string::npos);
}

TEST_F(IniUtils, FileWithOnlyALogSectionTakesReadDefaults) {
  Load("[log]\nverbose=yes\npath=/tmp/x.log\n");
  EXPECT_EQ(ConfigFolder(), Work.Path().string() + "/");
  EXPECT_EQ(GetUplinkSettings().RxType, "");
  EXPECT_EQ(GetUplinkSettings().SCode, "");
  EXPECT_EQ(GetReconcileSettings().IntervalMinutes, 60);
  EXPECT_EQ(GetLlamaServerConfig().StartupTimeout, 150000);
  EXPECT_EQ(GetLlamaServerConfig().LlamaCppDir, "inference");
  EXPECT_EQ(GetLlamaServerConfig().ContextSize, 32768);
  EXPECT_EQ(GetBackendUrl(), "http://127.0.0.1:8080");
  EXPECT_FALSE(InferenceUrlConfigured());
  EXPECT_TRUE(InferenceApiKeyDerived());
  EXPECT_EQ(GetBackendKey(), DeriveInferenceApiKey("", ""));
  EXPECT_FALSE(GetBackendKey().empty());
  EXPECT_TRUE(LogDebugOn());
  EXPECT_EQ(LogConfiguredPath(), "/tmp/x.log");
  EXPECT_EQ(GetControlPlaneSettings().PublicKey.substr(GetControlPlaneSettings().PublicKey.size() - 12),
            "vexa_pub.pem");
  const std::vector<std::string> Report = ConfigReportLines();
  ASSERT_EQ(Report.size(), 8u);
  EXPECT_EQ(Report[2], "Config: found working-dir file, loading " + IniPath());
  EXPECT_EQ(Report[3], "Config: loaded orvanta.ini from \"" + IniPath() + "\"");
  EXPECT_EQ(Report[4], "Config: [kroll] section present=False, url key present=False, host key present=False");
  EXPECT_EQ(Report[5], "Config: [kroll] uplink_mode = \"direct\" (requested \"\")");
  EXPECT_EQ(Report[6], "Config: resolved [kroll] url = \"\"");
  EXPECT_EQ(Report[7], "Config: resolved [kroll] host = \"\"");
  EXPECT_NE(Console.find("Loading configuration file from " + IniPath()), std::string::npos);
  EXPECT_NE(Console.find("Local inference parallel slots: 1\n"), std::string::npos);
  EXPECT_NE(Console.find("llama.cpp OCR backend enabled at: http://127.0.0.1:8080\n"), std::string::npos);
  EXPECT_NE(Console.find("OCR mode: llm_vision\n"), std::string::npos);
}

TEST_F(IniUtils, ExecutableFolderIsTheSecondCandidate) {
  WriteTextFile(Exe.File("orvanta.ini"), "[sqlite]\ndatabase=exe.db\n");
  LoadNoFile();
  EXPECT_EQ(SqliteDatabase(), "exe.db");
  EXPECT_EQ(ConfigFolder(), Exe.Path().string() + "/");
  EXPECT_EQ(ConfigReportLines()[3], "Config: found executable-dir file, loading " + Exe.File("orvanta.ini"));
}

TEST_F(IniUtils, NamesIgnoreCaseAndValuesAreTrimmed) {
  Load("[KROLL]\nHOST = 10.0.0.5\nPort=0x10\nLookup_Patient=1\nadd_adt= on \nTimeout_Ms=45000\n[Viewer_Web]\nPORT=$1F90\n");
  const TKrollLinkSettings Link = GetKrollLinkSettings();
  EXPECT_EQ(Link.Host, "10.0.0.5");
  EXPECT_EQ(Link.TimeoutMs, 45000);
  EXPECT_EQ(Link.Port, 16);
  EXPECT_FALSE(Link.LookupPatient);
  EXPECT_TRUE(Link.AddAdt);
  EXPECT_EQ(GetViewerWebSettings().Port, 8080);
  EXPECT_EQ(ConfigReportLines()[4],
            "Config: [kroll] section present=True, url key present=False, host key present=True");
}

TEST_F(IniUtils, RangesAreClamped) {
  struct TCase {
    const char* Text;
    std::function<double()> Effective;
    double Expected;
  };
  const TCase Cases[] = {
      {"[inference]\npdf_dpi=10", [] { return GetTavikBackendSettings().PdfDpi; }, 50},
      {"[inference]\npdf_dpi=900", [] { return GetTavikBackendSettings().PdfDpi; }, 600},
      {"[inference]\npdf_dpi=abc", [] { return GetTavikBackendSettings().PdfDpi; }, 200},
      {"[inference]\npdf_dpi=300", [] { return GetTavikBackendSettings().MaxPages; }, 50},
      {"[inference]\nmax_pages=7", [] { return GetTavikBackendSettings().MaxPages; }, 7},
      {"[inference]\nmax_pages=0", [] { return GetTavikBackendSettings().MaxPages; }, 50},
      {"[inference]\nmax_pages=-4", [] { return GetTavikBackendSettings().MaxPages; }, 50},
      {"[inference]\nmax_pages=many", [] { return GetTavikBackendSettings().MaxPages; }, 50},
      {"[inference]\npdf_dpi=300", [] { return GetTavikBackendSettings().MaxDrugs; }, 50},
      {"[inference]\nmax_drugs=7", [] { return GetTavikBackendSettings().MaxDrugs; }, 7},
      {"[inference]\nmax_drugs=0", [] { return GetTavikBackendSettings().MaxDrugs; }, 50},
      {"[inference]\nmax_drugs=-4", [] { return GetTavikBackendSettings().MaxDrugs; }, 50},
      {"[inference]\nhealth_check_timeout_ms=100", [] { return GetHealthCheckSettings().TimeoutMs; }, 500},
      {"[inference]\nhealth_check_timeout_ms=70000", [] { return GetHealthCheckSettings().TimeoutMs; }, 60000},
      {"[inference]\nhealth_check_interval_ms=-5", [] { return GetHealthCheckSettings().IntervalMs; }, 0},
      {"[inference]\nparallel_slots=0", [] { return GetLlamaServerConfig().ParallelSlots; }, 1},
      {"[control_plane]\npoll_interval_minutes=0", [] { return GetControlPlaneSettings().PollIntervalMinutes; }, 1},
      {"[control_plane]\npoll_interval_minutes=5000",
       [] { return GetControlPlaneSettings().PollIntervalMinutes; }, 1440},
      {"[classifier]\nmin_confidence=-0.2", [] { return GetClassifierSettings().MinConfidence; }, 0},
      {"[classifier]\nmin_confidence=1.5", [] { return GetClassifierSettings().MinConfidence; }, 1},
      {"[classifier]\nclass12_min_margin=0.3", [] { return GetClassifierSettings().Class12MinMargin; }, 0.3},
      {"[reconcile]\ninterval_minutes=0", [] { return GetReconcileSettings().IntervalMinutes; }, 1},
      {"[reconcile]\nwindow_days=-3", [] { return GetReconcileSettings().WindowDays; }, 1},
      {"[notifications]\ncooldown_sec=-1", [] { return GetNotificationSettings().CooldownSec; }, 0},
      {"[inference_proxy]\nparallel_slots=4", [] { return GetInferenceProxySettings().RunCapacity; }, 4},
      {"[inference_proxy]\nrun_capacity=0", [] { return GetInferenceProxySettings().RunCapacity; }, 1},
      {"[inference]\ntimeout=1234", [] { return GetInferenceProxySettings().TimeoutMs; }, 1234},
      {"[inference]\ntimeout=1234", [] { return GetTavikClientSettings().TimeoutMs; }, 1234},
      // A time-out of 0 would mean none at all to the HTTP layer.
      {"[inference]\ntimeout=0", [] { return GetTavikClientSettings().TimeoutMs; }, 300000},
      {"[inference]\ntimeout=-5", [] { return GetTavikClientSettings().TimeoutMs; }, 300000},
      {"[inference]\ntimeout=0", [] { return GetInferenceProxySettings().TimeoutMs; }, 300000},
      {"[inference]\nmax_tokens=4096", [] { return GetLlamaServerConfig().ContextSize; }, 4096},
      {"[inference]\nmax_tokens=4096\ncontext_size=8192", [] { return GetLlamaServerConfig().ContextSize; }, 8192},
  };
  for (const TCase& Case : Cases) {
    Load(Case.Text);
    EXPECT_EQ(Case.Effective(), Case.Expected) << Case.Text;
  }
}

TEST_F(IniUtils, DerivedModelServerAddressAndKey) {
  Load("[kroll]\nstoretelephone= 555-0100 \nscode=ENC:" + EncryptValue("abc").substr(4) +
       "\n[inference]\nurl=https://models.example/\napi_key=" + EncryptValue("key-1") + "\nhost=10.1.1.1\nport=9000\n");
  EXPECT_EQ(GetBackendUrl(), "https://models.example/");
  EXPECT_TRUE(InferenceUrlConfigured());
  EXPECT_EQ(GetBackendKey(), "key-1");
  EXPECT_FALSE(InferenceApiKeyDerived());
  EXPECT_EQ(LlamaServerLocalUrl(), "http://10.1.1.1:9000");

  Load("[kroll]\nstoretelephone= 555-0100 \nscode=" + EncryptValue("abc") + "\n");
  EXPECT_TRUE(InferenceApiKeyDerived());
  EXPECT_EQ(GetBackendKey(), DeriveInferenceApiKey("555-0100", "abc"));
  EXPECT_NE(GetBackendKey(), DeriveInferenceApiKey("555-0100", "abd"));
}

TEST_F(IniUtils, EncryptedValuesDecryptOrBecomeEmpty) {
  struct TCase {
    std::string Stored;
    std::string Expected;
    std::string Warning;
  };
  const TCase Cases[] = {
      {EncryptValue("s3cret"), "s3cret", ""},
      {"enc:" + EncryptValue("lower prefix").substr(4), "lower prefix", ""},
      // A value typed in another encoding is read as it was stored.
      {EncryptValue("caf\xE9 p\xE2ss"), "caf\xE9 p\xE2ss", ""},
      {"ENC:" + Base64Encode(TBytes(16, 1)), "",
       "WARNING: Failed to decrypt [notifications].smtp_password: Encrypted data too short \xE2\x80\x94 treating as empty"},
      {"ENC:" + Base64Encode(TBytes(32, 7)), "", "WARNING: Failed to decrypt [notifications].smtp_password: BCryptDecrypt failed"},
  };
  for (const TCase& Case : Cases) {
    const std::string Text =
        "[notifications]\nsmtp_password=" + Case.Stored + "\n[ringcentral]\nlast_fax_date=2026-03-01T08:00:00Z\n";
    Load(Text);
    EXPECT_EQ(GetNotificationSettings().SmtpPassword, Case.Expected) << Case.Stored;
    if (!Case.Warning.empty()) {
      EXPECT_NE(Console.find(Case.Warning), std::string::npos) << Console;
    }
    EXPECT_EQ(Console.find("Sensitive config values encrypted"), std::string::npos);
    EXPECT_EQ(ReadTextFile(IniPath()), Text) << "an ENC: value is never rewritten";
  }
}

TEST_F(IniUtils, PlainSensitiveValuesAreEncryptedAndSavedOnce) {
  LoadNoFile();
  const std::string AdminDefault = AdminPassword();
  Load("; pharmacy settings\n[notifications]\nsmtp_password=mail-pass\n[control_plane]\napi_key=cp-key\n"
       "[admin]\npassword=" + AdminDefault + "\n[ringcentral]\nlast_fax_date=2026-03-01T08:00:00Z\n");
  EXPECT_EQ(GetNotificationSettings().SmtpPassword, "mail-pass");
  EXPECT_EQ(GetControlPlaneSettings().ApiKey, "cp-key");
  EXPECT_NE(Console.find("Encrypted sensitive config value [notifications].smtp_password\n"), std::string::npos);
  EXPECT_NE(Console.find("Encrypted sensitive config value [control_plane].api_key\n"), std::string::npos);
  EXPECT_EQ(CountOf(Console, "Sensitive config values encrypted in INI file\n"), 1);
  const TIniFile Saved = TIniFile::FromFile(IniPath());
  EXPECT_TRUE(IsEncryptedValue(Saved.ReadString("notifications", "smtp_password", "")));
  EXPECT_EQ(DecryptValue(Saved.ReadString("control_plane", "api_key", "")), "cp-key");
  EXPECT_EQ(Saved.ReadString("admin", "password", ""), AdminDefault) << "the default stays plain";
  EXPECT_EQ(ReadTextFile(IniPath()).find("; pharmacy"), std::string::npos) << "comments are not written back";

  // A second start finds nothing left to encrypt and leaves the file alone.
  const std::string After = ReadTextFile(IniPath());
  Load(nullptr);
  EXPECT_EQ(GetNotificationSettings().SmtpPassword, "mail-pass");
  EXPECT_EQ(Console.find("Encrypted sensitive"), std::string::npos);
  EXPECT_EQ(ReadTextFile(IniPath()), After);
}

TEST_F(IniUtils, MissingOrBadCursorStartsAnHourAgoAndIsSaved) {
  for (const char* Stored : {"", "not a date"}) {
    Load(std::string("[ringcentral]\nlast_fax_date=") + Stored + "\n");
    const auto Age = std::chrono::system_clock::now() - GetRingCentralCursor();
    EXPECT_GT(Age, std::chrono::minutes(59));
    EXPECT_LT(Age, std::chrono::minutes(61));
    const std::string Saved = TIniFile::FromFile(IniPath()).ReadString("ringcentral", "last_fax_date", "");
    EXPECT_EQ(Saved, FormatIsoUtcDate(GetRingCentralCursor()));
  }
  Load("[ringcentral]\nlast_fax_date=2026-03-01T08:00:00.250Z\nserver_url=https://rc.test\n");
  EXPECT_EQ(FormatIsoUtcDate(GetRingCentralCursor()), "2026-03-01T08:00:00Z");
  EXPECT_EQ(GetRingCentralSettings().TokenUrl, "https://rc.test/restapi/oauth/token");
  EXPECT_EQ(GetRingCentralSettings().MessageStoreUrl, "https://rc.test/restapi/v1.0/account/~/extension/~/message-store");
}

TEST_F(IniUtils, UplinkModeIsParsedAndAutoResolvedAtLoad) {
  struct TCase {
    const char* Kroll;
    TUplinkMode Expected;
    const char* Description;
  };
  const TCase Cases[] = {
      {"uplink_mode=auto\nhost=10.0.0.9\nurl=https://relay", TUplinkMode::Direct, "in-process Kroll 10.0.0.9:38332"},
      {"uplink_mode=auto\nurl=https://relay", TUplinkMode::Pellwire, "Pellwire https://relay"},
      {"uplink_mode=PELL-WIRE", TUplinkMode::Pellwire, "Pellwire (url not configured)"},
      {"uplink_mode=Kroll\nurl=https://relay", TUplinkMode::Direct, "in-process Kroll (host not configured)"},
      {"uplink_mode=xyz\nurl=https://relay", TUplinkMode::Pellwire, "Pellwire https://relay"},
      {"host=kroll.local:4000", TUplinkMode::Direct, "in-process Kroll kroll.local:4000"},
  };
  for (const TCase& Case : Cases) {
    Load(std::string("[kroll]\n") + Case.Kroll + "\n");
    EXPECT_EQ(GetUplinkSettings().UplinkMode, Case.Expected) << Case.Kroll;
    EXPECT_EQ(DescribeUplinkBackend(), Case.Description) << Case.Kroll;
  }
  Load("[kroll]\nuplink_mode=auto\nurl=https://relay\n");
  EXPECT_EQ(ConfigReportLines()[5], "Config: [kroll] uplink_mode = \"pellwire\" (requested \"auto\")");
}

TEST_F(IniUtils, UrlPasswordsNeverReachTheReportTheConsoleOrTheLog) {
  test::TLogCapture Logs;
  Load("[kroll]\nuplink_mode=pellwire\nurl=https://store:relay-secret@relay.test/newrx\n"
       "[inference]\nurl=http://ocr:model-secret@127.0.0.1:8080\n");
  LogConfigSummary();
  std::string Report;
  for (const std::string& Line : ConfigReportLines()) Report += Line + "\n";
  for (const std::string& Text : {Report, Console, Logs.Text()}) {
    EXPECT_EQ(Text.find("relay-secret"), std::string::npos) << Text;
    EXPECT_EQ(Text.find("model-secret"), std::string::npos) << Text;
  }
  EXPECT_NE(Report.find("Config: resolved [kroll] url = \"https://store:***@relay.test/newrx\""),
            std::string::npos)
      << Report;
  EXPECT_NE(Console.find("llama.cpp OCR backend enabled at: http://ocr:***@127.0.0.1:8080\n"),
            std::string::npos)
      << Console;
  EXPECT_TRUE(Logs.Has("Config: effective uplink transport = pellwire -> Pellwire "
                       "https://store:***@relay.test/newrx"))
      << Logs.Text();
  EXPECT_EQ(GetRelaySettings().Url, "https://store:relay-secret@relay.test/newrx") << "used whole";
}

TEST_F(IniUtils, ProxyKeysAndConsoleLines) {
  Load("[inference_proxy]\nenabled=yes\nmax_queue_size=7\napi_keys= k1=one , ,k2=two=2 \n"
       "[notifications]\nenabled=yes\nsmtp_host=mail.test\nfrom=a@test\nrecipients=b@test\nSMTP_TLS=SSL\n"
       "[inference]\nocr_mode=tesseract_llm\nauto_start=on\n[tesseract]\npath=/usr/bin/tesseract\n"
       "[imagemagick]\nenabled=yes\npath=/usr/bin/convert\n[classifier]\nenabled=no\n");
  EXPECT_EQ(GetProxyApiKeys(), (std::vector<std::string>{"k1=one", "k2=two=2"}));
  EXPECT_EQ(GetNotificationSettings().SmtpTls, "ssl");
  for (const char* Line : {"Inference proxy enabled, 2 API key(s), max queue: 7\n",
                           "Failure notifications enabled (smtp mail.test:587, recipients: b@test)\n",
                           "llama-server auto-start enabled, will start on service startup\n",
                           "Tesseract OCR enabled: /usr/bin/tesseract (lang=eng)\n",
                           "ImageMagick preprocessing enabled, path: /usr/bin/convert\n", "Rx classifier disabled\n"}) {
    EXPECT_NE(Console.find(Line), std::string::npos) << Line;
  }
  Load("[notifications]\nenabled=yes\n[inference]\nocr_mode=tesseract_llm\n");
  EXPECT_NE(Console.find("WARNING: notifications enabled but smtp_host/from/recipients incomplete\n"), std::string::npos);
  EXPECT_NE(Console.find("WARNING: ocr_mode=tesseract_llm but [tesseract] path is not set"), std::string::npos);
  EXPECT_NE(Console.find("WARNING: Rx classifier configured but"), std::string::npos);
}

TEST_F(IniUtils, ClassifierFilesResolveBesideExecutableOrWorkingFolder) {
  WriteTextFile(Work.File("bundle.rxtpl"), "x");
  const std::string Absolute = Work.File("bundle.rxtpl");
  EXPECT_EQ(ResolveConfigPath("  " + Absolute + " "), Absolute);
  EXPECT_EQ(ResolveConfigPath(""), "");
  const auto Previous = std::filesystem::current_path();
  std::filesystem::current_path(Work.Path());
  EXPECT_EQ(ResolveConfigPath("bundle.rxtpl"), (Work.Path() / "bundle.rxtpl").string());
  EXPECT_EQ(ResolveConfigPath("missing.rxtpl"), "");
  std::filesystem::create_directory(Work.Path() / "folder");
  EXPECT_EQ(ResolveConfigPath("folder"), "") << "only a file counts";
  Load("[classifier]\nbundle=bundle.rxtpl\n");
  std::filesystem::current_path(Previous);
  EXPECT_TRUE(ClassifierEnabled());
  EXPECT_NE(Console.find("Rx classifier enabled\n"), std::string::npos);
}

TEST_F(IniUtils, ShippedConfigurationLoadsCleanly) {
  const std::string Shipped = ReadTextFile(std::string(ORVANTA_SOURCE_DIR) + "/orvanta.ini");
  Load(Shipped);
  EXPECT_EQ(SqliteDatabase(), "data/orvanta.db");
  EXPECT_EQ(GetImageSourceSettings().Entry, "entry");
  EXPECT_FALSE(GetReconcileSettings().Enabled);
  EXPECT_FALSE(ControlPlaneEnabled());
  EXPECT_EQ(GetViewerWebSettings().Port, 8082);
  EXPECT_EQ(GetUplinkSettings().UplinkMode, TUplinkMode::Direct);
  EXPECT_EQ(ReadTextFile(IniPath()), Shipped) << "nothing to encrypt or fill in: the file stays as shipped";
  EXPECT_EQ(Console.find("WARNING: Failed"), std::string::npos);
}

// ---- Writers ----

TEST_F(IniUtils, WriteConfigValueEncryptsSensitivePairsInAnyCase) {
  Load("[admin]\n");
  struct TCase {
    const char* Section;
    const char* Key;
    const char* Value;
    bool Encrypted;
  };
  const TCase Cases[] = {{"admin", "password", "pw1", true},        {"kroll", "password", "pw2", true},
                         {"Admin", "Password", "pw3", true},        {"KROLL", "SCode", "pw4", true},
                         {"viewer_web", "key_password", "pw5", true},
                         {"inference_proxy", "api_keys", "", false}, {"kroll", "host", "10.0.0.1", false}};
  for (const TCase& Case : Cases) {
    WriteConfigValue(Case.Section, Case.Key, Case.Value);
    const std::string Stored = TIniFile::FromFile(IniPath()).ReadString(Case.Section, Case.Key, "?");
    EXPECT_EQ(IsEncryptedValue(Stored), Case.Encrypted) << Case.Section << "." << Case.Key;
    EXPECT_EQ(Case.Encrypted ? DecryptValue(Stored) : Stored, Case.Value);
  }
}

TEST_F(IniUtils, RewrittenFileWithEncryptedValuesIsOwnerOnly) {
  test::TUmaskScope Umask(022);
  struct TCase {
    const char* What;
    std::string Text;  // the file before, made 0644
    std::function<void()> Rewrite;
    int Mode;
  };
  const std::string Enc = "[control_plane]\napi_key=" + EncryptValue("cp-key") + "\n";
  const TCase Cases[] = {
      {"plain secret encrypted at load", "[notifications]\nsmtp_password=mail-pass\n",
       [this] { Load(nullptr); }, 0600},
      {"writer on a file that holds an ENC: value", Enc,
       [this] {
         Load(nullptr);
         WriteConfigValue("kroll", "host", "10.0.0.1");
       },
       0600},
      {"writer adding the first secret", "[kroll]\nhost=a\n",
       [this] {
         Load(nullptr);
         WriteConfigValue("admin", "password", "pw");
       },
       0600},
      {"no secret: the old permissions stay", "[kroll]\nhost=a\n",
       [this] {
         Load(nullptr);
         WriteConfigValue("kroll", "host", "b");
       },
       0644},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    WriteTextFile(IniPath(), Case.Text);
    chmod(IniPath().c_str(), 0644);
    Case.Rewrite();
    EXPECT_NE(ReadTextFile(IniPath()), Case.Text) << "rewritten";
    EXPECT_EQ(test::FileMode(IniPath()), Case.Mode);
  }
}

TEST_F(IniUtils, ValueWithLineBreakIsRefusedAndNothingWritten) {
  Load("[kroll]\nhost=a\n");
  const std::string Before = ReadTextFile(IniPath());
  for (const char* Value : {"b\n[admin]\npassword=x", "b\rc"}) {
    try {
      WriteConfigValue("kroll", "host", Value);
      ADD_FAILURE() << "written";
    } catch (const EConfigError& Error) {
      EXPECT_STREQ(Error.what(), "Configuration value [kroll].host contains a line break");
    }
  }
  EXPECT_THROW(SetAppliedVersion("prompts", "1\n2"), EConfigError);
  EXPECT_EQ(GetAppliedVersion("prompts"), "");
  EXPECT_EQ(ReadTextFile(IniPath()), Before);
}

TEST_F(IniUtils, SaveCutOffMidwayLeavesTheOldFileWhole) {
  const std::string Original = "[kroll]\nhost=" + std::string(200, 'h') + "\n\n";
  Load(Original);
  const std::string Before = ReadTextFile(IniPath());
  // A file-size limit makes the write of the new text fail partway, as a full disk would.
  signal(SIGXFSZ, SIG_IGN);
  rlimit Old{};
  getrlimit(RLIMIT_FSIZE, &Old);
  rlimit Small = Old;
  Small.rlim_cur = 100;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  EXPECT_THROW(WriteConfigValue("kroll", "url", std::string(300, 'u')), EConfigError);
  setrlimit(RLIMIT_FSIZE, &Old);
  EXPECT_EQ(ReadTextFile(IniPath()), Before);
  int Files = 0;
  for (const auto& Entry : std::filesystem::directory_iterator(Work.Path())) {
    ++Files;
    EXPECT_EQ(Entry.path().filename(), "orvanta.ini") << "no temporary file is left behind";
  }
  EXPECT_EQ(Files, 1);
}

TEST_F(IniUtils, LoadThatCannotSaveKeepsTheOldFileAndStillLoads) {
  const std::string Text = "[admin]\npassword=" + std::string(5000, 'p') + "\n";
  WriteTextFile(IniPath(), Text);
  signal(SIGXFSZ, SIG_IGN);
  rlimit Old{};
  getrlimit(RLIMIT_FSIZE, &Old);
  rlimit Small = Old;
  // Room for the captured console, not for the encrypted file.
  Small.rlim_cur = 4000;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &Small), 0);
  Load(nullptr);
  setrlimit(RLIMIT_FSIZE, &Old);
  EXPECT_EQ(AdminPassword(), std::string(5000, 'p'));
  EXPECT_NE(Console.find("WARNING: Cannot save configuration file"), std::string::npos) << Console;
  EXPECT_EQ(Console.find("Sensitive config values encrypted in INI file"), std::string::npos);
  EXPECT_EQ(ReadTextFile(IniPath()), Text);
}

TEST_F(IniUtils, UnreadableFileIsAClearError) {
  std::filesystem::create_directory(IniPath());
  EXPECT_THROW(LoadConfiguration(IniPath()), EConfigError);
}

TEST_F(IniUtils, WithoutALoadedFileWritersUseTheWorkingFolderOrDoNothing) {
  LoadNoFile();
  const auto Previous = std::filesystem::current_path();
  std::filesystem::current_path(Work.Path());
  SaveRingCentralCursor(std::chrono::system_clock::now());
  SaveNotificationSettings();
  EXPECT_FALSE(std::filesystem::exists(IniPath()));
  WriteConfigValue("kroll", "host", "10.0.0.2");
  SaveInferenceProxySettings();
  std::filesystem::current_path(Previous);
  const TIniFile Saved = TIniFile::FromFile(IniPath());
  EXPECT_EQ(Saved.ReadString("kroll", "host", ""), "10.0.0.2");
  EXPECT_EQ(Saved.ReadString("inference_proxy", "max_queue_size", ""), "100");
}

TEST_F(IniUtils, ProxySettingsSaveOneEncryptedKeyList) {
  Load("[inference_proxy]\nparallel_slots=3\n");
  SaveInferenceProxySettings();
  TIniFile Saved = TIniFile::FromFile(IniPath());
  EXPECT_EQ(Saved.ReadString("inference_proxy", "api_keys", "?"), "");
  EXPECT_EQ(Saved.ReadString("inference_proxy", "enabled", ""), "no");
  EXPECT_EQ(Saved.ReadString("inference_proxy", "run_capacity", ""), "3");
  SetProxyApiKeys({"k1=first", "k2=second"});
  TInferenceProxySettings Proxy = GetInferenceProxySettings();
  Proxy.Enabled = true;
  Proxy.MaxQueueSize = 12;
  SetInferenceProxySettings(Proxy);
  SaveInferenceProxySettings();
  Saved = TIniFile::FromFile(IniPath());
  EXPECT_EQ(DecryptValue(Saved.ReadString("inference_proxy", "api_keys", "")), "k1=first,k2=second");
  Load(nullptr);
  EXPECT_EQ(GetProxyApiKeys(), (std::vector<std::string>{"k1=first", "k2=second"}));
  EXPECT_EQ(GetInferenceProxySettings().MaxQueueSize, 12);
  EXPECT_TRUE(GetInferenceProxySettings().Enabled);
}

TEST_F(IniUtils, NotificationSettingsSaveTheWholeSectionInOrder) {
  Load("[notifications]\nsmtp_host=old\n");
  TNotificationSettings Notify = GetNotificationSettings();
  Notify.Enabled = true;
  Notify.SmtpHost = "mail.test";
  Notify.SmtpPassword = "pw";
  Notify.CooldownSec = 60;
  SetNotificationSettings(Notify);
  SaveNotificationSettings();
  const std::string Text = ReadTextFile(IniPath());
  const size_t Start = Text.find("[notifications]\n");
  ASSERT_NE(Start, std::string::npos);
  std::vector<std::string> Keys;
  for (size_t Pos = Text.find('\n', Start) + 1; Pos < Text.size() && Text[Pos] != '\n';) {
    const size_t End = Text.find('\n', Pos);
    Keys.push_back(Text.substr(Pos, Text.find('=', Pos) - Pos));
    Pos = End + 1;
  }
  EXPECT_EQ(Keys, (std::vector<std::string>{"smtp_host", "enabled", "on_uplink_failure", "on_exception", "mailsend_path",
                                            "smtp_port", "smtp_tls", "smtp_user", "smtp_password", "from", "from_name",
                                            "recipients", "cooldown_sec", "attach_source"}));
  Load(nullptr);
  EXPECT_EQ(GetNotificationSettings().SmtpHost, "mail.test");
  EXPECT_EQ(GetNotificationSettings().SmtpPassword, "pw");
  EXPECT_EQ(GetNotificationSettings().CooldownSec, 60);
  EXPECT_TRUE(GetNotificationSettings().Enabled);
}

TEST_F(IniUtils, GatewayNodeLists) {
  struct TCase {
    const char* Text;
    std::vector<std::string> Gateway;
    std::string Source;
    std::string Preferred;
  };
  const TCase Cases[] = {
      {"[control_plane]\nurl= https://a.test/ , https://A.test ; https://b.test// ,\npreferred_node=https://b.test/",
       {"https://a.test/", "https://b.test"}, "control_plane", "https://b.test"},
      {"[inference]\nurl=https://m.test/\npreferred_node=https://m.test", {"https://m.test"}, "inference",
       "https://m.test"},
      {"[inference]\nnodes=https://n1;https://n2\nurl=https://m.test\n[control_plane]\npreferred_node=https://x",
       {"https://n1", "https://n2"}, "inference", ""},
      {"[log]\n", {}, "", ""},
  };
  for (const TCase& Case : Cases) {
    Load(Case.Text);
    std::vector<std::string> Expected = Case.Gateway;
    for (std::string& Node : Expected) Node = NormalizeNodeUrl(Node);
    EXPECT_EQ(GatewayNodes(), Expected) << Case.Text;
    EXPECT_EQ(GatewayNodesSource(), Case.Source) << Case.Text;
    EXPECT_EQ(PreferredNode(), Case.Preferred) << Case.Text;
  }
  EXPECT_EQ(NormalizeNodeUrl("  https://a.test/// "), "https://a.test");
}

TEST_F(IniUtils, WritersAreReadBackByTheLoader) {
  Load("[control_plane]\nurl=https://g1.test,https://g2.test\napplied_prompts= 1.2 \n");
  EXPECT_EQ(GetAppliedVersion("PROMPTS"), "1.2");
  EXPECT_EQ(GetAppliedVersion("site"), "");
  SetAppliedVersion("Classifier", "7");
  SetAppliedVersion("prompts", "");
  SetPreferredNode(" https://g2.test/ ");
  EXPECT_EQ(PreferredNode(), "https://g2.test");
  const auto Cursor = std::chrono::sys_days{std::chrono::year{2026} / 2 / 3} + std::chrono::hours(4);
  SaveRingCentralCursor(Cursor);
  const std::string Text = ReadTextFile(IniPath());
  EXPECT_NE(Text.find("applied_classifier=7\n"), std::string::npos);
  EXPECT_NE(Text.find("last_fax_date=2026-02-03T04:00:00Z\n"), std::string::npos);

  Load(nullptr);
  EXPECT_EQ(GetAppliedVersion("classifier"), "7");
  EXPECT_EQ(GetAppliedVersion("prompts"), "");
  EXPECT_EQ(PreferredNode(), "https://g2.test");
  EXPECT_EQ(GetRingCentralCursor(), Cursor);

  WriteConfigValue("control_plane", "url", "https://g3.test");
  ReloadGatewayNodes();
  EXPECT_EQ(GatewayNodes(), (std::vector<std::string>{"https://g3.test"}));
  EXPECT_EQ(PreferredNode(), "");
}

TEST_F(IniUtils, ConcurrentWritersLoseNoValue) {
  Load("[log]\n");
  constexpr int kWrites = 40;
  auto Writer = [](const char* Prefix) {
    for (int Index = 0; Index < kWrites; ++Index) {
      WriteConfigValue("load", Prefix + std::to_string(Index), std::to_string(Index));
    }
  };
  std::thread First(Writer, "a");
  std::thread Second(Writer, "b");
  std::thread Third([] {
    for (int Index = 0; Index < kWrites; ++Index) SaveRingCentralCursor(std::chrono::system_clock::now());
  });
  First.join();
  Second.join();
  Third.join();
  const TIniFile Saved = TIniFile::FromFile(IniPath());
  for (int Index = 0; Index < kWrites; ++Index) {
    EXPECT_EQ(Saved.ReadString("load", "a" + std::to_string(Index), ""), std::to_string(Index));
    EXPECT_EQ(Saved.ReadString("load", "b" + std::to_string(Index), ""), std::to_string(Index));
  }
}

TEST_F(IniUtils, SettingsReplacedAtRunTimeAreReadWithoutARace) {
  LoadNoFile();
  std::atomic<bool> Stop{false};
  std::thread Reader([&] {
    while (!Stop.load()) {
      const std::string Url = GetBackendUrl();
      EXPECT_TRUE(Url.empty() || Url.rfind("http://", 0) == 0);
      EXPECT_FALSE(AdminPassword().empty());
    }
  });
  for (int Index = 0; Index < 2000; ++Index) {
    SetBackendUrl("http://node-" + std::to_string(Index) + ".test:8080/a/long/enough/path/to/allocate");
    SetAdminPassword("password-" + std::to_string(Index) + "-long-enough-to-allocate");
  }
  Stop.store(true);
  Reader.join();
}

TEST_F(IniUtils, BuiltInKeyWarningNamesEachKeyNotSet) {
  const std::string DbLine =
      "WARNING: ORVANTA_DB_KEY is not set: the database is encrypted with the built-in key that "
      "every installation shares; a site must set its own key in ORVANTA_DB_KEY";
  const std::string EncLine =
      "WARNING: ORVANTA_ENC_KEY is not set: \"ENC:\" values are encrypted with the built-in key "
      "that every installation shares; a site must set its own key in ORVANTA_ENC_KEY";
  const std::string SiteEncKey(64, 'a');
  struct TCase {
    const char* DbKey;  // nullptr: unset
    const char* EncKey;
    std::vector<std::string> Lines;
  } Cases[] = {
      {nullptr, nullptr, {DbLine, EncLine}},   {"", "", {DbLine, EncLine}},
      {"site-db-key", nullptr, {EncLine}},     {nullptr, SiteEncKey.c_str(), {DbLine}},
      {"site-db-key", SiteEncKey.c_str(), {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.DbKey ? Case.DbKey : "(unset)") + " / " +
                 (Case.EncKey ? Case.EncKey : "(unset)"));
    for (const auto& [Name, Value] :
         {std::pair{"ORVANTA_DB_KEY", Case.DbKey}, std::pair{"ORVANTA_ENC_KEY", Case.EncKey}}) {
      if (Value)
        setenv(Name, Value, 1);
      else
        unsetenv(Name);
    }
    test::TLogCapture Log;
    LogBuiltInKeyWarnings();
    EXPECT_EQ(Log.Lines(), Case.Lines);
  }
  unsetenv("ORVANTA_DB_KEY");
  unsetenv("ORVANTA_ENC_KEY");
}

TEST_F(IniUtils, DatabaseKeyComesFromTheEnvironment) {
  const std::string BuiltIn = DatabaseKey();
  EXPECT_EQ(BuiltIn.size(), 9u);
  setenv("ORVANTA_DB_KEY", "from-env", 1);
  EXPECT_EQ(DatabaseKey(), "from-env");
  unsetenv("ORVANTA_DB_KEY");
  EXPECT_EQ(DatabaseKey(), BuiltIn);
}

}  // namespace
}  // namespace orv

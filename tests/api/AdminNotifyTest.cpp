/*
 * Tests the admin notification routes (get, set, test mail and test crash), each called through
 * the admin request dispatcher with a token from a fresh login. SetUp writes a temporary ini with
 * an admin password and a notification section, loads it and logs in. Tests that loop call SetUp
 * again, so each case starts from that file. Settings are checked through the get answer, the raw
 * ini value and the log lines the set route writes. Mail goes to a local SMTP sink through the
 * built mail tool, and TearDown waits for the mail threads before clearing the settings.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "TestSupport.h"
#include "api/AdminApi.h"
#include "api/AdminNotify.h"
#include "core/CrashReporter.h"
#include "core/CryptoUtils.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/Notifier.h"
#include "core/SmtpHost.h"
#include "fakes/SmtpSink.h"

namespace orv {
namespace {

using nlohmann::json;

// Path of the mail tool in the build directory. Both the ini and the expected get answer use it.
const std::string kMailTool = std::string(ORVANTA_BINARY_DIR) + "/orvanta-mailsend";

// Settings from a temporary orvanta.ini whose mail tool is the real one built beside the
// service; a logged-in administrator.
class AdminNotify : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAdminAccess();
    test::WriteTextFile(
        Ini(), "[admin]\npassword = Admin-Pass-1\n[notifications]\nmailsend_path = " + kMailTool +
                   "\nsmtp_password = Smtp-Secret-0123456789\n");
    LoadConfiguration(Ini());
    Token =
        json::parse(AdminLogin(R"({"password":"Admin-Pass-1"})", "127.0.0.1")).value("token", "");
    // A 36-character token marks a successful login, so SetUp stops the test early otherwise.
    ASSERT_EQ(Token.size(), 36u);
  }
  void TearDown() override {
    // Mail is sent on separate threads, which must end before the settings are reset for the next
    // test.
    EXPECT_TRUE(test::WaitForMailThreads());
    ResetAdminAccess();
    SetNotificationSettings(TNotificationSettings());
  }

  std::string Ini() const { return Dir.File("orvanta.ini"); }
  TAdminAnswer Call(const std::string& Path, const std::string& Body = "{}") {
    return HandleAdminRequest(Path, Body, Token, "", "127.0.0.1");
  }
  json Get() { return json::parse(Call("/admin/notify/get").Response); }
  std::optional<std::string> FileValue(const std::string& Key) const {
    const TIniFile File = TIniFile::FromFile(Ini());
    if (!File.ValueExists("notifications", Key)) return std::nullopt;
    const std::string Stored = File.ReadString("notifications", Key, "");
    // Encrypted values come back decrypted with an "(encrypted) " prefix, so a case can tell an
    // encrypted value from plain text. A missing key gives nullopt, unlike a key stored empty.
    return IsEncryptedValue(Stored) ? "(encrypted) " + DecryptValue(Stored) : Stored;
  }
  // The sink as the mail server, notifications on, through the set route.
  void UseSink(const test::TSmtpSink& Sink) {
    // Turns notifications on with the sink as host and port, no TLS, no credentials and a zero
    // cooldown. "{}" is the answer of a set that refused nothing.
    ASSERT_EQ(Call("/admin/notify/set",
                   R"({"enabled":true,"smtp_host":"127.0.0.1","smtp_port":)" +
                       std::to_string(Sink.Port()) +
                       R"(,"smtp_tls":"none","smtp_user":"","smtp_password":"",)"
                       R"("from":"fax@example.test","recipients":"ops@example.test",)"
                       R"("cooldown_sec":0})")
                  .Response,
              "{}");
  }

  test::TTempDir Dir;
  std::string Token;
};

TEST_F(AdminNotify, GetShowsTheSettingsInOrderWithThePasswordMasked) {
  // The body is not JSON, yet get ignores it and answers.
  const std::string Text = Call("/admin/notify/get", "ignored").Response;
  EXPECT_EQ(Text.find("Smtp-Secret"), std::string::npos);
  const nlohmann::ordered_json Shown = nlohmann::ordered_json::parse(Text);
  std::vector<std::string> Keys;
  for (const auto& Item : Shown.items()) Keys.push_back(Item.key());
  EXPECT_EQ(Keys, (std::vector<std::string>{
                      "enabled", "on_uplink_failure", "on_exception", "mailsend_path", "smtp_host",
                      "smtp_port", "smtp_tls", "smtp_user", "smtp_password", "smtp_password_set",
                      "from", "from_name", "recipients", "cooldown_sec", "attach_source"}));
  // The mask has one star per hidden character and shows only the last four, so the secret never
  // appears in the text.
  EXPECT_EQ(Shown["smtp_password"], "******************6789");
  EXPECT_EQ(Shown["smtp_password_set"], true);
  EXPECT_EQ(Shown["mailsend_path"], kMailTool);
  // The ini names no port, so this is the default.
  EXPECT_EQ(Shown["smtp_port"], 587);
}

TEST_F(AdminNotify, SetMembersThenGetAndFile) {
  struct TCase {
    std::string Body;
    std::string Key;
    json Shown;
    std::optional<std::string> File;  // [notifications] <Key> after the set
    std::string Response = "{}";
    std::string ExtraLog = "";  // an "Admin:" line before the summary line
  };
  // Malformed numbers fall back to defaults (300 for the cooldown, 587 for the port), and a
  // negative cooldown becomes 0. A refused value keeps the old one but returns an error and writes
  // an extra log line. A value made of stars leaves the stored password as it was, while an empty
  // one clears it and keeps the key. mailsend_path changes only in the ini file.
  const std::vector<TCase> Cases = {
      {R"({"cooldown_sec":-5})", "cooldown_sec", 0, "0"},
      {R"({"cooldown_sec":"soon"})", "cooldown_sec", 300, "300"},
      {R"({"smtp_tls":"STARTTLS"})", "smtp_tls", "starttls", "starttls"},
      {R"({"smtp_port":"2525"})", "smtp_port", 2525, "2525"},
      {R"({"smtp_port":"x"})", "smtp_port", 587, "587"},
      {R"({"smtp_port":0})", "smtp_port", 587, "587",
       R"({"error":"smtp_port: a port must be from 1 to 65535"})",
       "Admin: smtp_port refused: a port must be from 1 to 65535"},
      {R"({"enabled":"TRUE"})", "enabled", true, "yes"},
      {R"({"attach_source":"yes"})", "attach_source", false, "no"},
      {R"({"recipients":"a@example.test,b@example.test"})", "recipients",
       "a@example.test,b@example.test", "a@example.test,b@example.test"},
      {R"({"recipients":"a@example.test\r\nBcc: evil@example.test"})", "recipients", "", "",
       R"({"error":"recipients: the value holds a control character"})",
       "Admin: recipients refused: the value holds a control character"},
      {R"({"smtp_password":"*****"})", "smtp_password_set", true,
       "(encrypted) Smtp-Secret-0123456789", "{}",
       "Admin: smtp_password unchanged (masked value submitted)"},
      {R"({"smtp_password":"New-Smtp-Password"})", "smtp_password", "*************word",
       "(encrypted) New-Smtp-Password"},
      {R"({"smtp_password":""})", "smtp_password_set", false, ""},
      {R"({"mailsend_path":"/tmp/other-tool"})", "mailsend_path", kMailTool, kMailTool, "{}",
       "Admin: mailsend_path not changed: set it in orvanta.ini on the server"},
      {R"({"mailsend_path":")" + kMailTool + R"("})", "mailsend_path", kMailTool, kMailTool},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Body);
    // SetUp runs again so each case starts from the written ini and a new login.
    SetUp();
    test::TLogCapture Log;
    EXPECT_EQ(Call("/admin/notify/set", Case.Body).Response, Case.Response);
    EXPECT_EQ(Get()[Case.Key], Case.Shown);
    EXPECT_EQ(FileValue(Case.Key == "smtp_password_set" ? "smtp_password" : Case.Key), Case.File);
    std::vector<std::string> Expected;
    if (!Case.ExtraLog.empty()) Expected.push_back(Case.ExtraLog);
    const json Now = Get();
    // The summary line writes enabled as True or False and echoes host and recipients as get shows
    // them after the set.
    Expected.push_back("Admin: notification settings updated (enabled=" +
                       std::string(Now["enabled"] ? "True" : "False") +
                       ", host=" + Now["smtp_host"].get<std::string>() +
                       ", recipients=" + Now["recipients"].get<std::string>() + ")");
    EXPECT_EQ(Log.Lines(), Expected);
  }
  EXPECT_EQ(Call("/admin/notify/set", "{nope").Response, R"({"error":"Invalid JSON"})");
}

TEST_F(AdminNotify, SmtpHostTakesOnlyAHostNameOrAnAddress) {
  struct TCase {
    std::string Host;
    bool Taken;
  };
  // Taken: a host name, a dotted IPv4 address, a bracketed IPv6 address, or nothing. Refused: user
  // parts, ports, paths, spaces and the short form 127.1.
  const std::vector<TCase> Cases = {
      {"127.0.0.1", true},        {"[::1]", true},           {"smtp.example.test", true},
      {"", true},                 {"127.0.0.1@192.0.2.2", false}, {"127.0.0.1:25", false},
      {"127.0.0.1/relay", false}, {"mail example", false},   {"127.1", false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Host);
    SetUp();
    // A known host is set first, so a refused value can be seen to leave it in place.
    ASSERT_EQ(Call("/admin/notify/set", R"({"smtp_host":"smtp.before.test"})").Response, "{}");
    test::TLogCapture Log;
    const std::string Answer =
        Call("/admin/notify/set", json({{"smtp_host", Case.Host}, {"from", "f@example.test"}}).dump())
            .Response;
    const std::string Kept = Case.Taken ? Case.Host : "smtp.before.test";
    EXPECT_EQ(Get()["smtp_host"], Kept);
    EXPECT_EQ(FileValue("smtp_host"), Kept);
    EXPECT_EQ(Get()["from"], "f@example.test") << "the other members are still applied";
    if (Case.Taken) {
      EXPECT_EQ(Answer, "{}");
      continue;
    }
    // The expected error and log texts are built from SmtpHostRefusal's reason for this host.
    const std::string Why = SmtpHostRefusal(Case.Host);
    EXPECT_EQ(Answer, json({{"error", "smtp_host: " + Why}}).dump());
    EXPECT_NE(Log.Text().find("Admin: smtp_host refused: " + Why), std::string::npos) << Log.Text();
  }
}

TEST_F(AdminNotify, TestMailGoesThroughTheMailToolOrSaysWhatIsMissing) {
  // Before UseSink there is no host, sender or recipient, so the test route refuses without
  // sending.
  const json NotReady = json::parse(Call("/admin/notify/test").Response);
  EXPECT_EQ(NotReady["ok"], false);
  EXPECT_EQ(NotReady["error"],
            "Notifications are not fully configured (need enabled + host + from + recipients).");

  test::TSmtpSink Sink;
  UseSink(Sink);
  test::TLogCapture Log;
  const TAdminAnswer Answer = Call("/admin/notify/test");
  EXPECT_EQ(Answer.Status, 200);
  EXPECT_EQ(Answer.Response, R"({"ok":true})") << Log.Text();
  ASSERT_TRUE(Sink.WaitForMessages(1));
  EXPECT_EQ(Sink.Messages().at(0)["subject"], "[Orvanta] Test notification");
  EXPECT_EQ(Log.Lines().at(0), "Admin: sending test notification e-mail...");

  // A server that is gone: the tool's failure comes back as the error.
  ASSERT_EQ(
      Call("/admin/notify/set", R"({"smtp_port":)" + std::to_string(test::FreeTcpPort()) + "}")
          .Response,
      "{}");
  // FreeTcpPort gives a port with no listener, so the tool's connection fails and its message
  // comes back as the error.
  const json Failed = json::parse(Call("/admin/notify/test").Response);
  EXPECT_EQ(Failed["ok"], false);
  EXPECT_FALSE(Failed.value("error", "").empty());
}

TEST_F(AdminNotify, TestCrashIsReportedWrittenAndMailed) {
  // The crash report file is written next to this log path, in the same logs directory.
  SetLogConfiguredPath(Dir.File("logs/service.log"));
  InitCrashReporter();
  ASSERT_TRUE(CrashReporterActive());
  test::TSmtpSink Sink;
  UseSink(Sink);
  test::TLogCapture Log;
  const TAdminAnswer Answer = Call("/admin/notify/test-crash", "");
  EXPECT_EQ(Answer.Status, 200);
  const json Result = json::parse(Answer.Response);
  EXPECT_EQ(
      Result,
      (json{{"ok", true}, {"report_file", Dir.File("logs/crash_reports.mbr")}, {"mailed", true}}));
  EXPECT_NE(
      test::ReadTextFile(Dir.File("logs/crash_reports.mbr"))
          .find(
              "Message:     Test exception raised from the admin panel to verify crash reporting."),
      std::string::npos);
  // The raised exception is reported as a crash, not logged as a route failure.
  EXPECT_EQ(Log.CountContaining("Admin API error"), 0u);
  ASSERT_TRUE(Sink.WaitForMessages(1));
  EXPECT_EQ(Sink.Messages().at(0)["subject"],
            "[Orvanta] Crash in AdminAPI test-crash: std::runtime_error");

  // Only on_exception changes, so the sink settings stay and the next call shows that this switch
  // alone stops the crash mail.
  ASSERT_EQ(Call("/admin/notify/set", R"({"on_exception":false})").Response, "{}");
  EXPECT_EQ(json::parse(Call("/admin/notify/test-crash").Response)["mailed"], false);
  // Clears the log path so later tests do not write reports here.
  SetLogConfiguredPath("");
}

}  // namespace
}  // namespace orv

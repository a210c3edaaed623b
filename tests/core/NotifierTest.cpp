/*
 * Tests the e-mail notifier, which sends mail by running an external mail tool with arguments
 * built from TNotificationSettings. Pure pieces are tested first: the cooldown gate, argument
 * quoting, the command line and environment builders, attachment sniffing and the failure body
 * text. The Notifier fixture points the backend temp directory at its own folder, and the tool is
 * a shell script from WriteFakeMailTool. The script writes what it received into its folder, where
 * the tests read it back through RecordedArgs and ReadTextFile. TearDown expects the mail threads
 * to finish before it restores the saved backend, notification and TLS CA settings.
 */
#include "core/Notifier.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "TestSupport.h"
#include "core/InferenceSettings.h"
#include "core/IniUtils.h"
#include "core/ServiceTempFolder.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::ReadTextFile;
using test::TLogCapture;
using test::TTempDir;

// A stand-in for the mail tool: records its process id (which leads its process group),
// its arguments (NUL-separated), the password and CA variables it got, copies of the files
// it was handed and their modes, then marks that it got that far, sleeps SleepSec seconds
// and exits with ExitCode.
std::string WriteFakeMailTool(const TTempDir& Dir, int ExitCode, int SleepSec = 0) {
  const std::string Out = Dir.Path().string();
  std::ostringstream Script;
  Script << "#!/bin/sh\n"
         << "out='" << Out << "'\n"
         << "echo $$ > \"$out/pid\"\n"
         << ": > \"$out/argv\"\n"
         << "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$out/argv\"; done\n"
         << "printf '%s' \"${SMTP_USER_PASS-unset}\" > \"$out/pass\"\n"
         << "printf '%s' \"${ORVANTA_CA_FILE-unset}\" > \"$out/ca\"\n"
         << "prev=''; n=0\n"
         << "for a in \"$@\"; do\n"
         << "  if [ \"$prev\" = -file ]; then n=$((n+1)); cp \"$a\" \"$out/file$n\";"
         << " stat -c %a \"$a\" > \"$out/mode$n\"; fi\n"
         << "  prev=\"$a\"\n"
         << "done\n"
         << ": > \"$out/started\"\n"
         << (SleepSec > 0 ? "sleep " + std::to_string(SleepSec) + "\n" : "")
         << "echo 'server said no' >&2\n"
         << "exit " << ExitCode << "\n";
  const std::string Path = Dir.File("fake-mailsend");
  test::WriteTextFile(Path, Script.str());
  // owner_all lets the owner run the script.
  std::filesystem::permissions(Path, std::filesystem::perms::owner_all);
  return Path;
}

// Splits the recorded text at each NUL. Every argument ends with one, so nothing is left over
// after the last.
std::vector<std::string> RecordedArgs(const TTempDir& Dir) {
  const std::string Raw = ReadTextFile(Dir.File("argv"));
  std::vector<std::string> Args;
  size_t Start = 0;
  for (size_t End; (End = Raw.find('\0', Start)) != std::string::npos; Start = End + 1) {
    Args.push_back(Raw.substr(Start, End - Start));
  }
  return Args;
}

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    // The old backend and TLS CA settings are saved here and put back in TearDown, and the temp
    // directory is pointed at FTempBase for this test.
    FOldTavik = GetTavikBackendSettings();
    TTavikBackendSettings Tavik = FOldTavik;
    Tavik.TempDirectory = FTempBase.Path().string();
    SetTavikBackendSettings(Tavik);
    FOldTls = TlsCaFile();
  }
  void TearDown() override {
    // The wait for mail threads comes first, so no sender is still running when the settings are
    // reset.
    EXPECT_TRUE(test::WaitForMailThreads());
    SetTavikBackendSettings(FOldTavik);
    // Notification settings return to a default TNotificationSettings, not to a saved value.
    SetNotificationSettings(TNotificationSettings());
    SetTlsCaFile(FOldTls);
  }

  // Fills the fields that NothingGoesOutUnlessFullyConfigured names as required. Cooldown defaults
  // to 0, so every message passes the gate.
  TNotificationSettings Configured(const std::string& Tool, int Cooldown = 0) {
    TNotificationSettings Settings;
    Settings.Enabled = true;
    Settings.MailsendPath = Tool;
    Settings.SmtpHost = "mail.example.test";
    Settings.SmtpPort = 2525;
    Settings.From = "fax@example.test";
    Settings.Recipients = "a@example.test,b@example.test";
    Settings.CooldownSec = Cooldown;
    return Settings;
  }

  // Names left in the service's temporary folder.
  std::vector<std::string> TempFolderEntries() {
    std::vector<std::string> Names;
    for (const auto& Entry : std::filesystem::directory_iterator(ServiceTempFolder())) {
      Names.push_back(Entry.path().filename().string());
    }
    return Names;
  }

  TTempDir FTempBase;
  TTempDir FToolDir;
  TTavikBackendSettings FOldTavik;
  std::string FOldTls;
};

// Each case drives one gate through times offset from Base, and HeldBack reports how many calls
// were refused since the last pass. First case with 300 s: pass at 0; refuse at 10 s and 20 s (1
// and 2 held back); pass at 301 s reporting those 2; then refuse at 302 s with the count restarted
// at 1.
TEST(NotifyCooldownGate, PassesRefusesAndCountsOnTheSteadyClock) {
  struct TStep {
    std::chrono::milliseconds At;
    bool Passes;
    int HeldBack;
  };
  struct TCase {
    const char* Name;
    int Cooldown;
    std::vector<TStep> Steps;
  };
  // In the third case 4999 ms counts as 4 whole seconds, which is under the 5-second cooldown, so
  // it is refused; 5 s passes.
  const std::vector<TCase> Cases = {
      {"burst within cooldown, then one after it",
       300,
       {{0s, true, 0}, {10s, false, 1}, {20s, false, 2}, {301s, true, 2}, {302s, false, 1}}},
      {"cooldown 0 lets everything through", 0, {{0s, true, 0}, {0s, true, 0}, {1ms, true, 0}}},
      {"fractions of a second are dropped", 5, {{0s, true, 0}, {4999ms, false, 1}, {5s, true, 1}}},
      {"the first message passes whatever the cooldown", 100000, {{0s, true, 0}, {1s, false, 1}}},
  };
  // Base sits 1000 hours after the clock's epoch, so no step falls on the default time_point.
  const auto Base = TNotifyCooldownGate::TClock::time_point() + 1000h;
  for (const TCase& Case : Cases) {
    TNotifyCooldownGate Gate;
    for (size_t Index = 0; Index < Case.Steps.size(); ++Index) {
      const TStep& Step = Case.Steps[Index];
      // HeldBack starts at -1, so each step shows that Pass writes it whether the call passes or
      // not.
      int HeldBack = -1;
      EXPECT_EQ(Gate.Pass(Base + Step.At, Case.Cooldown, HeldBack), Step.Passes)
          << Case.Name << ", step " << Index;
      EXPECT_EQ(HeldBack, Step.HeldBack) << Case.Name << ", step " << Index;
    }
  }
}

TEST_F(Notifier, QuoteCommandArgFollowsTheWindowsRules) {
  const std::vector<std::pair<std::string, std::string>> Cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"(C:\dir\)"},
      {R"(C:\my dir\)", R"("C:\my dir\\")"},
      {R"(a\"b)", R"("a\\\"b")"},
      {R"(x\y z)", R"("x\y z")"},
  };
  for (const auto& [Value, Expected] : Cases) EXPECT_EQ(QuoteCommandArg(Value), Expected) << Value;
}

// The SSL line fixes the order: subject, server, port, -ssl, sender name and address, recipients,
// auth user, body file, then the attachment path, MIME type and name.
TEST_F(Notifier, CommandLineCarriesTlsAuthAndAttachmentButNeverThePassword) {
  TNotificationSettings Settings;
  Settings.MailsendPath = "/opt/o/orvanta-mailsend";
  Settings.SmtpHost = "smtp.example.test";
  Settings.SmtpPort = 465;
  Settings.From = "fax@example.test";
  Settings.FromName = "Fax Desk";
  Settings.Recipients = "a@example.test, b@example.test";
  Settings.SmtpUser = "fax";
  Settings.SmtpPassword = "s3cret pw";

  Settings.SmtpTls = "SSL";
  std::string Line = BuildMailsendCommandLine(
      BuildMailsendArgs(Settings, "[Orvanta] Test", "/t/body.txt", "/t/att.jpg", "image/jpeg", "fax_1.jpg"));
  EXPECT_EQ(Line,
            "/opt/o/orvanta-mailsend -sub \"[Orvanta] Test\" -smtp smtp.example.test -port 465 -ssl "
            "-fname \"Fax Desk\" -f fax@example.test -t \"a@example.test, b@example.test\" auth -user fax "
            "body -file /t/body.txt attach -file /t/att.jpg -mime-type image/jpeg -name fax_1.jpg");
  // The set password appears nowhere in the line, and with a password the auth block has no -pass.
  EXPECT_EQ(Line.find("s3cret"), std::string::npos);

  // None of these three values produces -ssl. With an empty attachment path, no attach block is
  // written.
  for (const char* Tls : {"starttls", "none", "ssl2"}) {
    Settings.SmtpTls = Tls;
    Line = BuildMailsendCommandLine(BuildMailsendArgs(Settings, "s", "/b", "", "", ""));
    EXPECT_EQ(Line.find(" -ssl"), std::string::npos) << Tls;
    EXPECT_EQ(Line.find(" attach "), std::string::npos);
  }

  Settings.SmtpPassword.clear();
  Line = BuildMailsendCommandLine(BuildMailsendArgs(Settings, "s", "/b", "", "", ""));
  // A user with an empty password gets -pass with an empty quoted value.
  EXPECT_NE(Line.find(" auth -user fax -pass \"\" body -file /b"), std::string::npos) << Line;

  Settings.SmtpUser.clear();
  Line = BuildMailsendCommandLine(BuildMailsendArgs(Settings, "s", "/b", "", "", ""));
  // Without a user the auth block is left out entirely.
  EXPECT_EQ(Line.find(" auth "), std::string::npos) << Line;
}

// The password travels only as SMTP_USER_PASS. In both cases shown it is listed first, and with no
// user it is empty rather than absent; the CA path set by SetTlsCaFile follows it.
TEST_F(Notifier, EnvironmentGivesThePasswordOnlyWithAUserAndAlwaysTheCaFile) {
  const std::string OldCa = TlsCaFile();
  SetTlsCaFile("/etc/orvanta/ca.pem");
  TNotificationSettings Settings;
  Settings.SmtpUser = "fax";
  Settings.SmtpPassword = "pw";
  using TEnv = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(BuildMailEnvironment(Settings),
            (TEnv{{"SMTP_USER_PASS", "pw"}, {"ORVANTA_CA_FILE", "/etc/orvanta/ca.pem"}}));
  Settings.SmtpUser.clear();
  EXPECT_EQ(BuildMailEnvironment(Settings),
            (TEnv{{"SMTP_USER_PASS", ""}, {"ORVANTA_CA_FILE", "/etc/orvanta/ca.pem"}}));
  SetTlsCaFile(OldCa);
}

TEST_F(Notifier, SniffAttachmentTypeFromTheFirstBytes) {
  // Each byte prefix maps to an extension and MIME type. A prefix one byte short, an empty one,
  // the II start with its next two bytes swapped, and an unlisted prefix all give bin
  // application/octet-stream.
  const std::vector<std::pair<TBytes, std::string>> Cases = {
      {{'%', 'P', 'D', 'F', '-'}, "pdf application/pdf"},
      {{0xFF, 0xD8, 0xFF, 0xE0}, "jpg image/jpeg"},
      {{0x89, 'P', 'N', 'G', 0x0D}, "png image/png"},
      {{'I', 'I', 0x2A, 0x00}, "tif image/tiff"},
      {{'M', 'M', 0x00, 0x2A}, "tif image/tiff"},
      {{'I', 'I', 0x00, 0x2A}, "bin application/octet-stream"},
      {{0xFF, 0xD8, 0xFF}, "bin application/octet-stream"},
      {{}, "bin application/octet-stream"},
      {{'G', 'I', 'F', '8'}, "bin application/octet-stream"},
  };
  for (const auto& [Bytes, Expected] : Cases) {
    const TAttachmentType Type = SniffAttachmentType(Bytes);
    EXPECT_EQ(Type.Extension + " " + Type.MimeType, Expected) << Bytes.size() << " bytes";
  }
}

TEST_F(Notifier, UplinkFailureBodyLinesUpItsLabelsAndAddsTheHeldBackNote) {
  // Lines end in CRLF, and the labels are padded so their values line up.
  const std::string Body = BuildUplinkFailureBody("DOC-1", "fax.pdf", "SRFax", "HTTP 503", 5, 0, 300);
  const std::string Expected =
      "A fax document could not be delivered to the backend (Kroll) and has been abandoned.\r\n\r\n"
      "Time:        TIME\r\n"
      "Document ID: DOC-1\r\nName:        fax.pdf\r\nSource:      SRFax\r\nAttempts:    5\r\n\r\n"
      "Last error:\r\nHTTP 503\r\n\r\n-- Orvanta\r\n";
  // This ASSERT stops a short body before the slicing below.
  ASSERT_GT(Body.size(), 120u);
  const size_t TimeAt = Body.find("Time:        ") + 13;
  // The time value is variable, so the 19 characters after the 13-character label are replaced
  // with TIME before the compare.
  EXPECT_EQ(Body.substr(0, TimeAt) + "TIME" + Body.substr(TimeAt + 19), Expected);

  // With one failure held back and a 300-second cooldown, a Note paragraph goes between the error
  // text and the signature.
  const std::string Noted = BuildUplinkFailureBody("DOC-1", "fax.pdf", "SRFax", "HTTP 503", 5, 1, 300);
  EXPECT_NE(Noted.find("HTTP 503\r\n\r\nNote: 1 further uplink failure(s) occurred within the 300-second "
                       "notification cooldown and were not e-mailed individually.\r\n\r\n-- Orvanta\r\n"),
            std::string::npos);
}

TEST_F(Notifier, SendMailRunsTheToolWithPasswordInItsEnvironmentAndRemovesItsFiles) {
  TLogCapture Log;
  TNotificationSettings Settings = Configured(WriteFakeMailTool(FToolDir, 0));
  Settings.SmtpUser = "fax";
  Settings.SmtpPassword = "pa55word";
  SetNotificationSettings(Settings);
  SetTlsCaFile("/some/ca.pem");
  // SMTP_USER_PASS is already set to stale in this process, yet the script must see pa55word, so
  // the notifier sets the child's value itself.
  setenv("SMTP_USER_PASS", "stale", 1);
  const TBytes Attachment = {0xFF, 0xD8, 0x00, 0x01, 0x02};
  std::string Error;
  const bool Sent = SendMail("Subject line", "Body\r\ntext", Attachment, "fax_D1.jpg", "image/jpeg", Error);
  unsetenv("SMTP_USER_PASS");
  ASSERT_TRUE(Sent) << Error;
  EXPECT_EQ(Error, "");

  const std::vector<std::string> Args = RecordedArgs(FToolDir);
  // 25 arguments: 12 header ones, auth -user fax (3), body -file with its path (3), attach -file
  // with its path (3), and -mime-type and -name with their values (4).
  ASSERT_EQ(Args.size(), 25u);
  EXPECT_EQ(std::vector<std::string>(Args.begin(), Args.begin() + 12),
            (std::vector<std::string>{"-sub", "Subject line", "-smtp", "mail.example.test", "-port", "2525",
                                      "-fname", "Orvanta", "-f", "fax@example.test", "-t",
                                      "a@example.test,b@example.test"}));
  EXPECT_EQ(Args[12] + " " + Args[13] + " " + Args[14], "auth -user fax");
  EXPECT_EQ(Args[15] + " " + Args[16], "body -file");
  EXPECT_EQ(Args[17].rfind(ServiceTempFolder() + "faxnotify_", 0), 0u) << Args[17];
  // The body path is the temp folder, faxnotify_ (10 characters), a 36-character GUID and a
  // 4-character extension.
  EXPECT_EQ(Args[17].size(), ServiceTempFolder().size() + 10 + 36 + 4);
  EXPECT_EQ(Args[18] + " " + Args[19], "attach -file");
  EXPECT_EQ(Args[20].rfind(ServiceTempFolder() + "faxnotify_attach_", 0), 0u) << Args[20];
  EXPECT_EQ(Args[20].substr(Args[20].size() - 4), ".jpg");
  EXPECT_EQ(Args[21] + " " + Args[22] + " " + Args[23] + " " + Args[24], "-mime-type image/jpeg -name fax_D1.jpg");
  for (const std::string& Arg : Args) EXPECT_EQ(Arg.find("pa55word"), std::string::npos);

  EXPECT_EQ(ReadTextFile(FToolDir.File("pass")), "pa55word");
  EXPECT_EQ(ReadTextFile(FToolDir.File("ca")), "/some/ca.pem");
  EXPECT_EQ(ReadTextFile(FToolDir.File("file1")), "Body\r\ntext");
  EXPECT_EQ(ReadTextFile(FToolDir.File("file2")), std::string(Attachment.begin(), Attachment.end()));
  // Both files were handed over with mode 600. The temp folder being empty afterwards shows both
  // were removed once the tool ended.
  EXPECT_EQ(ReadTextFile(FToolDir.File("mode1")), "600\n");
  EXPECT_EQ(ReadTextFile(FToolDir.File("mode2")), "600\n");
  EXPECT_TRUE(TempFolderEntries().empty());

  EXPECT_TRUE(Log.Has("Notifier: sending e-mail via mailsend-go (host mail.example.test:2525)"));
  EXPECT_TRUE(Log.Has("Notifier: e-mail sent"));
  EXPECT_EQ(Log.CountContaining("pa55word"), 0u);
}

// Each case gets its own timeout. Every run must end within 10 s, so the 30-second hang must be
// cut off by its 1000 ms limit. The error is compared only on its expected leading characters.
TEST_F(Notifier, SendMailFailuresGiveTheirErrorAndLeaveNoFiles) {
  struct TCase {
    const char* Name;
    std::string Tool;
    uint32_t TimeoutMs;
    std::string Error;
  };
  TTempDir FailDir, HangDir;
  const std::vector<TCase> Cases = {
      {"tool exits 3", WriteFakeMailTool(FailDir, 3), 10000,
       "mailsend-go exited with code 3 (check SMTP settings)"},
      {"tool hangs", WriteFakeMailTool(HangDir, 0, 30), 1000, "mailsend-go timed out after 1000 ms"},
      {"tool missing", FToolDir.File("no-such-tool"), 10000, "failed to start " + FToolDir.File("no-such-tool")},
  };
  for (const TCase& Case : Cases) {
    TLogCapture Log;
    SetNotificationSettings(Configured(Case.Tool));
    std::string Error;
    const auto Start = std::chrono::steady_clock::now();
    EXPECT_FALSE(SendMail("s", "body", {'%', 'P', 'D', 'F'}, "fax_X.pdf", "application/pdf", Error,
                          Case.TimeoutMs))
        << Case.Name;
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s) << Case.Name;
    EXPECT_EQ(Error.substr(0, Case.Error.size()), Case.Error) << Case.Name;
    // The same error text is also logged after the Notifier prefix.
    EXPECT_TRUE(Log.Has("Notifier: " + Error)) << Case.Name;
    EXPECT_TRUE(TempFolderEntries().empty()) << Case.Name;
  }
}

// With AttachSource set, the source bytes go out as file2, named from the document ID. The body
// carries the last error on its own line.
TEST_F(Notifier, UplinkFailureMailsTheFaxThenHoldsBackWithinTheCooldown) {
  TLogCapture Log;
  TNotificationSettings Settings = Configured(WriteFakeMailTool(FToolDir, 0));
  Settings.AttachSource = true;
  SetNotificationSettings(Settings);
  const TBytes Jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 'j', 'p', 'g'};
  NotifyUplinkFailure("D-7", "fax.jpg", "Folder", "[ABANDONED after 5 attempts] refused", 5, Jpeg);
  // The mail goes out on another thread, so the test waits for its log line before reading the
  // recorded files.
  ASSERT_TRUE(test::WaitUntil([&] { return Log.Has("Notifier: e-mail sent"); }));
  const std::vector<std::string> Args = RecordedArgs(FToolDir);
  EXPECT_EQ(Args[1], "[Orvanta] Uplink failed for document D-7");
  EXPECT_EQ(Args.back(), "fax_D-7.jpg");
  EXPECT_EQ(Args[Args.size() - 3], "image/jpeg");
  EXPECT_EQ(ReadTextFile(FToolDir.File("file2")), std::string(Jpeg.begin(), Jpeg.end()));
  EXPECT_NE(ReadTextFile(FToolDir.File("file1")).find("[ABANDONED after 5 attempts] refused\r\n"),
            std::string::npos);

  // The cooldown is raised right after a send, so the next failure falls inside it. D-8 is only
  // logged, not mailed.
  Settings.CooldownSec = 300;
  SetNotificationSettings(Settings);
  NotifyUplinkFailure("D-8", "fax.jpg", "Folder", "refused", 5, Jpeg);
  EXPECT_TRUE(Log.Has("Notifier: uplink-failure e-mail for doc D-8 suppressed by cooldown"));
}

// Cooldown is 1 s. The first crash mail goes out, and the second is held back and logged. The
// third, after the cooldown, carries a note counting the one held back.
TEST_F(Notifier, CrashMailNotesTheExceptionsHeldBackByTheCooldown) {
  TLogCapture Log;
  SetNotificationSettings(Configured(WriteFakeMailTool(FToolDir, 0), 1));
  NotifyCrash("[Orvanta] Crash: std::runtime_error", "first");
  ASSERT_TRUE(test::WaitUntil([&] { return Log.Has("Notifier: e-mail sent"); }));
  NotifyCrash("[Orvanta] Crash: std::logic_error", "second");
  EXPECT_TRUE(Log.Has("Notifier: crash e-mail suppressed by cooldown ([Orvanta] Crash: std::logic_error)"));
  // The cooldown is one second on the steady clock.
  std::this_thread::sleep_for(1100ms);
  NotifyCrash("[Orvanta] Crash: std::out_of_range", "third");
  ASSERT_TRUE(test::WaitUntil([&] { return Log.CountContaining("Notifier: e-mail sent") == 2; }));
  EXPECT_EQ(RecordedArgs(FToolDir)[1], "[Orvanta] Crash: std::out_of_range");
  // The body is the given text plus the note, with no signature added.
  EXPECT_EQ(ReadTextFile(FToolDir.File("file1")),
            "third\r\n\r\nNote: 1 further exception(s) occurred within the 1-second notification cooldown "
            "and were not e-mailed individually.  They are all in the local bug-report file on the server.");
}

// The script sleeps 300 s, so the stop gives up at its deadline, reports one thread still running
// and logs the left-behind line once.
TEST_F(Notifier, AStopLeavesAThreadStillWaitingOnItsToolWhichThenDoesNothingMore) {
  TLogCapture Log;
  SetNotificationSettings(Configured(WriteFakeMailTool(FToolDir, 0, 300)));
  NotifyCrash("[Orvanta] Crash: std::runtime_error", "body");
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(FToolDir.File("started")); }));

  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSendingThreads(Start + kStopMailWait), 1u);
  const auto Took = std::chrono::steady_clock::now() - Start;
  // The stop must use the whole wait, and not run more than 2 s past it.
  EXPECT_GE(Took, kStopMailWait);
  EXPECT_LT(Took, kStopMailWait + 2s);
  const std::string Left =
      "Notifier: e-mail \"[Orvanta] Crash: std::runtime_error\" still being sent at the stop; "
      "left to the mail tool, which runs on by itself";
  EXPECT_TRUE(Log.Has(Left)) << Log.Text();
  // The folder is listed now, to show later that the thread never removes its body file.
  const std::vector<std::string> Files = TempFolderEntries();

  // The tool ends (killed, as its exit code does not matter): the thread's wait ends and it
  // goes without another line and without removing its file.
  const pid_t Tool = std::stoi(ReadTextFile(FToolDir.File("pid")));
  ASSERT_GT(Tool, 1);
  // A negative pid sends the signal to the whole process group the script leads.
  ASSERT_EQ(kill(-Tool, SIGKILL), 0);
  // Once its tool is gone, the thread's wait ends and no sending thread is left.
  EXPECT_EQ(WaitForSendingThreads(std::chrono::steady_clock::now() + 30s), 0u);
  const std::vector<std::string> Lines = Log.Lines();
  ASSERT_FALSE(Lines.empty());
  // The left-behind line is still the last one logged, so the thread wrote nothing after its tool
  // ended.
  EXPECT_EQ(Lines.back(), Left) << Log.Text();
  EXPECT_EQ(Log.CountContaining("still being sent"), 1u) << "left behind once, logged once";
  ASSERT_EQ(Files.size(), 1u);
  EXPECT_EQ(Files[0].rfind("faxnotify_", 0), 0u) << Files[0];
  EXPECT_EQ(TempFolderEntries(), Files);
}

TEST_F(Notifier, AStopWaitsForAThreadWhoseToolEndsWithinTheWait) {
  TLogCapture Log;
  // The script sleeps only 1 s, so it ends inside kStopMailWait and the stop returns early with no
  // thread left.
  SetNotificationSettings(Configured(WriteFakeMailTool(FToolDir, 0, 1)));
  NotifyUplinkFailure("D-9", "fax.pdf", "Folder", "refused", 5, {});
  ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(FToolDir.File("started")); }));

  const auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitForSendingThreads(Start + kStopMailWait), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, kStopMailWait);
  // Everything the thread does is done when the stop ends.
  EXPECT_TRUE(Log.Has("Notifier: e-mail sent")) << Log.Text();
  EXPECT_TRUE(TempFolderEntries().empty());
  EXPECT_EQ(Log.CountContaining("still being sent"), 0u);
}

// Clearing From alone stops everything. Neither notify call logs, SendTestEmail fails with the
// configuration message, and argv is never written, so the script never ran.
TEST_F(Notifier, NothingGoesOutUnlessFullyConfigured) {
  TLogCapture Log;
  TNotificationSettings Settings = Configured(WriteFakeMailTool(FToolDir, 0));
  Settings.From.clear();
  SetNotificationSettings(Settings);
  NotifyUplinkFailure("D-1", "n", "s", "e", 1, {});
  NotifyCrash("[Orvanta] Crash: std::runtime_error", "body");
  std::string Error;
  EXPECT_FALSE(SendTestEmail(Error));
  EXPECT_EQ(Error, "Notifications are not fully configured (need enabled + host + from + recipients).");
  EXPECT_FALSE(std::filesystem::exists(FToolDir.File("argv")));
  EXPECT_EQ(Log.CountContaining("Notifier:"), 0u);
}

// SendTestEmail returns only after the tool has run, so argv and file1 can be read right away with
// no polling.
TEST_F(Notifier, TestEmailGoesOutOnTheCallingThread) {
  SetNotificationSettings(Configured(WriteFakeMailTool(FToolDir, 0)));
  std::string Error;
  ASSERT_TRUE(SendTestEmail(Error)) << Error;
  EXPECT_EQ(RecordedArgs(FToolDir)[1], "[Orvanta] Test notification");
  const std::string Body = ReadTextFile(FToolDir.File("file1"));
  EXPECT_EQ(Body.rfind("This is a test e-mail from the Orvanta notification system.\r\n\r\nTime: ", 0), 0u);
  EXPECT_NE(Body.find("\r\nIf you received this, SMTP delivery is working.\r\n\r\n-- Orvanta"), std::string::npos);
  // The body ends with the signature and no trailing line break.
  EXPECT_EQ(Body.substr(Body.size() - 10), "-- Orvanta");
}

}  // namespace
}  // namespace orv

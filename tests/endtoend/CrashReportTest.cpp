// The service binary ended by a fatal signal: the report it leaves, and what the next
// start makes of it (log line, report file, crash e-mail through the mail tool that is
// found beside the binary).

#include <gtest/gtest.h>
#include <signal.h>

#include "TestSupport.h"
#include "fakes/SmtpSink.h"
#include "platform/DateTime.h"

namespace orv {
namespace {

// Each test gets an SMTP sink that requires a login, and an ini whose smtp_user and smtp_password
// match it, so the crash mail can only arrive authenticated; cooldown_sec=0 lets it go out at
// once.
class EndToEndCrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TSmtpSinkOptions Options;
    Options.User = "fax";
    Options.Password = "Smtp-Pw-31";
    Sink = std::make_unique<test::TSmtpSink>(Options);
    test::WriteTextFile(Dir.File("orvanta.ini"),
                        "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
                            "\n[reconcile]\nenabled=No\n"
                            "[notifications]\nenabled=Yes\nsmtp_host=127.0.0.1\nsmtp_port=" +
                            std::to_string(Sink->Port()) +
                            "\nsmtp_tls=none\nsmtp_user=fax\nsmtp_password=Smtp-Pw-31\n"
                            "from=fax@example.test\nrecipients=ops@example.test\ncooldown_sec=0\n");
  }
  // ProgramData points the service at the temporary folder, so its TAVIK subfolder (log, pending
  // and stored crash reports) lies inside the test's own folder.
  std::vector<std::string> Env() const { return {"ProgramData=" + Dir.Path().string()}; }
  std::string LogText() const {
    // The service writes one log per day, named after today's date as yyyymmdd.
    return test::ReadTextFile(Dir.File("TAVIK") + "/service_" +
                              FormatDateTime("yyyymmdd", std::chrono::system_clock::now()) + ".log");
  }
  // The service's start line is awaited on its error stream, not in the log.
  bool WaitForStart(test::TServiceProcess& Service) {
    return test::WaitUntil([&] { return Service.Errors().find("Service has been started") != std::string::npos; });
  }

  test::TTempDir Dir;
  std::unique_ptr<test::TSmtpSink> Sink;
};

}  // namespace

TEST_F(EndToEndCrashReport, ASegmentationFaultIsReportedAndMailedByTheNextStart) {
  {
    test::TServiceProcess Service(Dir.Path().string(), {}, Env());
    ASSERT_TRUE(WaitForStart(Service)) << Service.Output() << Service.Errors();
    Service.Signal(SIGSEGV);
    // A death by signal is expected as 128 plus the signal number, as shells report it.
    EXPECT_EQ(Service.Wait(), 128 + SIGSEGV);
  }
  const std::string Pending = test::ReadTextFile(Dir.File("TAVIK/crash_reports.pending"));
  EXPECT_NE(Pending.find("\nMessage:     SIGSEGV (signal 11)\n"), std::string::npos) << Pending;
  EXPECT_NE(Pending.find("\nBacktrace:\n"), std::string::npos);
  EXPECT_EQ(test::FileMode(Dir.File("TAVIK/crash_reports.pending")), 0600);

  // This second start is what turns the pending report into a log line, a stored report and a
  // mail.
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(Service)) << Service.Errors();
  ASSERT_TRUE(test::WaitUntil([&] {
    return LogText().find("CRASH: fatal signal: SIGSEGV (signal 11) (thread ") != std::string::npos;
  })) << LogText();
  const std::string Report = test::ReadTextFile(Dir.File("TAVIK/crash_reports.mbr"));
  EXPECT_NE(Report.find("\nMessage:     SIGSEGV (signal 11)\n"), std::string::npos) << Report;
  EXPECT_EQ(test::FileMode(Dir.File("TAVIK/crash_reports.mbr")), 0600);
  // The pending file is emptied once its report has been taken over, so a third start would not
  // report the crash again.
  EXPECT_EQ(test::ReadTextFile(Dir.File("TAVIK/crash_reports.pending")), "");

  ASSERT_TRUE(Sink->WaitForMessages(1)) << LogText();
  const nlohmann::json Mail = Sink->Messages().at(0);
  EXPECT_EQ(Mail["subject"], "[Orvanta] Crash: fatal signal");
  EXPECT_NE(Mail["body"].get<std::string>().find("Detected by: system exception handler\r\n"), std::string::npos);
  EXPECT_EQ(Mail["authenticated"], true);
  Service.Signal(SIGTERM);
  EXPECT_EQ(Service.Wait(), 0);
  // The SMTP password from the ini must reach neither the log nor the stored report.
  EXPECT_EQ(LogText().find("Smtp-Pw-31"), std::string::npos);
  EXPECT_EQ(Report.find("Smtp-Pw-31"), std::string::npos);
}

}  // namespace orv

/*
 * Tests the crash reporter: where its report file goes, that nothing is reported before
 * InitCrashReporter runs, and how a handled or escaped exception is written, logged and mailed. It
 * also covers how the file stays under its cap, how a long report is cut in the mail body, and how
 * a fatal signal in a child process leaves a pending report that the next start files. The fixture
 * points the configured log path into a fresh temporary folder, so every report path is derived
 * from that folder. TearDown puts the log path and notification settings back, so later tests see
 * the defaults again.
 */
#include "core/CrashReporter.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "core/Logging.h"
#include "core/Notifier.h"
#include "fakes/SmtpSink.h"
#include "platform/FatalSignals.h"
#include "platform/Thread.h"

namespace orv {
namespace {

using test::ReadTextFile;
using test::TLogCapture;
using test::TTempDir;

// The report file goes beside a log configured in a fresh folder.
class CrashReporter : public ::testing::Test {
 protected:
  // The previous log path is kept so TearDown can restore it. The expected report path is computed
  // from the same folder that CrashReportFilePath is expected to use.
  void SetUp() override {
    FOldLogPath = LogConfiguredPath();
    SetLogConfiguredPath(FDir.File("logs/service.log"));
    FReportFile = FDir.File("logs/crash_reports.mbr");
  }
  void TearDown() override {
    // Mail sends started by reports run on their own threads, so they are awaited before the
    // notification settings they read are reset.
    EXPECT_TRUE(test::WaitForMailThreads());
    SetLogConfiguredPath(FOldLogPath);
    SetNotificationSettings(TNotificationSettings());
  }

  // Counts reports by counting separator hits, restarting each search one character past the last
  // hit. For example, two appended reports, each starting with the separator, give 2.
  size_t ReportsInFile() {
    const std::string Text = ReadTextFile(FReportFile);
    size_t Count = 0;
    for (size_t At = Text.find(kCrashReportSeparator); At != std::string::npos;
         At = Text.find(kCrashReportSeparator, At + 1)) {
      ++Count;
    }
    return Count;
  }

  TTempDir FDir;
  std::string FOldLogPath;
  std::string FReportFile;
};

// Execute throws, so the exception leaves the thread body and goes through the thread wrapper's
// own reporting path. The destructor joins so the object is not destroyed while its thread may
// still run.
class TThrowingThread : public TThread {
 public:
  ~TThrowingThread() override { Join(); }

 protected:
  void Execute() override { throw std::runtime_error("escaped the thread"); }
};

// A log path with a folder puts the report beside the log. A bare log name sends it to a subfolder
// under ProgramData instead.
TEST_F(CrashReporter, ReportFileIsBesideTheLogOrInTheTavikFolderForABareName) {
  EXPECT_EQ(CrashReportFilePath(), FReportFile);

  const char* OldProgramData = std::getenv("ProgramData");
  // Whether ProgramData was set at all is remembered, so the end of the test can either restore
  // the value or unset it again.
  const std::string Saved = OldProgramData ? OldProgramData : "";
  setenv("ProgramData", FDir.File("pd").c_str(), 1);
  SetLogConfiguredPath("service.log");
  {
    // Under umask 022 a newly created folder would normally be group- and world-readable, so the
    // 0700 check below shows the mode is set explicitly.
    test::TUmaskScope Umask(022);
    EXPECT_EQ(CrashReportFilePath(), FDir.File("pd/TAVIK/crash_reports.mbr"));
  }
  EXPECT_TRUE(std::filesystem::is_directory(FDir.File("pd/TAVIK")));
  EXPECT_EQ(test::FileMode(FDir.File("pd/TAVIK")), 0700) << "reports name patients";
  if (OldProgramData) {
    setenv("ProgramData", Saved.c_str(), 1);
  } else {
    unsetenv("ProgramData");
  }
}

TEST_F(CrashReporter, NothingIsReportedBeforeItIsSetUp) {
  // This holds only while no earlier test in the process has called InitCrashReporter; tests in
  // this file run in declaration order.
  ASSERT_FALSE(CrashReporterActive());
  TLogCapture Log;
  ReportHandled(std::runtime_error("early"), "Early");
  // Before setup, the context is dropped rather than stored, so reading it back gives an empty
  // string.
  SetThreadContext("ignored");
  EXPECT_EQ(GetThreadContext(CurrentThreadId()), "");
  EXPECT_FALSE(std::filesystem::exists(FReportFile));
  EXPECT_EQ(Log.CountContaining("CRASH"), 0u);
}

TEST_F(CrashReporter, AHandledExceptionIsWrittenLoggedAndMailedWithItsContext) {
  test::TSmtpSinkOptions SinkOptions;
  SinkOptions.User = "fax";
  SinkOptions.Password = "Mail-Secret-7";
  test::TSmtpSink Sink(SinkOptions);
  TNotificationSettings Notify;
  // The settings point at the local fake SMTP sink with matching credentials. CooldownSec 0 lets
  // both reports in this test be mailed; two sends are expected further down.
  Notify.Enabled = true;
  Notify.MailsendPath = std::string(ORVANTA_BINARY_DIR) + "/orvanta-mailsend";
  Notify.SmtpHost = "127.0.0.1";
  Notify.SmtpPort = Sink.Port();
  Notify.SmtpUser = "fax";
  Notify.SmtpPassword = "Mail-Secret-7";
  Notify.From = "fax@example.test";
  Notify.Recipients = "ops@example.test";
  Notify.CooldownSec = 0;
  SetNotificationSettings(Notify);

  TLogCapture Log;
  // Umask 0 would leave a new file world-writable, so the 0600 check on the report file shows the
  // reporter sets its own mode.
  test::TUmaskScope Umask(0);
  InitCrashReporter();
  ASSERT_TRUE(CrashReporterActive());
  EXPECT_TRUE(Log.Has("Crash reporting active (madExcept); reports -> " + FReportFile));

  ReportHandled(std::runtime_error("pass failed"), "ReconcileQueue.RunPass");
  const uint32_t Thread = CurrentThreadId();
  EXPECT_TRUE(Log.Has("CRASH [ReconcileQueue.RunPass]: std::runtime_error: pass failed (thread " +
                      std::to_string(Thread) + ", via manual) - full report in " + FReportFile))
      << Log.Text();
  // The context passed to ReportHandled is used only for that one report; the thread's stored
  // context stays empty afterwards.
  EXPECT_EQ(GetThreadContext(Thread), "");
  EXPECT_EQ(test::FileMode(FReportFile), 0600);
  const std::string Report = ReadTextFile(FReportFile);
  // The file form ends each field line with a plain LF, while the mail body below uses CR LF for
  // the same fields.
  EXPECT_NE(Report.find("\nClass:       std::runtime_error\nMessage:     pass failed\nDetected by: manual\n"),
            std::string::npos)
      << Report;
  EXPECT_NE(Report.find("\nContext:     ReconcileQueue.RunPass\nBacktrace:\n"), std::string::npos);

  // The mail is sent in the background, so the sink is polled until one message arrives.
  ASSERT_TRUE(Sink.WaitForMessages(1)) << Log.Text();
  const nlohmann::json Mail = Sink.Messages().at(0);
  EXPECT_EQ(Mail["subject"], "[Orvanta] Crash in ReconcileQueue.RunPass: std::runtime_error");
  const std::string Body = Mail["body"];
  // rfind from position 0 is a starts-with check.
  EXPECT_EQ(Body.rfind("The Orvanta service hit an unexpected exception.\r\n\r\nTime:        ", 0), 0u) << Body;
  EXPECT_NE(Body.find("Detected by: manual\r\nThread id:   " + std::to_string(Thread) +
                      "\r\nContext:     ReconcileQueue.RunPass\r\nReport file: " + FReportFile + "\r\n"),
            std::string::npos)
      << Body;
  // The body ends with the whole report under a banner line, and that report begins with the
  // separator.
  EXPECT_NE(Body.find("---------------- madExcept bug report ----------------\r\n\r\n" +
                      std::string(kCrashReportSeparator)),
            std::string::npos);

  // A thread whose Execute lets an exception escape is reported without a context.
  TThrowingThread Thrower;
  Thrower.Start();
  Thrower.Join();
  // An exception escaping Execute is logged with source "thread function" and without the
  // bracketed context.
  EXPECT_TRUE(Log.CountContaining("CRASH: std::runtime_error: escaped the thread (thread ") == 1u &&
              Log.CountContaining(", via thread function) - full report in " + FReportFile) == 1u)
      << Log.Text();
  EXPECT_EQ(ReportsInFile(), 2u);
  // The second send also happens off this thread, so the log is polled until both sends are
  // recorded.
  ASSERT_TRUE(test::WaitUntil([&] { return Log.CountContaining("Notifier: e-mail sent") == 2u; }));
  // The SMTP password must appear neither in the log nor in the report file.
  EXPECT_EQ(Log.CountContaining("Mail-Secret-7"), 0u);
  EXPECT_EQ(ReadTextFile(FReportFile).find("Mail-Secret-7"), std::string::npos);
}

TEST_F(CrashReporter, TheFileKeepsWithinItsCapByDroppingTheOldestReports) {
  test::TUmaskScope Umask(0);
  std::filesystem::create_directories(FDir.File("logs"));
  // Builds a report that starts with the separator and a Class line, padded with Tag to exactly
  // Size bytes. Size must be at least the header length, or the subtraction wraps.
  const auto MakeReport = [](char Tag, size_t Size) {
    std::string Report = std::string(kCrashReportSeparator) + "\nClass:       " + Tag + "\n";
    Report.append(Size - Report.size(), Tag);
    return Report;
  };
  for (const char Tag : {'A', 'B', 'C', 'D'}) {
    AppendCrashReport(FReportFile, MakeReport(Tag, 1500000));
    EXPECT_LE(std::filesystem::file_size(FReportFile), kCrashReportFileCap) << Tag;
  }
  const std::string Text = ReadTextFile(FReportFile);
  // Four 1,500,000-byte reports leave only C and D. So the cap admits two of them (3,000,000
  // bytes) but not three (4,500,000), and whole reports are dropped from the front.
  EXPECT_EQ(Text, MakeReport('C', 1500000) + MakeReport('D', 1500000));
  EXPECT_EQ(test::FileMode(FReportFile), 0600);

  // One report larger than the cap replaces everything and is cut to it.
  AppendCrashReport(FReportFile, MakeReport('E', kCrashReportFileCap + 10));
  // The oversized report keeps its first kCrashReportFileCap bytes, which is exactly what
  // MakeReport gives for that size.
  EXPECT_EQ(ReadTextFile(FReportFile), MakeReport('E', kCrashReportFileCap));
}

TEST_F(CrashReporter, MailBodyCutsALongReportWithANoteNamingTheFile) {
  TCrashException Exception;
  Exception.ClassName = "EKroll";
  Exception.Message = "box lost";
  Exception.ThreadId = 42;
  Exception.Source = 16;
  // 300,000 characters is over the 262,144-character limit, so the body keeps the first 262,144
  // and then a note naming the report file. Source 16 prints as "thread function", and an empty
  // context leaves out the Context line.
  Exception.Report = std::string(300000, 'r');
  const std::string Body = BuildCrashMailBody(Exception, "");
  const std::string Head = "---------------- madExcept bug report ----------------\r\n\r\n";
  // ReportAt is the offset where the report text begins, just after the banner and blank line.
  const size_t ReportAt = Body.find(Head) + Head.size();
  const std::string Note = "\r\n\r\n[report truncated at 262144 characters - the complete report is in " +
                           FReportFile + " on the server]";
  EXPECT_EQ(Body.size(), ReportAt + 262144 + Note.size());
  EXPECT_TRUE(Body.compare(ReportAt, 262144, std::string(262144, 'r')) == 0);
  EXPECT_EQ(Body.substr(ReportAt + 262144), Note);
  EXPECT_NE(Body.find("Detected by: thread function\r\nThread id:   42\r\nReport file: "), std::string::npos);
  EXPECT_EQ(Body.find("Context:"), std::string::npos);

  Exception.Report = "short";
  // A report under the limit is appended whole after a CR LF, with no note. The non-empty context
  // does not change the tail.
  EXPECT_EQ(BuildCrashMailBody(Exception, "X").substr(BuildCrashMailBody(Exception, "X").size() - 7),
            "\r\nshort");
}

TEST_F(CrashReporter, NamesOfTheSources) {
  const std::vector<std::pair<int, std::string>> Cases = {
      {0, "manual"}, {14, "system exception handler"}, {16, "thread function"},
      {18, "unhandled exception filter"}, {1, "freeze detected"}, {99, "source #99"}};
  // Codes missing from the name table fall back to "source #" followed by the number, as 99 shows.
  for (const auto& [Code, Name] : Cases) EXPECT_EQ(ExceptionSourceName(Code), Name) << Code;
}

TEST_F(CrashReporter, AFatalEndLeavesAReportThatTheNextStartFilesLogsAndMails) {
  // Each case runs in a death-test child that installs the reporter and crashes. An exception
  // leaving a std::thread calls std::terminate, which ends in SIGABRT. The child must leave a
  // pending file beside the log before it dies.
  struct TCase {
    const char* Name;
    void (*Crash)();
    int Signal;
    std::string ClassLine;
    std::string LogLine;
  };
  const std::vector<TCase> Cases = {
      {"segmentation fault", [] { raise(SIGSEGV); }, SIGSEGV,
       "\nClass:       fatal signal\nMessage:     SIGSEGV (signal 11)\nDetected by: system exception handler\n",
       "CRASH: fatal signal: SIGSEGV (signal 11) (thread "},
      {"exception escaping a plain thread",
       [] { std::thread([] { throw std::logic_error("nobody caught this"); }).join(); }, SIGABRT,
       "\nClass:       std::logic_error\nMessage:     nobody caught this\nDetected by: unhandled exception filter\n",
       "CRASH: std::logic_error: nobody caught this (thread "},
  };
  // The fast style forks without re-running the test binary, so the child inherits the log path
  // set by the fixture.
  GTEST_FLAG_SET(death_test_style, "fast");
  const std::string Pending = FDir.File("logs/crash_reports.pending");
  for (const TCase& Case : Cases) {
    EXPECT_EXIT(
        {
          InitCrashReporter();
          Case.Crash();
        },
        ::testing::KilledBySignal(Case.Signal), "")
        << Case.Name;
    const std::string Written = ReadTextFile(Pending);
    EXPECT_EQ(Written.rfind(std::string(kCrashReportSeparator), 0), 0u) << Case.Name << ": " << Written;
    EXPECT_NE(Written.find(Case.ClassLine), std::string::npos) << Case.Name << ": " << Written;
    EXPECT_NE(Written.find("\nBacktrace:\n"), std::string::npos) << Case.Name;
    // More than 20 characters after the Backtrace heading shows that frames were actually written,
    // not just the heading.
    EXPECT_GT(Written.size(), Written.find("\nBacktrace:\n") + 20) << Case.Name << ": no frames";
    EXPECT_EQ(test::FileMode(Pending), 0600);
    // Each child's report waits for the parent's start below; the next child starts afresh.
    if (&Case != &Cases.back()) {
      // The first child's report is moved aside, so the second child starts with no pending file
      // and its output can be checked alone.
      test::WriteTextFile(FDir.File("keep-" + std::to_string(Case.Signal)), Written);
      std::filesystem::remove(Pending);
    }
  }
  // Both reports wait for the next start.
  test::WriteTextFile(Pending, ReadTextFile(FDir.File("keep-" + std::to_string(SIGSEGV))) + ReadTextFile(Pending));

  TLogCapture Log;
  // InitCrashReporter moves the pending reports into the report file and leaves the pending file
  // empty. Logging them is a separate step done by ReportPreviousRunCrashes.
  InitCrashReporter();
  EXPECT_EQ(ReadTextFile(Pending), "");
  EXPECT_EQ(ReportsInFile(), 2u);
  ReportPreviousRunCrashes();
  for (const TCase& Case : Cases) EXPECT_EQ(Log.CountContaining(Case.LogLine), 1u) << Case.Name << Log.Text();
  EXPECT_EQ(Log.CountContaining("The previous run ended on a fatal error"), 2u);
}

}  // namespace
}  // namespace orv

// The service binary in console mode, as an operator or the service manager drives it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "core/Notifier.h"
#include "platform/DateTime.h"
#include "platform/ProcessRunner.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

// Runs the service binary in console mode and checks how it starts and stops, as an operator or
// the service manager drives it. SetUp writes an orvanta.ini with a free port and reconcile off,
// and each test starts the process with ProgramData pointed at the temporary directory.
// WaitForStart waits for the HTTP server's line on stdout and the start event on stderr. The tests
// then end the process by SIGTERM, SIGINT, Enter or closed input, and check the exit code, both
// output streams and the dated log file; AdminPost calls the running admin API over curl.
class EndToEndConsole : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is picked once per test; tests that rewrite orvanta.ini reuse it, so AdminPost
    // always reaches the instance they started.
    Port = test::FreeTcpPort();
    test::WriteTextFile(Dir.File("orvanta.ini"),
                        "[viewer_web]\nport=" + std::to_string(Port) + "\n[reconcile]\nenabled=No\n");
  }
  std::vector<std::string> Env() const { return {"ProgramData=" + Dir.Path().string()}; }
  std::string LogFile() const {
    // The name is rebuilt on each call from the current date, as service_ followed by eight digits
    // of year, month and day, under the TAVIK folder.
    return Dir.File("TAVIK") + "/service_" + FormatDateTime("yyyymmdd", std::chrono::system_clock::now()) + ".log";
  }
  std::string LogText() const { return test::ReadTextFile(LogFile()); }
  bool WaitForStart(test::TServiceProcess& Service) {
    // The two checks read different streams: "Running on port" comes on stdout, while the start
    // event is polled on stderr with WaitUntil's default timeout.
    return Service.WaitForOutput("Running on port") &&
           test::WaitUntil([&] { return Service.Errors().find("Service has been started") != std::string::npos; });
  }

  // One POST with curl from this machine, as the administrator; the answer's body.
  std::string AdminPost(const std::string& Path, const std::string& Body,
                        const std::string& Token = "") {
    TProcessOptions Options;
    Options.Args = {"/usr/bin/curl", "-s", "--max-time", "60", "-X", "POST", "-d", Body};
    // The header goes out only when a token is given, so the login call is sent without one.
    if (!Token.empty()) Options.Args.insert(Options.Args.end(), {"-H", "X-Admin-Token: " + Token});
    Options.Args.push_back("http://127.0.0.1:" + std::to_string(Port) + Path);
    // This timeout is longer than curl's 60 s --max-time, so curl ends first and whatever it
    // printed, even nothing, is returned.
    Options.TimeoutMs = 70000;
    return RunProcess(Options).Output;
  }

  test::TTempDir Dir;
  int Port = 0;
};

}  // namespace

TEST_F(EndToEndConsole, StartsWithTheBannerAndWritesTheDatedLogFile) {
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(Service)) << Service.Output() << Service.Errors();
  EXPECT_TRUE(std::regex_search(
      Service.Output(),
      std::regex(R"((^|\n)\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} : Orvanta DEBUG mode\. Press Enter to exit, or Ctrl\+C to stop\.\r\n)")))
      << Service.Output();
  // The log file can appear after the start is reported, so poll until it has content before
  // reading it.
  ASSERT_TRUE(test::WaitUntil([&] { return !LogText().empty(); }));
  const std::string Log = LogText();
  // The file opens with the UTF-8 byte order mark, and the regex below expects the first line
  // straight after it, ending in CRLF.
  EXPECT_EQ(Log.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_TRUE(std::regex_search(Log, std::regex(R"(^\xEF\xBB\xBF\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} : .*\r\n)")));
  EXPECT_EQ(Log.find("Orvanta DEBUG mode"), std::string::npos) << "the banner precedes the log file";
  // The HTTP server's start-up line, written before the worker thread got going, is in the
  // file as well as on the console.
  EXPECT_NE(Log.find(" : Running on port " + std::to_string(Port) + "\r\n"), std::string::npos) << Log;
}

TEST_F(EndToEndConsole, SigtermRunsTheStopHandlerAndExitsZero) {
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(Service));
  Service.Signal(SIGTERM);
  EXPECT_EQ(Service.Wait(), 0);
  EXPECT_NE(Service.Errors().find("Service has been stopped"), std::string::npos) << Service.Errors();
}

TEST_F(EndToEndConsole, SigtermDuringTheStartStopsWhatTheStartBeganAndExitsZero) {
  // From at once after the banner, which comes just before the start, to after the start.
  for (const int DelayMs : {0, 0, 1, 1, 2, 3, 5, 8, 13, 21, 34, 55}) {
    SCOPED_TRACE("SIGTERM " + std::to_string(DelayMs) + " ms after the banner");
    test::TServiceProcess Service(Dir.Path().string(), {}, Env());
    ASSERT_TRUE(Service.WaitForOutput("Orvanta DEBUG mode")) << Service.Output() << Service.Errors();
    std::this_thread::sleep_for(std::chrono::milliseconds(DelayMs));
    Service.Signal(SIGTERM);
    EXPECT_EQ(Service.Wait(), 0) << Service.Errors();
    // A start the stop came into is ended by that stop, never after it.
    const std::string Events = Service.Errors();
    const size_t Started = Events.find("Service has been started");
    if (Started != std::string::npos) {
      EXPECT_NE(Events.find("Service has been stopped", Started), std::string::npos) << Events;
    }
    // find and rfind agree only when there is at most one stop event, so a second stop line fails;
    // no stop line at all also passes, since both give npos.
    EXPECT_EQ(Events.find("Service has been stopped"), Events.rfind("Service has been stopped")) << Events;
  }
}

TEST_F(EndToEndConsole, CtrlCWritesItsThreeLinesAndExitsZero) {
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(Service));
  Service.Signal(SIGINT);
  EXPECT_EQ(Service.Wait(), 0);
  // Ctrl+C prints these two lines on stdout, and unlike SIGTERM it puts no stop event on stderr.
  EXPECT_NE(Service.Output().find("\nShutdown signal received, stopping llama-server...\nCleanup complete. Exiting...\n"),
            std::string::npos)
      << Service.Output();
  EXPECT_EQ(Service.Errors().find("Service has been stopped"), std::string::npos);
}

TEST_F(EndToEndConsole, EnterEndsTheProcessWithoutShutdownLines) {
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(Service));
  // The worker's last start-up line: nothing more is written until a stop.
  ASSERT_TRUE(test::WaitUntil([&] {
    // Waiting for this line first means the checks below find no shutdown lines because Enter
    // wrote none, not because the worker had not yet reached its logging.
    return LogText().find("SQLite database not specified in configuration.") != std::string::npos;
  }));
  Service.WriteStdin("\n");
  EXPECT_EQ(Service.Wait(), 0);
  EXPECT_EQ(LogText().find("Shutting down"), std::string::npos);
  EXPECT_EQ(LogText().find("Worker thread exit"), std::string::npos);
  EXPECT_EQ(Service.Errors().find("Service has been stopped"), std::string::npos);
}

TEST_F(EndToEndConsole, EnterAndSigtermWaitUpToFiveSecondsForMailBeingSent) {
  struct TCase {
    const char* Name;
    bool Sigterm;  // else Enter
    // 300 s outlasts the service's stop wait for mail, kStopMailWait, and 2 s ends inside it.
    int ToolSec;   // how long the mail tool takes
    // Whether the tool is expected to be still running when that wait runs out.
    bool LeftBehind;
  };
  const TCase Cases[] = {
      {"SIGTERM, the tool outlives the wait", true, 300, true},
      {"SIGTERM, the tool ends within the wait", true, 2, false},
      {"Enter, the tool outlives the wait", false, 300, true},
      {"Enter, the tool ends within the wait", false, 2, false},
  };
  const std::string Subject = "[Orvanta] Crash in AdminAPI test-crash: std::runtime_error";
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    test::TTempDir ToolDir;
    const std::string Tool = ToolDir.File("fake-mailsend");
    // The fake mail tool records its own pid and then sleeps, so the test can tell when it is
    // running and kill it afterwards.
    test::WriteTextFile(Tool, "#!/bin/sh\necho $$ > '" + ToolDir.File("pid") + "'\nsleep " +
                                  std::to_string(Case.ToolSec) + "\n");
    std::filesystem::permissions(Tool, std::filesystem::perms::owner_all);
    // Rewritten for each case so that notifications call this case's tool.
    test::WriteTextFile(Dir.File("orvanta.ini"),
                        "[viewer_web]\nport=" + std::to_string(Port) +
                            "\n[reconcile]\nenabled=No\n[notifications]\nenabled=Yes\nmailsend_path=" +
                            Tool +
                            "\nsmtp_host=mail.example.test\nfrom=fax@example.test\n"
                            "recipients=ops@example.test\ncooldown_sec=0\n");
    test::TServiceProcess Service(Dir.Path().string(), {}, Env());
    ASSERT_TRUE(WaitForStart(Service)) << Service.Output() << Service.Errors();
    // The token comes from the "token" field of the login reply; an empty one fails the next
    // assertion.
    const std::string Token =
        nlohmann::json::parse(AdminPost("/admin/login", R"({"password":"orvan"})"), nullptr, false)
            .value("token", "");
    ASSERT_FALSE(Token.empty());
    AdminPost("/admin/notify/test-crash", "", Token);
    // The pid file shows the mail tool is already running, so the stop below begins while the mail
    // is still being sent.
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(ToolDir.File("pid")); }))
        << LogText();

    // Timing starts just before the stop request, so Took measures how long the stop waited.
    const auto Start = std::chrono::steady_clock::now();
    if (Case.Sigterm) {
      Service.Signal(SIGTERM);
    } else {
      Service.WriteStdin("\n");
    }
    EXPECT_EQ(Service.Wait(), 0);
    const auto Took = std::chrono::steady_clock::now() - Start;
    const std::string Log = LogText();
    const std::string Left = " : Notifier: e-mail \"" + Subject +
                             "\" still being sent at the stop; left to the mail tool, which runs on "
                             "by itself\r\n";
    if (Case.LeftBehind) {
      // When the tool outlives the wait, the stop takes at least kStopMailWait but less than 15 s
      // more, and the log says the mail was left to the tool.
      EXPECT_GE(Took, kStopMailWait);
      EXPECT_LT(Took, kStopMailWait + 15s);
      EXPECT_NE(Log.find(Left), std::string::npos) << Log;
      EXPECT_EQ(Log.find("Notifier: e-mail sent"), std::string::npos) << Log;
    } else {
      EXPECT_NE(Log.find(" : Notifier: e-mail sent\r\n"), std::string::npos) << Log;
      EXPECT_EQ(Log.find(Left), std::string::npos) << Log;
    }
    // The tool left running leads a process group of its own.
    const pid_t ToolPid = std::stoi(test::ReadTextFile(ToolDir.File("pid")));
    // A negative pid sends the signal to the whole process group the tool leads; the check for
    // more than 1 keeps kill away from -1 and 0, which have other meanings.
    if (Case.LeftBehind && ToolPid > 1) kill(-ToolPid, SIGKILL);
    // Removing the dated log means the next case's checks see only its own lines.
    std::filesystem::remove(LogFile());
  }
}

TEST_F(EndToEndConsole, EndOfInputDoesNotEndTheProcess) {
  test::TServiceProcess Service(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(Service));
  Service.CloseStdin();
  // A Wait that times out returns -1, so the process is still running 700 ms after its input
  // closed.
  EXPECT_EQ(Service.Wait(std::chrono::milliseconds(700)), -1) << "still running";
  Service.Signal(SIGTERM);
  EXPECT_EQ(Service.Wait(), 0);
}

TEST_F(EndToEndConsole, SecondInstanceOnAPortInUseReportsTheFailureAndRunsOn) {
  test::TServiceProcess First(Dir.Path().string(), {}, Env());
  ASSERT_TRUE(WaitForStart(First));
  test::TServiceProcess Second(Dir.Path().string(), {}, Env());
  // The second instance cannot bind the port already held by the first; it reports the failure on
  // stderr and keeps running.
  ASSERT_TRUE(test::WaitUntil([&] { return Second.Errors().find("Service failed to start : \"") != std::string::npos; }))
      << Second.Errors();
  // Both instances write the same dated file: the failure is there too, not only on the
  // console.
  EXPECT_NE(LogText().find(" : Service failed to start : \"Could not bind socket."), std::string::npos)
      << LogText();
  EXPECT_TRUE(Second.Running());
  Second.Signal(SIGTERM);
  EXPECT_EQ(Second.Wait(), 0);
  First.Signal(SIGTERM);
  EXPECT_EQ(First.Wait(), 0);
}

TEST_F(EndToEndConsole, TheServiceRaisesItsOpenFileLimitAndFitsItsConnectionsToIt) {
  // prlimit sets the limits it is given and then runs the service in its own process.
  const std::string Prlimit = "/usr/bin/prlimit";
  // The test is skipped rather than failed where prlimit is not installed.
  if (!std::filesystem::exists(Prlimit)) GTEST_SKIP() << "needs " << Prlimit << " (util-linux)";
  rlimit Own{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &Own), 0);
  // Without root, prlimit cannot set a hard limit above this process's own, so the first case's
  // 8192 needs at least that much here.
  if (Own.rlim_max < 8192) GTEST_SKIP() << "needs a hard open-file limit of 8192 at least";
  // The cap line is expected only in the second case, where the hard limit leaves no room to raise
  // the soft limit.
  const std::string Lowered =
      "Open-file limit 1024: at most 768 connections on each HTTP port, 64 of them kept for "
      "this machine";
  struct {
    const char* Limits;
    const char* Running;  // the service's soft and hard limit, as /proc shows them
    const char* Line;
    bool CapLowered;
  } Cases[] = {
      {"--nofile=1024:8192", "8192 8192", "Open-file limit raised from 1024 to 8192", false},
      // The hard limit holds one listener's 1,024 connections and the service's own files
      // no more: the cap is lowered to fit.
      {"--nofile=1024:1024", "1024 1024", "Open-file limit 1024", true},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Limits);
    // prlimit is what gets started; it receives the limits, then the service executable to run
    // under them.
    test::TServiceProcess Service(Dir.Path().string(), {Case.Limits, ORVANTA_EXE}, Env(), Prlimit);
    ASSERT_TRUE(WaitForStart(Service)) << Service.Output() << Service.Errors();
    const std::string Limits =
        test::ReadTextFile("/proc/" + std::to_string(Service.Pid()) + "/limits");
    std::smatch Match;
    ASSERT_TRUE(std::regex_search(Limits, Match, std::regex(R"(Max open files +(\d+) +(\d+))")))
        << Limits;
    // The two groups are the soft and hard limits the running service ended up with.
    EXPECT_EQ(Match[1].str() + " " + Match[2].str(), Case.Running);
    const std::string Log = LogText();
    EXPECT_NE(Log.find(std::string(" : ") + Case.Line + "\r\n"), std::string::npos) << Log;
    EXPECT_EQ(Log.find(Lowered) != std::string::npos, Case.CapLowered) << Log;
    Service.Signal(SIGTERM);
    EXPECT_EQ(Service.Wait(), 0);
    // Removed so the next case's log checks do not match lines from this one.
    std::filesystem::remove(LogFile());
  }
}

}  // namespace orv

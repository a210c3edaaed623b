// The service binary's worker: start-up order, shutdown sequence, a run without a database
// and a stop while another program holds the database.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "platform/DateTime.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

class EndToEndWorker : public ::testing::Test {
 protected:
  // Writes the ini from a fixed part plus ExtraIni appended last, so tests add their own [sqlite]
  // or [inference] sections after it. The fixed part sets a fresh port, turns reconcile off and
  // puts the log inside Dir. A second call rewrites the ini and replaces Service, which destroys
  // the previous process object.
  void Start(const std::string& ExtraIni, std::vector<std::string> Env = {}) {
    Port = test::FreeTcpPort();
    test::WriteTextFile(Dir.File("orvanta.ini"), "[viewer_web]\nport=" + std::to_string(Port) +
                                                     "\n[reconcile]\nenabled=No\n[log]\npath=" +
                                                     Dir.File("service.log") + "\n" + ExtraIni);
    // Env is a by-value copy, so adding ProgramData here never changes the caller's vector; the
    // entry points at Dir alongside any caller entries.
    Env.push_back("ProgramData=" + Dir.Path().string());
    Service = std::make_unique<test::TServiceProcess>(Dir.Path().string(),
                                                      std::vector<std::string>{}, Env);
  }
  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }
  // Polls through WaitUntil and re-reads the whole file on each try, because the running process
  // keeps adding lines after Start returns.
  bool LogHas(const std::string& Text) {
    return test::WaitUntil([&] { return LogText().find(Text) != std::string::npos; });
  }
  // True when the lines appear in this order.
  bool InOrder(const std::vector<std::string>& Lines) {
    // Reads the log once with no waiting, so callers first wait with LogHas or Wait until the last
    // expected line is there.
    const std::string Log = LogText();
    size_t Pos = 0;
    for (const auto& Line : Lines) {
      // The search resumes at the previous match's start, not its end. If "Config: " is found at
      // offset 100, the next line is searched from 100 on, so it only has to begin at or after
      // that offset.
      Pos = Log.find(Line, Pos);
      if (Pos == std::string::npos) {
        // A non-fatal failure with the full log keeps the test running, while returning false also
        // fails the caller's EXPECT_TRUE.
        ADD_FAILURE() << "missing or out of order: " << Line << "\n" << Log;
        return false;
      }
    }
    return true;
  }

  test::TTempDir Dir;
  int Port = 0;
  std::unique_ptr<test::TServiceProcess> Service;
};

}  // namespace

TEST_F(EndToEndWorker, StartsInOrderAndStopsWithTheShutdownSequence) {
  // The model server url is on loopback, which is why the check further down expects no
  // "unencrypted" warning.
  Start("[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") + "\n[inference]\nurl=http://127.0.0.1:9\n");
  // This is the last line of the start-up sequence checked below. Waiting for it lets InOrder read
  // the log only once.
  ASSERT_TRUE(LogHas("Reconcile poller disabled ([reconcile] enabled=no)")) << LogText();
  EXPECT_TRUE(InOrder({"Config: ", "Connecting to database...", "Connected to SQLite database.",
                       "Initializing PDFium library...", "Using remote llama-server at: http://127.0.0.1:9",
                       "Inference queue created (max 100), 1 worker thread(s) started", "Uplink queue created (1 worker)",
                       "Reconcile poller disabled ([reconcile] enabled=no)"}));
  // Written by the monitor's own thread, so only after the queue that comes before it.
  EXPECT_TRUE(LogHas("LlamaHealthMonitor started (interval=10000 ms, timeout=2000 ms, url=http://127.0.0.1:9, "
                     "mode=remote)"));
  EXPECT_TRUE(InOrder({"Inference queue created", "LlamaHealthMonitor started"}));
  // A model server on this machine gets no warning about plain http.
  EXPECT_EQ(LogText().find("unencrypted"), std::string::npos) << LogText();
  // A SIGTERM followed by exit code 0 is what the later checks treat as a clean stop.
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
  // The monitor's thread also sees the shutdown event itself, so its own "stopped" line may
  // come before the worker's step that frees it.
  EXPECT_TRUE(LogHas("LlamaHealthMonitor stopped"));
  EXPECT_TRUE(InOrder({"Shutting down worker threads...", "Stopping LLM health monitor...",
                       "Stopping control plane monitor...", "Stopping reconcile poller...",
                       "Shutting down inference queue and worker thread(s)...",
                       "Shutting down uplink queue and worker thread...", "Shutting down async HTTP layer...",
                       "Worker thread exit as shutdown signal detected."}));
  // The stopped message is looked for in the process's error output, not in the log file.
  EXPECT_NE(Service->Errors().find("Service has been stopped"), std::string::npos);
}

TEST_F(EndToEndWorker, HealthIntervalZeroMeansNoMonitorButTheShutdownStepIsStillLogged) {
  // With health_check_interval_ms=0 no monitor is created, yet the worker still logs its stop step
  // for it.
  Start("[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") +
        "\n[inference]\nurl=http://127.0.0.1:9\nhealth_check_interval_ms=0\n");
  ASSERT_TRUE(LogHas("Reconcile poller disabled ([reconcile] enabled=no)")) << LogText();
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
  EXPECT_TRUE(InOrder({"Stopping LLM health monitor...", "Stopping control plane monitor..."}));
  // No line names the monitor at all, so it neither started nor stopped.
  EXPECT_EQ(LogText().find("LlamaHealthMonitor"), std::string::npos) << LogText();
}

TEST_F(EndToEndWorker, PlainHttpModelServerOnTheNetworkIsUsedAndWarnedOnceAtStart) {
  Start("[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") +
        "\n[inference]\nurl=http://192.0.2.10:9/\n");
  ASSERT_TRUE(LogHas("Reconcile poller disabled ([reconcile] enabled=no)")) << LogText();
  EXPECT_TRUE(
      InOrder({"WARNING: [inference] url sends page images unencrypted: plain http to 192.0.2.10, "
               "which is not a loopback host",
               "Using remote llama-server at: http://192.0.2.10:9/"}));
  // Counts each match, stepping one character past it so the same match is never counted twice.
  // The test expects exactly one warning for the whole run.
  size_t Warnings = 0;
  const std::string Log = LogText();
  for (size_t At = Log.find("unencrypted"); At != std::string::npos;
       At = Log.find("unencrypted", At + 1))
    ++Warnings;
  EXPECT_EQ(Warnings, 1u) << Log;
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
}

TEST_F(EndToEndWorker, BuiltInKeyWarningsReachConsoleAndLogOnlyWhileKeysAreUnset) {
  const std::vector<std::string> Warnings = {"WARNING: ORVANTA_DB_KEY is not set: ",
                                             "WARNING: ORVANTA_ENC_KEY is not set: "};
  // Both keys are set to empty values and there is no [sqlite] section, so the service runs
  // without a database and waits on the line below.
  Start("", {"ORVANTA_DB_KEY=", "ORVANTA_ENC_KEY="});
  ASSERT_TRUE(LogHas("SQLite database not specified in configuration.")) << LogText();
  for (const std::string& Warning : Warnings) {
    // Each warning must reach both the log file and the process's standard output.
    EXPECT_NE(LogText().find(Warning), std::string::npos) << Warning;
    EXPECT_NE(Service->Output().find(Warning), std::string::npos) << Warning;
  }
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);

  // Deleting the log means the checks on the second run cannot match lines left by the first run.
  std::filesystem::remove(Dir.File("service.log"));
  // Both keys now have non-empty values, so neither "built-in key" warning may appear anywhere.
  Start("", {"ORVANTA_DB_KEY=site-db-key", "ORVANTA_ENC_KEY=" + std::string(64, 'c')});
  ASSERT_TRUE(LogHas("SQLite database not specified in configuration.")) << LogText();
  EXPECT_EQ(LogText().find("built-in key"), std::string::npos) << LogText();
  EXPECT_EQ(Service->Output().find("built-in key"), std::string::npos);
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
}

TEST_F(EndToEndWorker, WithoutADatabaseOnlyTheServerRuns) {
  Start("");
  ASSERT_TRUE(LogHas("SQLite database not specified in configuration.")) << LogText();
  EXPECT_TRUE(InOrder({"Connecting to database...", "SQLite database not specified in configuration."}));
  EXPECT_EQ(LogText().find("Initializing PDFium library..."), std::string::npos);
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
  // Without a database the worker's exit line never appears, even though the process still exits
  // with 0.
  EXPECT_EQ(LogText().find("Worker thread exit as shutdown signal detected."), std::string::npos);
}

// Another program holds the database as the service starts, and the service is stopped
// while its start-up waits for it: the stop ends the wait at once, with no fatal line, no
// conversion attempt and nothing started after the database.
TEST_F(EndToEndWorker, AStopWhileAnotherProgramHoldsTheDatabaseEndsTheWaitingStartUp) {
  using namespace std::chrono_literals;
  const std::string Database = Dir.File("data/orvanta.db");
  std::filesystem::create_directories(Dir.File("data"));
  {
    // Creating the database first gives the service an existing file to open. The block closes
    // Store before Hold is taken.
    TSQLiteModel Store(Database, DatabaseKey());
    Store.InitConnection();
  }
  // Hold stays alive for the whole test, so the service's first open fails with "database is
  // locked".
  test::TDatabaseHold Hold(Database, DatabaseKey(), test::THoldKind::Exclusive);
  Start("[sqlite]\ndatabase=" + Database + "\n[inference]\nurl=http://127.0.0.1:9\n");
  // Allows up to 60s for the first retry line ("try 1 - ") before stopping the service.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return LogText().find("Database held by another program at start-up: opening the "
                              "database failed (database is locked), try 1 - ") !=
               std::string::npos;
      },
      60s))
      << LogText();
  // Timing starts just before the signal, so the 15s bound measures only how fast the stop ends
  // the waiting start-up.
  const auto Stopped = std::chrono::steady_clock::now();
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
  // The stop lands in a pause between tries, or at worst in a try's own busy wait.
  EXPECT_LT(std::chrono::steady_clock::now() - Stopped, 15s);
  const std::string Log = LogText();
  EXPECT_NE(Log.find("Shutdown requested while waiting for the database held by another "
                     "program: opening the database abandoned"),
            std::string::npos)
      << Log;
  // None of these may appear: a fatal line, the "igrat" text, or PDFium start-up, since nothing
  // after the database should have run.
  EXPECT_EQ(Log.find("FATAL"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("igrat"), std::string::npos) << Log;
  EXPECT_EQ(Log.find("Initializing PDFium library..."), std::string::npos) << Log;
}

}  // namespace orv

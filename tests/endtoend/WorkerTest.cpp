// The service binary's worker: start-up order, shutdown sequence, and a run without a
// database.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "platform/DateTime.h"

namespace orv {

namespace {

class EndToEndWorker : public ::testing::Test {
 protected:
  void Start(const std::string& ExtraIni, std::vector<std::string> Env = {}) {
    Port = test::FreeTcpPort();
    test::WriteTextFile(Dir.File("orvanta.ini"), "[viewer_web]\nport=" + std::to_string(Port) +
                                                     "\n[reconcile]\nenabled=No\n[log]\npath=" +
                                                     Dir.File("service.log") + "\n" + ExtraIni);
    Env.push_back("ProgramData=" + Dir.Path().string());
    Service = std::make_unique<test::TServiceProcess>(Dir.Path().string(),
                                                      std::vector<std::string>{}, Env);
  }
  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }
  bool LogHas(const std::string& Text) {
    return test::WaitUntil([&] { return LogText().find(Text) != std::string::npos; });
  }
  // True when the lines appear in this order.
  bool InOrder(const std::vector<std::string>& Lines) {
    const std::string Log = LogText();
    size_t Pos = 0;
    for (const auto& Line : Lines) {
      Pos = Log.find(Line, Pos);
      if (Pos == std::string::npos) {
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
  Start("[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") + "\n[inference]\nurl=http://127.0.0.1:9\n");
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
  EXPECT_NE(Service->Errors().find("Service has been stopped"), std::string::npos);
}

TEST_F(EndToEndWorker, HealthIntervalZeroMeansNoMonitorButTheShutdownStepIsStillLogged) {
  Start("[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") +
        "\n[inference]\nurl=http://127.0.0.1:9\nhealth_check_interval_ms=0\n");
  ASSERT_TRUE(LogHas("Reconcile poller disabled ([reconcile] enabled=no)")) << LogText();
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);
  EXPECT_TRUE(InOrder({"Stopping LLM health monitor...", "Stopping control plane monitor..."}));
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
  Start("", {"ORVANTA_DB_KEY=", "ORVANTA_ENC_KEY="});
  ASSERT_TRUE(LogHas("SQLite database not specified in configuration.")) << LogText();
  for (const std::string& Warning : Warnings) {
    EXPECT_NE(LogText().find(Warning), std::string::npos) << Warning;
    EXPECT_NE(Service->Output().find(Warning), std::string::npos) << Warning;
  }
  Service->Signal(SIGTERM);
  EXPECT_EQ(Service->Wait(), 0);

  std::filesystem::remove(Dir.File("service.log"));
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
  EXPECT_EQ(LogText().find("Worker thread exit as shutdown signal detected."), std::string::npos);
}

}  // namespace orv

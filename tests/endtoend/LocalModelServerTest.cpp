// The service starting its own local model server (the fake program in the server's
// place): it waits for the server, recognises a dropped document through it, watches
// its health, and stops it on SIGTERM and on Ctrl+C, leaving no process behind.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>

#include "TestSupport.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Path of the fake server program; the script written in SetUp execs it with the service's own
// arguments plus the loading delay and answer file.
const std::string kFakeServer = std::string(ORVANTA_BINARY_DIR) + "/tests/brisq-rx-llm";

// Running and not a zombie.
bool ProcessAlive(pid_t Pid) {
  // A stat line reads "pid (comm) state ...", and comm may itself hold ')', so the last ')' is
  // searched for. For "123 (sh) S ...", Close is 7 and Stat[9] is 'S'. Text with no ')' counts as
  // not alive.
  const std::string Stat = test::ReadTextFile("/proc/" + std::to_string(Pid) + "/stat");
  const size_t Close = Stat.rfind(')');
  return Close != std::string::npos && Close + 2 < Stat.size() && Stat[Close + 2] != 'Z';
}

class EndToEndLocalModelServer : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(ServerDir);
    fs::create_directories(Entry);
    test::WriteTextFile(Dir.File("model.gguf"), "model");
    test::WriteTextFile(Dir.File("mmproj.gguf"), "projector");
    test::WriteTextFile(Dir.File("answer.json"),
                        R"({"document_class":{"id":7,"description":"Prescription"},)"
                        R"("drugs":[{"drug_name":"Amoxicillin 500 mg"}]})");
    // The server program notes its process id, then becomes the fake (same process).
    const std::string Script = ServerDir + "/brisq-rx-llm";
    // The shell writes $$ before exec, and exec keeps that process id, so server.pid holds the pid
    // of the fake itself, not of a shell that has already exited.
    test::WriteTextFile(Script, "#!/bin/sh\necho $$ > '" + Dir.File("server.pid") + "'\nexec '" +
                                    kFakeServer + "' \"$@\" --loading-ms 1500 --answer-file '" +
                                    Dir.File("answer.json") + "'\n");
    // The service runs this script as its server program, so it must be executable.
    chmod(Script.c_str(), 0755);
    // Kept so the health check's log line can be matched against the exact local URL.
    ModelPort = test::FreeTcpPort();
    test::WriteTextFile(
        Dir.File("orvanta.ini"),
        "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
            "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
            "\n[sqlite]\ndatabase=" + Dir.File("data/orvanta.db") +
            "\n[inference]\nauto_start=Yes\ninference_dir=" + ServerDir +
            "\nmodel=" + Dir.File("model.gguf") + "\nmmproj=" + Dir.File("mmproj.gguf") +
            "\nport=" + std::to_string(ModelPort) +
            "\nstartup_timeout=20000\nhealth_check_interval_ms=200\n[image_source]\nentry=" +
            Entry + "\nprocessing=" + Dir.File("processing") +
            "\nfinished=" + Dir.File("finished") + "\n");
    // Everything the service reads at start (folders, model files, script, ini) has to exist
    // before this call.
    Service.Start();
  }
  // A test that fails before stopping the service could leave the fake server running. SIGKILL
  // ends it however it is behaving.
  void TearDown() override {
    if (ServerPid > 0 && ProcessAlive(ServerPid)) kill(ServerPid, SIGKILL);
  }

  bool InLog(const std::string& Text) { return Service.LogText().find(Text) != std::string::npos; }

  // Started, ready, recognised one dropped document through it, reported healthy.
  void StartAndRecognise() {
    // server.pid is only read after the ready line, by which time the script has long since
    // written it.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return InLog("Inference server is ready and accepting requests"); }, 30s))
        << Service.LogText();
    ServerPid = std::stoi(test::ReadTextFile(Dir.File("server.pid")));
    EXPECT_TRUE(ProcessAlive(ServerPid));
    EXPECT_TRUE(InLog("Starting llama-server (auto-start enabled)..."));
    EXPECT_TRUE(InLog("inference server started with PID: " + std::to_string(ServerPid)));
    ASSERT_TRUE(test::WaitUntil([&] { return InLog("File monitor thread started"); }))
        << Service.LogText();
    fs::copy_file(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/text2.pdf",
                  Entry + "/scan.pdf");
    // Hand-off to the uplink shows that recognition went through the auto-started server, since
    // the ini names no other inference url.
    ASSERT_TRUE(test::WaitUntil([&] { return InLog(": handing off to uplink"); }, 30s))
        << Service.LogText();
    const std::string LocalUrl = "http://127.0.0.1:" + std::to_string(ModelPort);
    EXPECT_TRUE(test::WaitUntil([&] {
      return InLog("LLM health: LLM backend reachable at " + LocalUrl);
    })) << Service.LogText();
    EXPECT_TRUE(InLog("mode=local)"));
  }

  test::TTempDir Dir;
  const std::string ServerDir = Dir.File("server");
  const std::string Entry = Dir.File("entry");
  int ModelPort = 0;
  // Stays -1 until StartAndRecognise reads the pid, so TearDown skips the kill.
  pid_t ServerPid = -1;
  test::TServiceInFolder Service{Dir.Path()};
};

}  // namespace

TEST_F(EndToEndLocalModelServer, SigtermStopsTheServerWithTheWorker) {
  StartAndRecognise();
  Service.Stop();
  EXPECT_FALSE(ProcessAlive(ServerPid));
  const std::string Log = Service.LogText();
  // Checks order by position in the log: the async HTTP layer must log its shutdown before the
  // server is stopped, and "inference server stopped" is looked for only after "Stopping
  // llama-server...".
  const size_t Stopping = Log.find("Stopping llama-server...");
  ASSERT_NE(Stopping, std::string::npos) << Log;
  EXPECT_LT(Log.find("Shutting down async HTTP layer..."), Stopping);
  EXPECT_NE(Log.find("inference server stopped", Stopping), std::string::npos);
  EXPECT_NE(Log.find("LlamaHealthMonitor stopped"), std::string::npos);
}

TEST_F(EndToEndLocalModelServer, CtrlCStopsTheServerAndExits) {
  StartAndRecognise();
  Service.Process().Signal(SIGINT);
  // Exit status 0 after SIGINT shows Ctrl+C is a clean shutdown. The two console lines are
  // searched for in the process output, not in the log file.
  EXPECT_EQ(Service.Process().Wait(), 0);
  EXPECT_FALSE(ProcessAlive(ServerPid));
  EXPECT_NE(Service.Process().Output().find("Shutdown signal received, stopping llama-server...\n"),
            std::string::npos);
  EXPECT_NE(Service.Process().Output().find("Cleanup complete. Exiting...\n"), std::string::npos);
  EXPECT_TRUE(InLog("Terminating inference server process..."));
}

}  // namespace orv

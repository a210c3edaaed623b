/*
 * Exercises the manager that builds the local inference server's command line, resolves its paths,
 * and starts, watches and stops its process. The fixture publishes one global server config per
 * test. Each test then calls the free functions that read that config and share the one server
 * process. Process tests replace the program with a shell script that records its folder and execs
 * a fake server, so timing, readiness and exit can be steered. TearDown stops anything left
 * running and resets the config, so no process or setting leaks into the next test.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "RecognitionTestSupport.h"
#include "TestSupport.h"
#include "platform/ProgramData.h"
#include "recognition/LlamaServerManager.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

// Fake model server built with the tests; UseServer's script hands it the manager's arguments.
const std::string kFakeServer = std::string(ORVANTA_BINARY_DIR) + "/tests/brisq-rx-llm";

// Turns the args file, one argument per line, into a vector; getline drops each newline, so a
// final newline adds no empty entry.
std::vector<std::string> SplitLines(const std::string& Text) {
  std::vector<std::string> Lines;
  std::istringstream In(Text);
  for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
  return Lines;
}

// Signal 0 sends nothing and only checks the PID. ESRCH means no such process exists, so a child
// left unreaped as a zombie still counts as present.
bool ProcessGone(pid_t Pid) { return kill(Pid, 0) != 0 && errno == ESRCH; }

// The local server's folder holds a "brisq-rx-llm" script that notes its working folder
// and runs the fake model server with the command line it got, plus options of the test.
class LlamaServerManager : public ::testing::Test {
 protected:
  // The model and projector must exist before a start, or it is refused (see
  // MissingFilesRefuseTheStartWithTheirLine). A free port keeps parallel runs apart, and the 20000
  // ms timeout is the value the start test finds in the log.
  void SetUp() override {
    std::filesystem::create_directories(ServerDir);
    test::WriteTextFile(Model, "model");
    test::WriteTextFile(MMProj, "projector");
    Config.LlamaCppDir = ServerDir;
    Config.ModelPath = Model;
    Config.MMProjPath = MMProj;
    Config.Port = test::FreeTcpPort();
    Config.StartupTimeout = 20000;
    SetLlamaServerConfig(Config);
  }
  // Config is reset to defaults after the stop so the stop still sees this test's settings.
  void TearDown() override {
    if (IsLlamaServerRunning()) StopLlamaServer();
    SetLlamaServerConfig({});
  }
  // exec replaces the shell, so the PID the manager logs is the fake server's own and stopping it
  // ends the server. "$@" forwards the manager's arguments without the program path, and the
  // test's options follow them.
  void UseServer(const std::string& ExtraOptions) {
    test::WriteScript(Dir, "server/brisq-rx-llm",
                      "pwd > '" + Dir.File("cwd") + "'\nexec '" + kFakeServer +
                          "' \"$@\" --args-file '" + Dir.File("args") + "' " + ExtraOptions);
  }
  void UseScript(const std::string& Body) { test::WriteScript(Dir, "server/brisq-rx-llm", Body); }
  // Takes the PID from the first start line; 35 is the prefix's length. Returns -1 when no start
  // was logged.
  pid_t StartedPid() const {
    for (const std::string& Line : Log.Lines())
      if (Line.rfind("inference server started with PID: ", 0) == 0)
        return std::stoi(Line.substr(35));
    return -1;
  }

  // Declared before the paths below, which are built from it in declaration order.
  test::TTempDir Dir;
  const std::string ServerDir = Dir.File("server");
  const std::string Model = Dir.File("model.gguf");
  const std::string MMProj = Dir.File("mmproj.gguf");
  TLlamaServerConfig Config;
  test::TLogCapture Log;
};

}  // namespace

// Context sent is ContextSize times ParallelSlots: 8192 × 4 = 32768 and 4096 × 2 = 8192. -ngl
// appears only for 35, not for 0 or -1.
TEST_F(LlamaServerManager, CommandLineMultipliesTheContextAndAddsGpuLayersOnlyWhenAboveZero) {
  struct {
    int ContextSize, ParallelSlots, GpuLayers;
    const char* Tail;
  } Cases[] = {
      {32768, 1, 0, "-c 32768 -t 8 --parallel 1 --verbosity 3 --reasoning-budget 0 --no-webui"},
      {8192, 4, 0, "-c 32768 -t 8 --parallel 4 --verbosity 3 --reasoning-budget 0 --no-webui"},
      {8192, 4, 35,
       "-c 32768 -t 8 --parallel 4 --verbosity 3 --reasoning-budget 0 --no-webui -ngl 35"},
      {4096, 2, -1, "-c 8192 -t 8 --parallel 2 --verbosity 3 --reasoning-budget 0 --no-webui"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Tail);
    TLlamaServerConfig Server;
    Server.Port = 8088;
    Server.ContextSize = Case.ContextSize;
    Server.ParallelSlots = Case.ParallelSlots;
    Server.GpuLayers = Case.GpuLayers;
    const std::string Head =
        "\"/opt/llm/brisq-rx-llm\" -m \"/opt/m a.gguf\" --mmproj \"/opt/p.gguf\" --host 127.0.0.1 "
        "--port 8088 ";
    EXPECT_EQ(
        LlamaServerCommandLine(Server, "/opt/llm/brisq-rx-llm", "/opt/m a.gguf", "/opt/p.gguf"),
        Head + Case.Tail);
    // The argument vector is the same line, with a path holding a space kept whole.
    std::vector<std::string> Expected = {"/opt/llm/brisq-rx-llm",
                                         "-m",
                                         "/opt/m a.gguf",
                                         "--mmproj",
                                         "/opt/p.gguf",
                                         "--host",
                                         "127.0.0.1",
                                         "--port",
                                         "8088"};
    // The tail's words hold no spaces, so splitting on whitespace gives the expected arguments;
    // the quoted path is listed whole above.
    std::istringstream Tail(Case.Tail);
    for (std::string Word; Tail >> Word;) Expected.push_back(Word);
    EXPECT_EQ(LlamaServerArguments(Server, "/opt/llm/brisq-rx-llm", "/opt/m a.gguf", "/opt/p.gguf"),
              Expected);
  }
}

// The current folder is moved to the temp folder so a cwd-relative result would differ. ExeFolder
// ends in a separator, as the plain concatenations show.
TEST_F(LlamaServerManager, PathsResolveAgainstTheExecutablesFolderNotTheCurrentOne) {
  const std::string ExeFolder = ExecutableFolder();
  const std::filesystem::path Previous = std::filesystem::current_path();
  std::filesystem::current_path(Dir.Path());
  struct {
    std::string Path, Resolved;
  } Cases[] = {
      {"model/tavik.gguf", ExeFolder + "model/tavik.gguf"},
      {"/srv/models/tavik.gguf", "/srv/models/tavik.gguf"},
      {"", ExeFolder},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(ResolveServerPath(Case.Path), Case.Resolved) << Case.Path;
  // The length constructor keeps the embedded NUL; a plain literal would end at it.
  EXPECT_THROW(ResolveServerPath(std::string("model\0x", 7)), std::invalid_argument);

  TLlamaServerConfig Server;
  Server.LlamaCppDir = "inference";
  SetLlamaServerConfig(Server);
  EXPECT_EQ(LlamaServerExePath(), ExeFolder + "inference/brisq-rx-llm");
  Server.LlamaCppDir = "/opt/llm/";
  SetLlamaServerConfig(Server);
  EXPECT_EQ(LlamaServerExePath(), "/opt/llm/brisq-rx-llm");
  std::filesystem::current_path(Previous);
}

TEST_F(LlamaServerManager, StartsTheProgramInItsFolderWaitsForHealthAndStopsIt) {
  // --loading-ms holds back the fake server's health answer, so a start that returns sooner did
  // not wait for it.
  UseServer("--loading-ms 1200");
  const auto Start = std::chrono::steady_clock::now();
  ASSERT_TRUE(StartLlamaServer()) << Log.Text();
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 1200ms)
      << "ready only once /health answers 200";
  EXPECT_TRUE(IsLlamaServerRunning());
  const pid_t Pid = StartedPid();
  ASSERT_GT(Pid, 0) << Log.Text();
  EXPECT_TRUE(Log.Has("Waiting for inference server to become ready (timeout: 20000 ms)..."));
  EXPECT_TRUE(Log.Has("Inference server is ready and accepting requests"));
  EXPECT_EQ(test::ReadTextFile(Dir.File("cwd")), ServerDir + "\n");
  std::vector<std::string> Args =
      LlamaServerArguments(Config, ServerDir + "/brisq-rx-llm", Model, MMProj);
  // The script's "$@" lacks the program path, and its own options come after.
  Args.erase(Args.begin());
  Args.insert(Args.end(), {"--args-file", Dir.File("args"), "--loading-ms", "1200"});
  EXPECT_EQ(SplitLines(test::ReadTextFile(Dir.File("args"))), Args);

  // A second start finds it running and starts nothing.
  EXPECT_TRUE(StartLlamaServer());
  EXPECT_TRUE(Log.Has("inference server is already running (PID: " + std::to_string(Pid) + ")"));
  EXPECT_EQ(Log.CountContaining("inference server started with PID"), 1u);

  StopLlamaServer();
  EXPECT_FALSE(IsLlamaServerRunning());
  EXPECT_TRUE(ProcessGone(Pid));
  EXPECT_TRUE(Log.Has("Stopping inference server (PID: " + std::to_string(Pid) + ")..."));
  EXPECT_TRUE(Log.Has("Terminating inference server process..."));
  EXPECT_TRUE(Log.Has("inference server stopped"));
}

// Each case sets one file aside and puts it back. No "Starting" line and no args file show every
// check runs before any launch.
TEST_F(LlamaServerManager, MissingFilesRefuseTheStartWithTheirLine) {
  UseServer("");
  struct {
    std::string Missing, Line;
  } Cases[] = {
      {ServerDir + "/brisq-rx-llm",
       "ERROR: inference server executable not found: " + ServerDir + "/brisq-rx-llm"},
      {Model, "ERROR: Model file not found: " + Model},
      {MMProj, "ERROR: MMProj file not found: " + MMProj},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Missing);
    const std::string Aside = Case.Missing + ".aside";
    std::filesystem::rename(Case.Missing, Aside);
    EXPECT_FALSE(StartLlamaServer());
    EXPECT_TRUE(Log.Has(Case.Line)) << Log.Text();
    std::filesystem::rename(Aside, Case.Missing);
  }
  EXPECT_EQ(Log.CountContaining("Starting inference server..."), 0u);
  EXPECT_FALSE(std::filesystem::exists(Dir.File("args")));
  // The refusals leave no start in progress behind.
  EXPECT_TRUE(StartLlamaServer()) << Log.Text();
}

TEST_F(LlamaServerManager, SecondStartWhileOneIsWaitingIsRefusedWithoutAProcess) {
  UseServer("--loading-ms 1500");
  bool FirstReady = false;
  std::thread First([&] { FirstReady = StartLlamaServer(); });
  // Polls until the first start has launched its process and is still inside the 1500 ms loading
  // wait.
  ASSERT_TRUE(test::WaitUntil([&] { return StartedPid() > 0; })) << Log.Text();
  EXPECT_FALSE(StartLlamaServer());
  EXPECT_TRUE(Log.Has("inference server start already in progress, ignoring"));
  // Status queries are answered while the start waits.
  EXPECT_TRUE(IsLlamaServerRunning());
  // join makes the thread's write to FirstReady visible before it is read.
  First.join();
  EXPECT_TRUE(FirstReady) << Log.Text();
  EXPECT_EQ(Log.CountContaining("inference server started with PID"), 1u);
}

TEST_F(LlamaServerManager, ServerNeverReadyIsStoppedAtTheStartTimeout) {
  // The server never becomes healthy, so after 1500 ms the start kills the process it launched.
  UseServer("--never-ready");
  Config.StartupTimeout = 1500;
  SetLlamaServerConfig(Config);
  EXPECT_FALSE(StartLlamaServer());
  const pid_t Pid = StartedPid();
  ASSERT_GT(Pid, 0) << Log.Text();
  EXPECT_TRUE(Log.Has("Timeout waiting for inference server to become ready")) << Log.Text();
  EXPECT_TRUE(Log.Has("inference server failed to start properly, stopping..."));
  EXPECT_TRUE(Log.Has("Terminating inference server process..."));
  EXPECT_FALSE(IsLlamaServerRunning());
  EXPECT_TRUE(ProcessGone(Pid));
}

TEST_F(LlamaServerManager, ServerDyingDuringTheWaitEndsItAtOnce) {
  // The 60 s timeout is far above the 5 s limit, so only noticing the exit can end the wait in
  // time.
  UseServer("--never-ready --exit-after-ms 300");
  Config.StartupTimeout = 60000;
  SetLlamaServerConfig(Config);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(StartLlamaServer());
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 5s);
  EXPECT_TRUE(Log.Has("Inference server process terminated unexpectedly")) << Log.Text();
  EXPECT_EQ(Log.CountContaining("Timeout waiting"), 0u);
  // Already ended: the stop only lets go of it.
  EXPECT_EQ(Log.CountContaining("Terminating inference server process..."), 0u);
  EXPECT_TRUE(Log.Has("inference server stopped"));
  EXPECT_FALSE(IsLlamaServerRunning());
}

TEST_F(LlamaServerManager, ServerOnANonLoopbackAddressIsReportedAsReachableWithoutAKey) {
  // The script ends at once: nothing listens anywhere.
  UseScript("exit 0");
  struct {
    std::string Host;
    bool Warned;
  } Cases[] = {{"127.0.0.1", false}, {"localhost", false}, {"0.0.0.0", true}, {"192.0.2.7", true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Host);
    Config.Host = Case.Host;
    SetLlamaServerConfig(Config);
    const size_t Before = Log.CountContaining("reachable from the network without a key");
    EXPECT_FALSE(StartLlamaServer());
    EXPECT_EQ(
        Log.CountContaining("WARNING: inference server listens on " + Case.Host +
                            ", which is not a loopback address: it is reachable from the network "
                            "without a key"),
        Case.Warned ? 1u : 0u);
    EXPECT_EQ(Log.CountContaining("reachable from the network without a key") - Before,
              Case.Warned ? 1u : 0u);
  }
}

TEST_F(LlamaServerManager, StopWhenNothingWasStartedOnlySaysSo) {
  // With no process, the stop writes this single line and nothing else.
  StopLlamaServer();
  EXPECT_EQ(Log.Lines(), std::vector<std::string>{"inference server is not running"});
  EXPECT_FALSE(IsLlamaServerRunning());
}

}  // namespace orv

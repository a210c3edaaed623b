/*
 * Exercises the service wrapper. TServiceWorkerThread runs a body on its own thread, hands it a
 * shutdown TEvent and reports through ShutdownAndWait whether the body ended within a timeout.
 * TOrvantaService starts that worker and a viewer web server, then writes success or error events
 * to the event log and lines to the log file. The fixture sends logging to a temporary file and
 * picks a free TCP port for the server. TEventRecorder captures event-log writes through the
 * observer hook, so it is created before the service to miss no event.
 */
#include "core/OrvantaService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "api/ViewerBackend.h"
#include "core/Logging.h"
#include "platform/RegistryStore.h"

namespace orv {

namespace {

// One captured event-log write: its type and message text.
struct TRecordedEvent {
  TEventType Type;
  std::string Text;
};

// Collects what the service writes to the event log.
class TEventRecorder {
 public:
  TEventRecorder() {
    // The observer may be called from the service's threads, so each push and the copy in Events
    // share FLock; any source other than the service fails the test.
    SetEventLogObserver([this](const std::string& Source, TEventType Type, const std::string& Text) {
      std::lock_guard Lock(FLock);
      EXPECT_EQ(Source, "OrvantaService");
      FEvents.push_back({Type, Text});
    });
  }
  // Clears the observer so the callback, which captures this recorder, is not called after the
  // recorder is gone.
  ~TEventRecorder() { SetEventLogObserver(nullptr); }
  std::vector<TRecordedEvent> Events() {
    std::lock_guard Lock(FLock);
    return FEvents;
  }

 private:
  std::mutex FLock;
  std::vector<TRecordedEvent> FEvents;
};

class OrvantaService : public ::testing::Test {
 protected:
  // With echo off, log lines stay off the console; the configured path sends them to a file in
  // LogDir, which LogFileText reads back.
  void SetUp() override {
    SetLogEcho(false);
    SetLogConfiguredPath(LogDir.File("service.log"));
    TViewerWebSettings Settings;
    // A port found free at setup, so the service's web server can bind to it.
    Settings.Port = test::FreeTcpPort();
    SetViewerWebSettings(Settings);
  }
  // Puts the global settings back to their defaults so later tests neither use this port nor write
  // to this temporary directory.
  void TearDown() override {
    SetViewerWebSettings(TViewerWebSettings{});
    CloseLogFile();
    SetLogConfiguredPath("");
    SetLogEcho(true);
  }
  std::string LogFileText() const { return test::ReadTextFile(LogDir.File("service.log")); }

  test::TTempDir LogDir;
};

}  // namespace


TEST(TServiceWorkerThread, ShutdownAndWaitTrueWhenTheWorkerEnds) {
  std::atomic<bool> SawShutdown{false};
  TServiceWorkerThread Worker([&](TEvent& Shutdown) {
    // Blocks until ShutdownAndWait signals the event, then records that the body got past the
    // wait.
    Shutdown.WaitFor(kInfinite);
    SawShutdown = true;
  });
  EXPECT_TRUE(Worker.ShutdownAndWait(5000));
  EXPECT_TRUE(SawShutdown);
}

TEST(TServiceWorkerThread, ShutdownAndWaitFalseAfterTheTimeoutForAWorkerThatNeverEnds) {
  TEvent Release(true);
  // Allocated on the heap and deleted only after Release is set: the body waits on Release, not on
  // the shutdown event, so it is still running when the 200 ms timeout ends.
  auto* Worker = new TServiceWorkerThread([&](TEvent&) { Release.WaitFor(kInfinite); });
  auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Worker->ShutdownAndWait(200));
  // 10 ms of slack allows for clock granularity while still proving the call waited rather than
  // returning at once.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(190));
  Release.Set();
  delete Worker;
}

TEST(TServiceWorkerThread, AnEscapingExceptionIsLoggedAsFatal) {
  test::TTempDir Dir;
  SetLogEcho(false);
  OpenLogFile(Dir.File("worker.log"));
  {
    // The body throws instead of waiting; ShutdownAndWait still returns true because the thread
    // has ended, and the log line carries the exception's type and message.
    TServiceWorkerThread Worker([](TEvent&) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(Worker.ShutdownAndWait(5000));
  }
  CloseLogFile();
  SetLogEcho(true);
  EXPECT_NE(test::ReadTextFile(Dir.File("worker.log")).find("FATAL: service worker thread died: std::runtime_error: boom"),
            std::string::npos);
}

TEST_F(OrvantaService, StartThenStopReportsBothEvents) {
  TEventRecorder Recorder;
  TOrvantaService Service;
  // WorkerBody replaces the service's normal worker with one that only waits for shutdown.
  Service.WorkerBody = [](TEvent& Shutdown) { Shutdown.WaitFor(kInfinite); };
  bool Started = false;
  // The start and the stop each report their result through the bool out-parameter.
  Service.ServiceStart(Started);
  EXPECT_TRUE(Started);
  bool Stopped = false;
  Service.ServiceStop(Stopped);
  EXPECT_TRUE(Stopped);
  auto Events = Recorder.Events();
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[0].Text, "Service has been started");
  EXPECT_EQ(Events[0].Type, TEventType::Success);
  EXPECT_EQ(Events[1].Text, "Service has been stopped");
  EXPECT_EQ(Events[1].Type, TEventType::Success);
  // The server's start-up lines reach the log file, which the worker (here a stand-in)
  // would open only later.
  EXPECT_NE(LogFileText().find(" : Running on port " +
                               std::to_string(GetViewerWebSettings().Port) + "\r\n"),
            std::string::npos)
      << LogFileText();
}

TEST_F(OrvantaService, AStopDuringTheStartWaitsForItAndStopsWhatItStarted) {
  // Twenty rounds raise the chance that the stop lands between the start running the worker and
  // the start creating the server.
  for (int Round = 0; Round < 20; ++Round) {
    SCOPED_TRACE("round " + std::to_string(Round));
    TEventRecorder Recorder;
    TOrvantaService Service;
    TEvent WorkerRunning(true);
    Service.WorkerBody = [&](TEvent& Shutdown) {
      WorkerRunning.Set();
      Shutdown.WaitFor(kInfinite);
    };
    bool Started = false;
    std::thread Starter([&] { Service.ServiceStart(Started); });
    // The start runs the worker before it makes the server: the stop comes in between.
    EXPECT_EQ(WorkerRunning.WaitFor(5000), TWaitResult::Signaled);
    bool Stopped = false;
    Service.ServiceStop(Stopped);
    Starter.join();
    EXPECT_TRUE(Started);
    EXPECT_TRUE(Stopped);
    const auto Events = Recorder.Events();
    ASSERT_EQ(Events.size(), 2u);
    EXPECT_EQ(Events[0].Text, "Service has been started");
    EXPECT_EQ(Events[1].Text, "Service has been stopped");
    // After the stop, the service no longer holds a worker thread.
    EXPECT_EQ(Service.WorkerThread(), nullptr);
    // A new backend binds the same port, so constructing one without an exception shows the stop
    // waited for the start and closed the server the start made.
    EXPECT_NO_THROW(TViewerBackend()) << "the server the start made still holds the port";
    Service.ServiceStop(Stopped);  // ends whatever a failed round left running
  }
}

TEST_F(OrvantaService, StopGivesUpOnAWorkerThatNeverEnds) {
  TEventRecorder Recorder;
  static TEvent Release(true);  // outlives the abandoned worker
  TOrvantaService Service;
  // A short timeout makes the stop give up on the worker quickly; the expected event text is fixed
  // wording.
  Service.StopTimeoutMs = 200;
  Service.WorkerBody = [](TEvent&) { Release.WaitFor(kInfinite); };
  bool Started = false;
  Service.ServiceStart(Started);
  bool Stopped = false;
  Service.ServiceStop(Stopped);
  EXPECT_TRUE(Stopped) << "the stop is still reported as done";
  auto Events = Recorder.Events();
  ASSERT_EQ(Events.size(), 2u);
  EXPECT_EQ(Events[1].Type, TEventType::Error);
  EXPECT_EQ(Events[1].Text, "Service failed to stop : \"worker thread did not stop within 30 s\"");
  // Lets the abandoned worker's body return.
  Release.Set();
}

TEST_F(OrvantaService, PortInUseFailsTheStartWhileTheWorkerRunsOn) {
  TEventRecorder Recorder;
  TViewerBackend Holder;  // takes the port first
  std::atomic<bool> WorkerRunning{false};
  TOrvantaService Service;
  Service.WorkerBody = [&](TEvent& Shutdown) {
    WorkerRunning = true;
    Shutdown.WaitFor(kInfinite);
  };
  // Starts true, so the check below proves ServiceStart wrote false.
  bool Started = true;
  Service.ServiceStart(Started);
  EXPECT_FALSE(Started);
  auto Events = Recorder.Events();
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(Events[0].Type, TEventType::Error);
  EXPECT_EQ(Events[0].Text.rfind("Service failed to start : \"", 0), 0u) << Events[0].Text;
  // The same error text also reaches the log file, after " : " and ending in CRLF.
  EXPECT_NE(LogFileText().find(" : " + Events[0].Text + "\r\n"), std::string::npos)
      << LogFileText();
  // The worker was started before the server failed and keeps running; the stop below ends it.
  EXPECT_TRUE(test::WaitUntil([&] { return WorkerRunning.load(); }));
  bool Stopped = false;
  Service.ServiceStop(Stopped);
}

TEST(OrvantaServiceRegistry, InstallWritesTheKeysAndUninstallRemovesTheEventSource) {
  test::TTempDir Dir;
  setenv("ProgramData", Dir.Path().c_str(), 1);
  TRegistryStore Registry;
  const std::string ServiceKey = "\\SYSTEM\\CurrentControlSet\\Services\\OrvantaService";
  const std::string SourceKey = "\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\brisq Orvanta";
  const std::string InstallKey = "\\Software\\brisq\\Orvanta\\1.0";
  // Creates the service key with an ImagePath first; the event message file and install directory
  // expected below are taken from this value.
  Registry.OpenKey(kHKeyLocalMachine, ServiceKey, true);
  Registry.WriteString(kHKeyLocalMachine, ServiceKey, "ImagePath", "\"/opt/orvanta/orvanta\"");
  {
    TOrvantaService Service;
    Service.ServiceAfterInstall();
    EXPECT_EQ(Registry.ReadString(kHKeyLocalMachine, ServiceKey, "Description"), "brisq Orvanta 1.0");
    EXPECT_EQ(Registry.ReadString(kHKeyLocalMachine, SourceKey, "EventMessageFile"), "\"/opt/orvanta/orvanta\"");
    EXPECT_EQ(Registry.ReadInteger(kHKeyLocalMachine, SourceKey, "TypesSupported"), 7);
    EXPECT_EQ(Registry.ReadString(kHKeyLocalMachine, InstallKey, "InstallDir"), "\"/opt/orvanta/");
    Service.ServiceAfterUninstall();
  }
  // Uninstall removes the event source key only; the install key stays.
  EXPECT_FALSE(Registry.KeyExists(kHKeyLocalMachine, SourceKey));
  EXPECT_TRUE(Registry.KeyExists(kHKeyLocalMachine, InstallKey));
  unsetenv("ProgramData");
}

}  // namespace orv

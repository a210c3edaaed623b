/*
 * Tests for the TCP connecter. The fixture wires a TDnTcpConnecter to a running test engine and
 * records each connect or error callback as a text line. Each test then starts connects against a
 * loopback listener or a free port. It checks the reported outcome, whether the socket was closed
 * when an error arrived, that every channel is destroyed, and the reactor's channel count. SetUp
 * gives the connecter its reactor, logger, executor and handlers before the engine starts and the
 * connecter is switched on; TearDown switches it off.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnTcpConnecter.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

class DnTcpConnecter : public ::testing::Test {
 protected:
  test::TRequestorEngine Engine;
  TDnTcpConnecter Connecter;
  test::TEventRecorder Outcomes;
  // Each TCountedChannel bumps this when destroyed; tests wait for it to equal the number of
  // channels they created, so a leaked channel shows as a time-out.
  std::atomic<int> Destroyed{0};
  std::atomic<bool> SocketClosedAtError{false};

  void SetUp() override {
    Connecter.SetReactor(&Engine.Reactor);
    Connecter.SetLogger(&Engine.Logger);
    Connecter.SetExecutor(&Engine.Executor);
    Connecter.SetOnConnect(
        [this](TDnThreadContext*, TDnTcpChannel*, void*, const std::string& Ip, uint16_t Port) {
          Outcomes.Add("connected:" + Ip + ":" + std::to_string(Port));
        });
    // Runs on an engine thread, so the socket state is stored in an atomic for the test thread to
    // read after the outcome line appears.
    Connecter.SetOnError([this](TDnThreadContext*, TDnTcpChannel* Channel, void*, uint32_t Code) {
      SocketClosedAtError = Channel->IsClosed();
      Outcomes.Add("error:" + std::to_string(Code));
    });
    Engine.Start();
    Connecter.SetActive(true);
  }
  void TearDown() override { Connecter.SetActive(false); }

  TDnTcpChannel* NewChannel(uint16_t Port) {
    // Every channel targets loopback, so only the port decides whether the connect succeeds, is
    // refused or hangs.
    return new test::TCountedChannel(&Engine.Reactor, "127.0.0.1", Port, &Destroyed);
  }
};

}  // namespace

TEST_F(DnTcpConnecter, AConnectReportsTheAddressAndPostsTheChannel) {
  test::TLoopbackListener Listener;
  TDnTcpChannel* Channel = NewChannel(Listener.Port);
  // The last argument is the time-out; 0 is passed wherever no time-out should fire, and the
  // time-out test passes 1.
  Connecter.Connect(Channel, nullptr, 0);
  EXPECT_EQ(Outcomes.WaitFor(1),
            (std::vector<std::string>{"connected:127.0.0.1:" + std::to_string(Listener.Port)}));
  // A successful connect also leaves the channel posted to the reactor, which holds one reference
  // until the close below.
  EXPECT_TRUE(test::WaitUntil([&] { return Engine.Reactor.GetChannelCount() == 1; }));
  Engine.Requestor.Close(Channel, nullptr, true);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
}

TEST_F(DnTcpConnecter, ARefusedConnectReports10061WithTheSocketClosed) {
  // A port with nothing listening, so the connect is refused rather than left pending.
  const int Port = test::FreeTcpPort();
  Connecter.Connect(NewChannel(static_cast<uint16_t>(Port)), nullptr, 0);
  EXPECT_EQ(Outcomes.WaitFor(1), (std::vector<std::string>{"error:10061"}));
  EXPECT_TRUE(SocketClosedAtError.load());
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; })) << "channel left behind";
  EXPECT_EQ(Engine.Reactor.GetChannelCount(), 0);
}

TEST_F(DnTcpConnecter, AConnectThatTakesLongerThanItsTimeOutReports10060) {
  // Constructed with true so that, as the assertions rely on, a connect to it does not complete on
  // its own.
  test::TLoopbackListener Listener(true);
  const auto Start = std::chrono::steady_clock::now();
  Connecter.Connect(NewChannel(Listener.Port), nullptr, 1);
  EXPECT_EQ(Outcomes.WaitFor(1), (std::vector<std::string>{"error:10060"}));
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 1s) << "more than one whole second passes";
  EXPECT_TRUE(SocketClosedAtError.load());
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  EXPECT_EQ(Engine.Reactor.GetChannelCount(), 0);
}

TEST_F(DnTcpConnecter, SwitchingOffAbortsPendingConnectsWith10053) {
  test::TLoopbackListener Listener(true);
  Connecter.Connect(NewChannel(Listener.Port), nullptr, 0);
  Connecter.Connect(NewChannel(Listener.Port), nullptr, 0);
  // Gives both connects time to start; neither may have reported anything yet.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Outcomes.Lines().empty());
  Connecter.SetActive(false);
  // Checked with Lines() rather than WaitFor, so both errors must already be delivered when
  // SetActive(false) returns.
  EXPECT_EQ(Outcomes.Lines(), (std::vector<std::string>{"error:10053", "error:10053"}));
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 2; }));
  EXPECT_EQ(Engine.Reactor.GetChannelCount(), 0);
}

TEST_F(DnTcpConnecter, TheWatcherNeedsReactorLoggerAndExecutor) {
  TDnTcpConnectWatcher Watcher;
  Watcher.SetReactor(&Engine.Reactor);
  Watcher.SetExecutor(&Engine.Executor);
  try {
    // Logger left unset: switching on must throw kDnErrInvalidConfig and leave the watcher
    // inactive.
    Watcher.SetActive(true);
    FAIL() << "switched on without a logger";
  } catch (const EDnException& Error) {
    EXPECT_EQ(Error.ErrorCode(), kDnErrInvalidConfig);
  }
  EXPECT_FALSE(Watcher.Active());
}

}  // namespace orv

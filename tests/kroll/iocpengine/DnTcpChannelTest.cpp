#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "kroll/iocpengine/DnSimpleExecutor.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTimerEngine.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

class DnTcpChannel : public ::testing::Test {
 protected:
  TDnSimpleExecutor Executor;
  TDnTcpReactor Reactor;
  std::atomic<int> Destroyed{0};

  DnTcpChannel() {
    Reactor.SetExecutor(&Executor);
    Reactor.SetThreadSize(1);
  }
  // Events are set before this, while the reactor is off.
  void Start() {
    Executor.SetActive(true);
    Reactor.SetActive(true);
  }
};

}  // namespace

TEST_F(DnTcpChannel, ASecondNonZeroTimeOutIsRefusedAndTheFirstStays) {
  TDnTcpChannel Channel;
  Channel.SetTimeOut(0);
  EXPECT_EQ(Channel.TimeOut(), 0u);
  Channel.SetTimeOut(30);
  try {
    Channel.SetTimeOut(60);
    FAIL() << "second time-out accepted";
  } catch (const EDnException& Error) {
    EXPECT_EQ(Error.ErrorCode(), 12);
    EXPECT_EQ(Error.ErrorMessage(), "Cannot set timeout twice to channel.");
  }
  EXPECT_EQ(Channel.TimeOut(), 30u);
}

TEST_F(DnTcpChannel, ClosingTheSocketIsDoneOnce) {
  auto [Mine, Peer] = test::MakeSocketPair();
  TDnTcpChannel Channel(nullptr, Mine, sockaddr_in{});
  EXPECT_FALSE(Channel.IsClosed());
  EXPECT_EQ(Channel.SocketHandle(), Mine);
  Channel.CloseSocketHandle();
  EXPECT_TRUE(Channel.IsClosed());
  Channel.CloseSocketHandle();
  char Byte;
  EXPECT_EQ(read(Peer, &Byte, 1), 0) << "the peer sees the close";
  close(Peer);
}

TEST_F(DnTcpChannel, LastIOTimeIsUnsetUntilAUserSetsIt) {
  TDnTcpChannel Channel;
  EXPECT_EQ(Channel.LastIOTime().time_since_epoch().count(), 0);
  const auto Now = std::chrono::system_clock::now();
  Channel.SetLastIOTime(Now);
  EXPECT_EQ(Channel.LastIOTime(), Now);
}

TEST_F(DnTcpChannel, TheLastReleasePostsOneDeleteSignal) {
  Start();
  auto* Channel = new test::TCountedChannel(&Reactor, &Destroyed);
  Channel->AddRef(TDnIORequestType::rtUser);
  Channel->AddRef(TDnIORequestType::rtUser);
  Channel->Release(TDnIORequestType::rtUser);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Destroyed.load(), 0);
  Channel->Release(TDnIORequestType::rtUser);
  ASSERT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Destroyed.load(), 1);
}

TEST_F(DnTcpChannel, AnIdleChannelReportsItsTimeOut) {
  std::atomic<TDnTcpChannel*> TimedOut{nullptr};
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel* Channel) { TimedOut = Channel; });
  Start();
  TDnTcpChannel Channel(&Reactor);
  Channel.AddRef(TDnIORequestType::rtUser);
  Channel.SetTimeOut(5);
  Channel.HandleTimeoutMsg(&Executor);  // LastIOTime never set: idle for ages
  EXPECT_EQ(TimedOut.load(), &Channel);
  EXPECT_EQ(Channel.RefCount(), 1) << "the time-out request gave its reference back";
}

TEST_F(DnTcpChannel, ARecentlyActiveChannelGoesBackOnTheTimer) {
  int Fired = 0;
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel*) { ++Fired; });
  Start();
  auto* Channel = new test::TCountedChannel(&Reactor, &Destroyed);
  Channel->AddRef(TDnIORequestType::rtUser);
  Channel->SetTimeOut(30);
  Channel->SetLastIOTime(std::chrono::system_clock::now());
  Channel->HandleTimeoutMsg(&Executor);
  EXPECT_EQ(Fired, 0);
  EXPECT_EQ(Channel->RefCount(), 2) << "the timer holds the channel again";
  EXPECT_EQ(Channel->TimeoutTact(), Reactor.Timer()->CurrentTact() + 30);
  Reactor.SetActive(false);  // the timer gives its reference back
  EXPECT_EQ(Channel->RefCount(), 1);
  delete Channel;
}

TEST_F(DnTcpChannel, AChannelWithoutTimeOutIgnoresTheSignal) {
  int Fired = 0;
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel*) { ++Fired; });
  Start();
  TDnTcpChannel Channel(&Reactor);
  Channel.AddRef(TDnIORequestType::rtUser);
  Channel.HandleTimeoutMsg(&Executor);
  EXPECT_EQ(Fired, 0);
  EXPECT_EQ(Channel.RefCount(), 1);
}

}  // namespace orv

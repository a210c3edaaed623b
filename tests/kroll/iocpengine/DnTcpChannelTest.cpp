/*
 * Tests TDnTcpChannel on its own and inside a running engine. The fixture links a one-thread
 * TDnTcpReactor to a TDnSimpleExecutor, and Start switches on the executor and then the reactor.
 * The tests cover time-out setting and time-out handling through the reactor's timer, closing the
 * socket once, and the delete signal posted on the last release. The second block uses
 * test::TRequestorEngine with a real socket pair to check read ordering, graceful and brutal
 * closes, the byte cache, and address handling for client channels.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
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
    // The reactor is linked and sized here but only switched on in Start, so tests can set
    // callbacks first.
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
  // A time-out of 0 does not count as set, so the first non-zero value (30) is still accepted.
  Channel.SetTimeOut(0);
  EXPECT_EQ(Channel.TimeOut(), 0u);
  Channel.SetTimeOut(30);
  try {
    Channel.SetTimeOut(60);
    FAIL() << "second time-out accepted";
  } catch (const EDnException& Error) {
    // The second non-zero value throws code 12 and leaves the first one in place.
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
  // The second close has no effect.
  Channel.CloseSocketHandle();
  char Byte;
  // A read of 0 bytes is end of file on the peer's side.
  EXPECT_EQ(read(Peer, &Byte, 1), 0) << "the peer sees the close";
  close(Peer);
}

TEST_F(DnTcpChannel, LastIOTimeIsUnsetUntilAUserSetsIt) {
  TDnTcpChannel Channel;
  // Until SetLastIOTime is called, the time is the clock's epoch.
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
  // Destruction runs through the reactor after the last Release, not inside it, so the test waits
  // for it.
  ASSERT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  // The extra pause shows that only one delete signal was posted.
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
  // With LastIOTime at the epoch, the channel looks idle far longer than 5, so OnTimeout receives
  // it.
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
  // A channel with recent I/O is not reported. Instead the timer takes a reference again and
  // schedules the channel 30 tacts from now.
  EXPECT_EQ(Channel->RefCount(), 2) << "the timer holds the channel again";
  EXPECT_EQ(Channel->TimeoutTact(), Reactor.Timer()->CurrentTact() + 30);
  Reactor.SetActive(false);  // the timer gives its reference back
  EXPECT_EQ(Channel->RefCount(), 1);
  // The test frees the channel itself once its own reference is the only one left.
  delete Channel;
}

TEST_F(DnTcpChannel, AChannelWithoutTimeOutIgnoresTheSignal) {
  int Fired = 0;
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel*) { ++Fired; });
  Start();
  TDnTcpChannel Channel(&Reactor);
  Channel.AddRef(TDnIORequestType::rtUser);
  // With no time-out set, the signal neither calls OnTimeout nor changes the reference count.
  Channel.HandleTimeoutMsg(&Executor);
  EXPECT_EQ(Fired, 0);
  EXPECT_EQ(Channel.RefCount(), 1);
}

}  // namespace orv

namespace orv {

namespace {

using namespace std::chrono_literals;

void PeerWrite(int Peer, const std::string& Data) {
  // The whole string must go in one write. ASSERT inside a void helper only leaves the helper; the
  // test itself carries on.
  ASSERT_EQ(write(Peer, Data.data(), Data.size()), static_cast<ssize_t>(Data.size()));
}

}  // namespace

TEST_F(DnTcpChannel, ReadsOnOneChannelAreHandledInOrderOneAtATime) {
  // Two workers: a second read started too early would be handled on the other worker
  // while the first read's handler still runs.
  test::TRequestorEngine Engine(2);
  std::atomic<bool> FirstRunning{false};
  std::atomic<bool> ReleaseFirst{false};
  Engine.Requestor.SetOnRead(
      [&](TDnThreadContext*, TDnTcpChannel*, void* Key, uint8_t* Buf, uint32_t Size) {
        const std::string Data(reinterpret_cast<char*>(Buf), Size);
        if (Key == nullptr) {
          FirstRunning = true;
          test::WaitUntil([&] { return ReleaseFirst.load(); });
        }
        Engine.Events.Add(Data);
      });
  Engine.Start();
  int Peer = -1;
  std::atomic<int> Destroyed{0};
  // PostedChannel fills in the peer socket and counts the channel's destruction into Destroyed.
  TDnTcpChannel* Channel = Engine.PostedChannel(Peer, &Destroyed);
  uint8_t First[3], Second[3];
  int SecondKey = 2;
  Engine.Requestor.Read(Channel, nullptr, First, 3);
  Engine.Requestor.Read(Channel, &SecondKey, Second, 3);
  PeerWrite(Peer, "abcdef");
  ASSERT_TRUE(test::WaitUntil([&] { return FirstRunning.load(); }));
  std::this_thread::sleep_for(100ms);
  // While the first handler is held, no event may appear, since a second read started early would
  // add "def" from the other worker.
  EXPECT_TRUE(Engine.Events.Lines().empty()) << "the second read ran beside the first";
  ReleaseFirst = true;
  // Once released, the 3-byte reads of "abcdef" report "abc" then "def", in that order.
  EXPECT_EQ(Engine.Events.WaitFor(2), (std::vector<std::string>{"abc", "def"}));
  Engine.Requestor.Close(Channel, nullptr, true);
  ASSERT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  close(Peer);
}

TEST_F(DnTcpChannel, GracefulCloseWaitsForTheRunningReadThenDropsWhatHasNotStarted) {
  test::TRequestorEngine Engine;
  Engine.Start();
  int Peer = -1;
  std::atomic<int> Destroyed{0};
  TDnTcpChannel* Channel = Engine.PostedChannel(Peer, &Destroyed);
  Engine.Requestor.ReadString(Channel, nullptr, 3);
  Engine.Requestor.ReadString(Channel, nullptr, 3);  // queued behind the first
  Engine.Requestor.Close(Channel, nullptr, false);
  // A graceful close marks the channel as closing but leaves the socket open while a read is still
  // pending.
  EXPECT_TRUE(Channel->IsClosing());
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Channel->IsClosed()) << "the close did not wait";
  // A request made after the close is dropped.
  Engine.Requestor.ReadString(Channel, nullptr, 3);  // after the close: dropped
  PeerWrite(Peer, "abc");
  ASSERT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  // The peer's "abc" completes the first read. The second queued read is then dropped, so only one
  // read event is followed by the close.
  EXPECT_EQ(Engine.Events.Lines(), (std::vector<std::string>{"read:abc", "close"}));
  char Byte;
  EXPECT_EQ(read(Peer, &Byte, 1), 0) << "the peer sees the close";
  close(Peer);
}

TEST_F(DnTcpChannel, BrutalCloseStartsAtOnceAndASecondCloseIsDropped) {
  test::TRequestorEngine Engine;
  Engine.Start();
  int Peer = -1;
  std::atomic<int> Destroyed{0};
  TDnTcpChannel* Channel = Engine.PostedChannel(Peer, &Destroyed);
  // The test's own reference: once its requests end, the brutal close would free the
  // channel while the checks below still look at it.
  Channel->AddRef(TDnIORequestType::rtUser);
  // Fill the peer's receive buffer so the write stays in progress.
  const int Small = 4096;
  // A small receive buffer on the peer keeps the 4 MiB write from finishing, so it is still in
  // progress when the close comes.
  setsockopt(Peer, SOL_SOCKET, SO_RCVBUF, &Small, sizeof Small);
  Engine.Requestor.ReadString(Channel, nullptr, 3);
  Engine.Requestor.WriteString(Channel, nullptr, std::string(4 << 20, 'w'));
  Engine.Requestor.Close(Channel, nullptr, true);
  // A brutal close shuts the socket at once, without waiting for the pending read and write.
  EXPECT_TRUE(Channel->IsClosed()) << "a brutal close starts at once";
  Engine.Requestor.Close(Channel, nullptr, true);
  Engine.Requestor.Close(Channel, nullptr, false);
  Channel->Release(TDnIORequestType::rtUser);
  ASSERT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  auto Lines = Engine.Events.Lines();
  // The events come from different workers in no fixed order, so they are sorted before comparing.
  std::sort(Lines.begin(), Lines.end());
  EXPECT_EQ(Lines, (std::vector<std::string>{"clientclose", "close", "error:995"}))
      << "the read ends without bytes, the write with 995, one close event";
  close(Peer);
}

TEST_F(DnTcpChannel, TheCacheTakesAppendsInsertsAndExtracts) {
  TDnTcpChannel Channel;
  const uint8_t Five[] = {'1', '2', '3', '4', '5'};
  // Adding 0 bytes adds nothing and leaves the cache empty.
  EXPECT_EQ(Channel.Add2Cache(Five, 0), 0);
  EXPECT_FALSE(Channel.CacheHasData());
  EXPECT_EQ(Channel.Add2Cache(Five, 5), 5);
  uint8_t Out[8] = {};
  // Extract returns min(asked, cached) bytes; asking for 8 with 5 cached returns 5.
  EXPECT_EQ(Channel.ExtractFromCache(Out, 8), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Out), 5), "12345");
  EXPECT_FALSE(Channel.CacheHasData());
  EXPECT_EQ(Channel.ExtractFromCache(Out, 8), 0);
  Channel.Add2Cache(Five + 2, 3);
  // InsertToCache puts bytes in front: "345" with "12" inserted becomes "12345". An extract of 4
  // then gives "1234", and the next extract gets the remaining 1 byte.
  Channel.InsertToCache(Five, 2);
  EXPECT_EQ(Channel.ExtractFromCache(Out, 4), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(Out), 4), "1234");
  EXPECT_EQ(Channel.ExtractFromCache(Out, 4), 1);
}

TEST_F(DnTcpChannel, ClientChannelsKnowTheirAddress) {
  struct TCase {
    std::string Ip;
    int32_t Family;
    socklen_t Size;
    std::string Text;
  };
  // The address size is that of sockaddr_in (16) or sockaddr_in6 (28). RemoteAddr gives the
  // normalised text, so "fe80:0:0::12" reads back as "fe80::12".
  for (const TCase& Case :
       {TCase{"127.0.0.1", AF_INET, 16, "127.0.0.1"}, TCase{"::1", AF_INET6, 28, "::1"},
        TCase{"fe80:0:0::12", AF_INET6, 28, "fe80::12"}}) {
    TDnTcpChannel Channel(nullptr, Case.Ip, 38332);
    EXPECT_TRUE(Channel.IsClient());
    EXPECT_FALSE(Channel.IsClosed()) << "a client channel has its socket";
    EXPECT_EQ(Channel.SocketType(), Case.Family) << Case.Ip;
    EXPECT_EQ(Channel.RemoteAddrSize(), Case.Size) << Case.Ip;
    EXPECT_EQ(Channel.RemotePort(), 38332) << Case.Ip;
    EXPECT_EQ(Channel.RemoteAddr(), Case.Text);
    ASSERT_NE(Channel.RemoteAddrPtr(), nullptr);
    EXPECT_EQ(Channel.RemoteAddrPtr()->sa_family, Case.Family);
  }
  TDnTcpChannel Empty;
  // A default-built channel has no address: empty text and a null pointer.
  EXPECT_EQ(Empty.RemoteAddr(), "");
  EXPECT_EQ(Empty.RemoteAddrPtr(), nullptr);
  // The client constructor accepts only address literals; a host name throws EDnWindowsException.
  EXPECT_THROW(TDnTcpChannel(nullptr, "kroll.example", 1), EDnWindowsException)
      << "a name is no address literal";
}

}  // namespace orv

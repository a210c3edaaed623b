/*
 * Tests for TDnTcpReactor. It keeps a list of posted channels, runs the handlers of finished
 * requests on worker threads through its port, and drives idle time-outs through its timer. The
 * fixture builds each channel on one end of a socket pair and keeps the other end, so a test can
 * write to the channel or shut it down. Probe reads are started under the channel's lock and
 * report into a mutex-guarded list. Reference counts are checked throughout: the list, a timer
 * entry and each request in flight each hold one, and a channel is destroyed when the last goes.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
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

class DnTcpReactor : public ::testing::Test {
 protected:
  test::TRecordingLogger Logger;
  TDnSimpleExecutor Executor;
  TDnTcpReactor Reactor;
  // Incremented by each TCountedChannel destructor; tests wait on it to prove that releasing the
  // last reference frees the channel.
  std::atomic<int> Destroyed{0};
  // Test-side ends of socket pairs; closed in the destructor after the reactor is off.
  std::vector<int> Peers;

  DnTcpReactor() {
    Executor.SetLogger(&Logger);
    Reactor.SetLogger(&Logger);
    Reactor.SetExecutor(&Executor);
  }
  ~DnTcpReactor() override {
    // Turned off first, so listed channels lose their list reference before their peers are
    // closed.
    Reactor.SetActive(false);
    for (int Peer : Peers) close(Peer);
  }
  // Events and thread count are set before this, while the reactor is off.
  void Start() {
    Executor.SetActive(true);
    Reactor.SetActive(true);
  }
  // A channel on one end of a socket pair; the test keeps the other end.
  test::TCountedChannel* NewChannel(int* PeerOut = nullptr) {
    auto [Mine, Peer] = test::MakeSocketPair();
    Peers.push_back(Peer);
    if (PeerOut != nullptr) *PeerOut = Peer;
    return new test::TCountedChannel(&Reactor, Mine, &Destroyed);
  }
  // Starts a probe read on Channel as its channel would: under its lock.
  void RunRead(TDnTcpChannel* Channel, std::function<void(const test::TReadOutcome&)> Handler) {
    auto* Request = new test::TProbeReadRequest(Channel, std::move(Handler));
    std::lock_guard Lock(*Channel);
    Request->Execute();
  }
  // Matches whole log messages only, across every line logged so far.
  bool Logged(const std::string& Text) {
    for (const auto& Line : Logger.Lines()) {
      if (Line.second == Text) return true;
    }
    return false;
  }
};

// Collects what handlers report, from the worker thread.
struct TOutcomes {
  // Guards List because handlers add from a worker while the test thread reads Count and At.
  std::mutex Mutex;
  std::vector<test::TReadOutcome> List;
  void Add(const test::TReadOutcome& Outcome) {
    std::lock_guard Lock(Mutex);
    List.push_back(Outcome);
  }
  size_t Count() {
    std::lock_guard Lock(Mutex);
    return List.size();
  }
  test::TReadOutcome At(size_t Index) {
    std::lock_guard Lock(Mutex);
    return List.at(Index);
  }
};

}  // namespace

TEST_F(DnTcpReactor, TurnsOnAndOffAndOnAgain) {
  // Two workers; the thread count is set while the reactor is still off.
  Reactor.SetThreadSize(2);
  Start();
  EXPECT_TRUE(Reactor.Active());
  EXPECT_NE(Reactor.PortHandle(), nullptr);
  EXPECT_NE(Reactor.Timer(), nullptr);
  EXPECT_TRUE(Reactor.Timer()->Active());
  Reactor.PostChannel(NewChannel());
  // Posting takes one reference for the list, which is the only one this channel has.
  EXPECT_EQ(Reactor.GetChannelCount(), 1);

  Reactor.SetActive(false);
  EXPECT_FALSE(Reactor.Active());
  EXPECT_EQ(Reactor.PortHandle(), nullptr);
  EXPECT_EQ(Reactor.Timer(), nullptr);
  EXPECT_EQ(Reactor.GetChannelCount(), 0);
  EXPECT_FALSE(Executor.Active()) << "switching the reactor off switches its executor off";
  EXPECT_EQ(Destroyed.load(), 1) << "the list's reference was the last one";

  // Turning on again must build a fresh port and timer and accept new channels.
  Start();
  EXPECT_NE(Reactor.PortHandle(), nullptr);
  Reactor.PostChannel(NewChannel());
  EXPECT_EQ(Reactor.GetChannelCount(), 1);
}

TEST_F(DnTcpReactor, AChannelIsPostedOnce) {
  Start();
  auto* Channel = NewChannel();
  Reactor.PostChannel(Channel);
  // The new channel starts with no references; the list's is its only one.
  EXPECT_EQ(Channel->RefCount(), 1);
  try {
    Reactor.PostChannel(Channel);
    FAIL() << "second post accepted";
  } catch (const EDnWindowsException& Error) {
    // A duplicate post throws with error code 0 and an invalid-parameter sub-code, and changes
    // neither the list nor the reference count.
    EXPECT_EQ(Error.ErrorCode(), 0);
    EXPECT_EQ(Error.ErrorSubCode(), static_cast<int32_t>(kErrorInvalidParameter));
  }
  EXPECT_EQ(Reactor.GetChannelCount(), 1);
  EXPECT_EQ(Channel->RefCount(), 1);
}

TEST_F(DnTcpReactor, OnlyAClosedRegisteredChannelIsRemoved) {
  Start();
  auto* Channel = NewChannel();
  Reactor.PostChannel(Channel);
  // Ignored while the socket is open; removal needs a closed channel that is in the list.
  Reactor.RemoveChannel(Channel);
  EXPECT_EQ(Reactor.GetChannelCount(), 1) << "still open";
  Channel->CloseSocketHandle();
  Reactor.RemoveChannel(Channel);
  EXPECT_EQ(Reactor.GetChannelCount(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));

  // A stack channel with one user reference; removing it while unlisted must not release that
  // reference.
  test::TCountedChannel Unlisted(&Reactor);
  Unlisted.AddRef(TDnIORequestType::rtUser);
  Reactor.RemoveChannel(&Unlisted);  // closed, never registered
  EXPECT_EQ(Unlisted.RefCount(), 1);
}

TEST_F(DnTcpReactor, ProcessChannelListStopsAtTheFirstTrue) {
  Start();
  auto* First = NewChannel();
  Reactor.PostChannel(First);
  Reactor.PostChannel(NewChannel());
  Reactor.PostChannel(NewChannel());
  std::vector<TDnTcpChannel*> Seen;
  int Marker = 0;
  // The visitor returning true stops the walk; the first channel posted is the first visited.
  Reactor.ProcessChannelList(
      [&](TDnTcpChannel* Channel, void* UserData) {
        EXPECT_EQ(UserData, &Marker);
        Seen.push_back(Channel);
        return true;
      },
      &Marker);
  EXPECT_EQ(Seen, std::vector<TDnTcpChannel*>{First});
  Seen.clear();
  // Returning false visits all three.
  Reactor.ProcessChannelList(
      [&](TDnTcpChannel* Channel, void*) {
        Seen.push_back(Channel);
        return false;
      },
      nullptr);
  EXPECT_EQ(Seen.size(), 3u);
}

TEST_F(DnTcpReactor, CloseChannelsDropsTheReferencesButNoSocket) {
  Start();
  auto* Channel = NewChannel();
  // The extra user reference keeps the channel alive after the list lets go of it.
  Channel->AddRef(TDnIORequestType::rtUser);
  Reactor.PostChannel(Channel);
  // Drops the list's references but leaves each socket open, as IsClosed shows.
  Reactor.CloseChannels();
  EXPECT_EQ(Reactor.GetChannelCount(), 0);
  EXPECT_EQ(Channel->RefCount(), 1);
  EXPECT_FALSE(Channel->IsClosed());
  Channel->Release(TDnIORequestType::rtUser);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
}

TEST_F(DnTcpReactor, AFinishedReadRunsItsHandlerOnAWorkerThenTheChannelDisposesOfIt) {
  Start();
  int Peer = -1;
  auto* Channel = NewChannel(&Peer);
  Reactor.PostChannel(Channel);
  // Sets a 40 tact time-out, which adds a timer reference: list, timer and the request below make
  // three.
  Reactor.SetTimeout(Channel, 40);
  TOutcomes Outcomes;
  std::atomic<std::thread::id> HandlerThread;
  RunRead(Channel, [&](const test::TReadOutcome& Outcome) {
    HandlerThread = std::this_thread::get_id();
    Outcomes.Add(Outcome);
  });
  EXPECT_EQ(Channel->RefCount(), 3) << "list, timer entry and the request";
  ASSERT_EQ(write(Peer, "frame", 5), 5);
  ASSERT_TRUE(test::WaitUntil([&] { return Outcomes.Count() == 1; }));
  EXPECT_EQ(Outcomes.At(0).Data, "frame");
  EXPECT_EQ(Outcomes.At(0).ErrorCode, 0u);
  // The handler must run on a reactor worker, not on the thread that started the read.
  EXPECT_NE(HandlerThread.load(), std::this_thread::get_id());
  EXPECT_TRUE(test::WaitUntil([&] { return Channel->RefCount() == 2; }))
      << "the request left and gave its reference back";
  // The completed read moved the idle deadline on.
  EXPECT_GE(Channel->TimeoutTact(), 40u);
}

// A peer shutdown completes the read with zero bytes and no error; the reactor does not treat it
// specially.
TEST_F(DnTcpReactor, AReadOfZeroBytesIsHandledLikeAnyOther) {
  Start();
  int Peer = -1;
  auto* Channel = NewChannel(&Peer);
  Reactor.PostChannel(Channel);
  TOutcomes Outcomes;
  RunRead(Channel, [&](const test::TReadOutcome& Outcome) { Outcomes.Add(Outcome); });
  shutdown(Peer, SHUT_WR);
  ASSERT_TRUE(test::WaitUntil([&] { return Outcomes.Count() == 1; }));
  EXPECT_EQ(Outcomes.At(0).Data, "");
  EXPECT_EQ(Outcomes.At(0).ErrorCode, 0u);
}

TEST_F(DnTcpReactor, AFailedPacketReachesTheHandlerWithItsError) {
  Start();
  auto* Channel = NewChannel();
  Reactor.PostChannel(Channel);
  TOutcomes Outcomes;
  RunRead(Channel, [&](const test::TReadOutcome& Outcome) { Outcomes.Add(Outcome); });
  // Closing the socket aborts the pending read, which reaches the handler with
  // kErrorOperationAborted; only then may the channel be removed.
  Channel->CloseSocketHandle();
  ASSERT_TRUE(test::WaitUntil([&] { return Outcomes.Count() == 1; }));
  EXPECT_EQ(Outcomes.At(0).ErrorCode, kErrorOperationAborted);
  Reactor.RemoveChannel(Channel);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
}

TEST_F(DnTcpReactor, AFailingHandlerIsLoggedAndTheWorkerGoesOn) {
  // One worker, so the second read succeeding shows that the same thread survived the throwing
  // handler.
  Reactor.SetThreadSize(1);
  Start();
  int Peer = -1;
  auto* Channel = NewChannel(&Peer);
  Reactor.PostChannel(Channel);
  RunRead(Channel, [](const test::TReadOutcome&) { throw std::runtime_error("bad frame"); });
  ASSERT_EQ(write(Peer, "x", 1), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return Logged("bad frame"); }));
  TOutcomes Outcomes;
  RunRead(Channel, [&](const test::TReadOutcome& Outcome) { Outcomes.Add(Outcome); });
  ASSERT_EQ(write(Peer, "y", 1), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return Outcomes.Count() == 1; }));
  EXPECT_EQ(Outcomes.At(0).Data, "y");
}

TEST_F(DnTcpReactor, AUserSignalReachesOnUserMessageAndGivesItsReferenceBack) {
  std::atomic<int> Calls{0};
  int Payload = 0;
  TDnTcpChannel* Expected = nullptr;
  // Set before Start; the handler sees no thread context, the posted channel and payload, and
  // throws on signal 8.
  Reactor.SetOnUserMessage(
      [&](TDnThreadContext* Context, TDnTcpChannel* Channel, int32_t SignalType, void* UserData) {
        EXPECT_EQ(Context, nullptr);
        EXPECT_EQ(Channel, Expected);
        EXPECT_EQ(UserData, &Payload);
        ++Calls;
        if (SignalType == 8) throw std::runtime_error("signal " + std::to_string(SignalType));
      });
  Start();
  auto* Channel = NewChannel();
  Expected = Channel;
  Reactor.PostChannel(Channel);
  Reactor.PostUserSignal(&Payload, 7, Channel);
  Reactor.PostUserSignal(&Payload, 8, Channel);
  ASSERT_TRUE(
      test::WaitUntil([&] { return Logged("OnUserMessage handler raised an error. signal 8"); }));
  // Both signals ran, and each gave back the reference it took, leaving only the list's.
  EXPECT_TRUE(test::WaitUntil([&] { return Calls.load() == 2 && Channel->RefCount() == 1; }));
  EXPECT_EQ(Logger.Lines().back().first, TDnLogLevel::llCritical);
}

TEST_F(DnTcpReactor, AnIdleChannelTimesOutThroughTheTimer) {
  std::atomic<TDnTcpChannel*> TimedOut{nullptr};
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel* Channel) {
    TimedOut = Channel;
    throw std::runtime_error("peer silent");
  });
  Start();
  auto* Channel = NewChannel();
  Reactor.PostChannel(Channel);
  // Time-out of 1; a second SetTimeout on the same channel throws and keeps the first value.
  Reactor.SetTimeout(Channel, 1);
  EXPECT_THROW(Reactor.SetTimeout(Channel, 2), EDnException);
  EXPECT_EQ(Channel->TimeOut(), 1u);
  ASSERT_TRUE(test::WaitUntil([&] { return TimedOut.load() != nullptr; }, 5s));
  EXPECT_EQ(TimedOut.load(), Channel);
  EXPECT_TRUE(
      test::WaitUntil([&] { return Logged("OnTimeout handler raised an error. peer silent"); }));
  // The handler threw, yet the timer fired only once and its reference returned, leaving the
  // list's alone.
  EXPECT_TRUE(test::WaitUntil([&] { return Channel->RefCount() == 1; }))
      << "fired once; the timer's reference came back with the signal";
}

TEST_F(DnTcpReactor, ABusyChannelIsWatchedAgainInsteadOfTimingOut) {
  std::atomic<int> TimedOut{0};
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel*) { ++TimedOut; });
  Start();
  auto* Channel = NewChannel();
  Reactor.PostChannel(Channel);
  // Last I/O an hour ahead makes the channel look busy at every check, so the due time-out is
  // rescheduled instead of raised.
  Channel->SetLastIOTime(std::chrono::system_clock::now() + std::chrono::hours(1));
  Reactor.SetTimeout(Channel, 1);
  const uint32_t FirstDue = Channel->TimeoutTact();
  // A tact more than one past the first due value means the time-out fell due and was requested
  // again.
  ASSERT_TRUE(test::WaitUntil([&] { return Channel->TimeoutTact() > FirstDue + 1; }, 6s))
      << "the time-out fell due and was requested again";
  EXPECT_EQ(TimedOut.load(), 0);
  EXPECT_EQ(Channel->RefCount(), 2) << "list and timer (or its signal in flight)";
}

TEST_F(DnTcpReactor, ATimeOutForAClosedChannelOnlyGivesTheReferenceBack) {
  std::atomic<int> TimedOut{0};
  Reactor.SetOnTimeout([&](TDnThreadContext*, TDnTcpChannel*) { ++TimedOut; });
  Start();
  auto* Channel = NewChannel();
  Channel->AddRef(TDnIORequestType::rtUser);
  Channel->SetTimeOut(1);
  Channel->CloseSocketHandle();
  // NotifyTimeout is called directly, so the timer's reference is taken by hand; for a closed
  // channel it is just released, without calling OnTimeout.
  Channel->AddRef(TDnIORequestType::rtTimerEngine);  // as RequestTimerNotify takes it
  Reactor.NotifyTimeout(Channel);
  ASSERT_TRUE(test::WaitUntil([&] { return Channel->RefCount() == 1; }));
  EXPECT_EQ(TimedOut.load(), 0);
  Channel->Release(TDnIORequestType::rtUser);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
}

TEST_F(DnTcpReactor, WorkersThatLeftOnAWakeUpDoNotHoldUpTurnOff) {
  Reactor.SetThreadSize(3);
  Start();
  // Empty posts wake two of the three workers, which then leave; turning off must not wait on
  // them.
  Reactor.PortHandle()->Post(0, 0, nullptr);
  Reactor.PortHandle()->Post(0, 0, nullptr);
  // The remaining worker still serves the port.
  auto* Channel = NewChannel();
  Reactor.PostChannel(Channel);
  int Peer = Peers.back();
  TOutcomes Outcomes;
  RunRead(Channel, [&](const test::TReadOutcome& Outcome) { Outcomes.Add(Outcome); });
  ASSERT_EQ(write(Peer, "z", 1), 1);
  // The remaining worker still completes reads.
  ASSERT_TRUE(test::WaitUntil([&] { return Outcomes.Count() == 1; }));
  const auto Start = std::chrono::steady_clock::now();
  Reactor.SetActive(false);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 2s);
}

}  // namespace orv

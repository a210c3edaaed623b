#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTimerEngine.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

// Records time-outs; takes over the reference each one carries, as the reactor does.
class TRecordingSink : public IDnTimerSupport {
 public:
  void NotifyTimeout(TDnTcpChannel* Channel) override {
    std::lock_guard Lock(FMutex);
    FFired.push_back(Channel);
  }
  std::vector<TDnTcpChannel*> Fired() {
    std::lock_guard Lock(FMutex);
    return FFired;
  }
  // Gives back the references the signals carried.
  void HandleAll() {
    for (TDnTcpChannel* Channel : Fired()) Channel->Release(TDnIORequestType::rtTimerEngine);
    std::lock_guard Lock(FMutex);
    FFired.clear();
  }

 private:
  std::mutex FMutex;
  std::vector<TDnTcpChannel*> FFired;
};

class DnTimerEngine : public ::testing::Test {
 protected:
  std::atomic<int64_t> FNowMs{1000000};
  TDnTimerEngine Timer{[this] {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FNowMs.load()));
  }};
  TRecordingSink Sink;

  DnTimerEngine() { Timer.SetTimerSink(&Sink); }

  // Moves the clock to Seconds after the engine's start and runs one cycle.
  void CycleAt(double Seconds) {
    FNowMs = 1000000 + static_cast<int64_t>(Seconds * 1000);
    Timer.RunCycle();
  }

  // A channel with TimeOut set, as the reactor's SetTimeout leaves it.
  static std::unique_ptr<TDnTcpChannel> Channel(uint32_t TimeOut) {
    auto Made = std::make_unique<TDnTcpChannel>();
    Made->SetTimeOut(TimeOut);
    return Made;
  }
};

}  // namespace

TEST_F(DnTimerEngine, TactsAreWholeSecondsRoundedToNearest) {
  CycleAt(1.4);
  EXPECT_EQ(Timer.CurrentTact(), 1u);
  CycleAt(1.6);
  EXPECT_EQ(Timer.CurrentTact(), 2u);
}

TEST_F(DnTimerEngine, AChannelFiresOnceWhenItsTactIsReached) {
  auto A = Channel(3);
  CycleAt(10);
  Timer.RequestTimerNotify(A.get(), 3);
  EXPECT_EQ(A->TimeoutTact(), 13u);
  EXPECT_EQ(A->RefCount(), 1);
  CycleAt(10.2);  // merged into the active list
  CycleAt(12.4);
  EXPECT_TRUE(Sink.Fired().empty());
  CycleAt(12.6);
  ASSERT_EQ(Sink.Fired(), std::vector<TDnTcpChannel*>{A.get()});
  EXPECT_EQ(A->TimeoutTact(), 16u);
  EXPECT_EQ(A->RefCount(), 1) << "the reference travels with the signal";
  Sink.HandleAll();
  CycleAt(20);
  EXPECT_TRUE(Sink.Fired().empty()) << "no longer watched after firing";
  EXPECT_EQ(A->RefCount(), 0);
}

TEST_F(DnTimerEngine, ChannelsFireInTheOrderTheirTimeOutsFallDue) {
  auto Slow = Channel(3), Fast = Channel(1), Middle = Channel(2);
  Timer.RequestTimerNotify(Slow.get(), 3);
  Timer.RequestTimerNotify(Fast.get(), 1);
  Timer.RequestTimerNotify(Middle.get(), 2);
  std::vector<TDnTcpChannel*> Order;
  for (double At = 0; At <= 4; At += 0.25) {
    CycleAt(At);
    for (TDnTcpChannel* Fired : Sink.Fired()) Order.push_back(Fired);
    Sink.HandleAll();
  }
  EXPECT_EQ(Order, (std::vector<TDnTcpChannel*>{Fast.get(), Middle.get(), Slow.get()}));
  EXPECT_EQ(Slow->RefCount() + Fast->RefCount() + Middle->RefCount(), 0);
}

TEST_F(DnTimerEngine, ACancelInTheSameCycleNeverFiresAndGivesTheReferenceBack) {
  auto A = Channel(1);
  Timer.RequestTimerNotify(A.get(), 1);
  Timer.CancelNotify(A.get());
  CycleAt(0);
  CycleAt(5);
  EXPECT_TRUE(Sink.Fired().empty());
  EXPECT_EQ(A->RefCount(), 0);
}

TEST_F(DnTimerEngine, ZeroTactsCancelsAWatchedChannel) {
  auto A = Channel(2);
  Timer.RequestTimerNotify(A.get(), 2);
  CycleAt(0);
  EXPECT_EQ(A->RefCount(), 1);
  Timer.RequestTimerNotify(A.get(), 0);
  EXPECT_EQ(A->RefCount(), 1) << "given back only at the end of the cycle";
  CycleAt(0.1);
  EXPECT_EQ(A->RefCount(), 0);
  CycleAt(5);
  EXPECT_TRUE(Sink.Fired().empty());
}

TEST_F(DnTimerEngine, CancellingAnUnwatchedChannelChangesNothing) {
  auto A = Channel(1);
  Timer.CancelNotify(A.get());
  CycleAt(0);
  EXPECT_EQ(A->RefCount(), 0);
  Timer.RequestTimerNotify(A.get(), 1);
  CycleAt(2);
  EXPECT_EQ(Sink.Fired().size(), 0u) << "merged in this cycle, due from the next";
  CycleAt(2.1);
  EXPECT_EQ(Sink.Fired().size(), 1u) << "an earlier cancel leaves no trace";
  Sink.HandleAll();
  EXPECT_EQ(A->RefCount(), 0);
}

TEST_F(DnTimerEngine, ACancelLosingTheRaceToTheTimeOutGivesTheReferenceBackOnce) {
  auto A = Channel(1);
  Timer.RequestTimerNotify(A.get(), 1);
  CycleAt(0);
  FNowMs = 1000000 + 2000;
  Timer.CancelNotify(A.get());  // still in the active list: goes to the old list
  Timer.RunCycle();             // fires first; the merge then finds nothing to take off
  EXPECT_EQ(Sink.Fired().size(), 1u);
  EXPECT_EQ(A->RefCount(), 1);
  Sink.HandleAll();
  EXPECT_EQ(A->RefCount(), 0);
}

TEST_F(DnTimerEngine, EveryEntryOfACancelledChannelLeavesWithItsReference) {
  auto A = Channel(5);
  Timer.RequestTimerNotify(A.get(), 5);
  Timer.RequestTimerNotify(A.get(), 5);
  CycleAt(0);
  EXPECT_EQ(A->RefCount(), 2);
  Timer.CancelNotify(A.get());
  Timer.CancelNotify(A.get());
  CycleAt(0.1);
  EXPECT_EQ(A->RefCount(), 0);
}

TEST_F(DnTimerEngine, DestroyingTheEngineGivesBackWhatEachListHolds) {
  auto Active = Channel(5), New = Channel(5), Cancelled = Channel(5);
  {
    TDnTimerEngine Local([this] {
      return std::chrono::steady_clock::time_point(std::chrono::milliseconds(FNowMs.load()));
    });
    Local.RequestTimerNotify(Active.get(), 5);
    Local.RequestTimerNotify(Cancelled.get(), 5);
    Local.RunCycle();
    Local.CancelNotify(Cancelled.get());  // in the active and the old list
    Local.RequestTimerNotify(New.get(), 5);
    EXPECT_EQ(Active->RefCount() + New->RefCount() + Cancelled->RefCount(), 3);
  }
  EXPECT_EQ(Active->RefCount(), 0);
  EXPECT_EQ(New->RefCount(), 0);
  EXPECT_EQ(Cancelled->RefCount(), 0);
}

TEST_F(DnTimerEngine, SwitchedOnItFiresOnItsOwnThreadAndOffItGivesEverythingBack) {
  TDnTimerEngine Timer;  // the real clock
  Timer.SetTimerSink(&Sink);
  auto Due = std::make_unique<TDnTcpChannel>();
  auto Waiting = std::make_unique<TDnTcpChannel>();
  Due->SetTimeOut(1);
  Waiting->SetTimeOut(600);
  Timer.SetActive(true);
  EXPECT_TRUE(Timer.Active());
  Timer.RequestTimerNotify(Due.get(), 1);
  Timer.RequestTimerNotify(Waiting.get(), 600);
  ASSERT_TRUE(test::WaitUntil([&] { return !Sink.Fired().empty(); }, 5s));
  EXPECT_EQ(Sink.Fired(), std::vector<TDnTcpChannel*>{Due.get()});
  Timer.SetActive(false);
  EXPECT_FALSE(Timer.Active());
  EXPECT_EQ(Waiting->RefCount(), 0);
  Sink.HandleAll();
  EXPECT_EQ(Due->RefCount(), 0);
}

TEST_F(DnTimerEngine, SwitchedOnWithNothingDueItRestsUntilTheTactChanges) {
  // A clock that stands still a fifth into a second: the tact does not change, so the
  // thread has nothing to do and must not cycle every millisecond.
  std::atomic<int> ClockReads{0};
  TDnTimerEngine Idle([&ClockReads] {
    ClockReads.fetch_add(1);
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(200));
  });
  Idle.SetTimerSink(&Sink);
  Idle.SetActive(true);
  std::this_thread::sleep_for(500ms);
  Idle.SetActive(false);
  EXPECT_LT(ClockReads.load(), 20) << "the timer thread woke far more often than the tact changed";
}

TEST_F(DnTimerEngine, OnARunningEngineWatchingAndCancellingTakeEffectWithoutWaitingForATact) {
  // The real clock, counted from here: the tact changes 0.5 s from now, then every
  // second; the thread rests until then once it has run its first cycle.
  TDnTimerEngine Timer;
  Timer.SetTimerSink(&Sink);
  Timer.SetActive(true);
  std::this_thread::sleep_for(50ms);
  auto Due = std::make_unique<TDnTcpChannel>();
  auto Cancelled = std::make_unique<TDnTcpChannel>();
  Due->SetTimeOut(1);
  Cancelled->SetTimeOut(600);
  Timer.RequestTimerNotify(Cancelled.get(), 600);
  Timer.CancelNotify(Cancelled.get());
  EXPECT_TRUE(test::WaitUntil([&] { return Cancelled->RefCount() == 0; }, 300ms))
      << "a cancelled entry gives its reference back in the next cycle, which comes now";
  // Asked for before the first change of tact: it falls due at that change, not a
  // second later.
  const auto Asked = std::chrono::steady_clock::now();
  Timer.RequestTimerNotify(Due.get(), 1);
  ASSERT_TRUE(test::WaitUntil([&] { return !Sink.Fired().empty(); }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - Asked, 1000ms);
  Timer.SetActive(false);
  Sink.HandleAll();
  EXPECT_EQ(Due->RefCount(), 0);
}

}  // namespace orv

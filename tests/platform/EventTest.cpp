/*
 * Exercises TEvent. Its first constructor argument selects manual reset (true) or auto reset
 * (false), and its second makes it initially set. The tests cover timed waits, WaitForAny over
 * several events, and a native handle that poll sees as readable only while the event is set.
 */
#include "platform/Event.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <thread>

namespace orv {

TEST(Event, ManualResetStaysSetForEveryWaiter) {
  TEvent Event(true);
  Event.Set();
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::Signaled);
  EXPECT_EQ(Event.WaitFor(0), TWaitResult::Signaled);
  Event.Reset();
  EXPECT_EQ(Event.WaitFor(10), TWaitResult::Timeout);
}

TEST(Event, AutoResetReleasesExactlyOneWaiter) {
  TEvent Event(false);
  std::atomic<int> Woken{0};
  std::thread A([&] { if (Event.WaitFor(300) == TWaitResult::Signaled) ++Woken; });
  std::thread B([&] { if (Event.WaitFor(300) == TWaitResult::Signaled) ++Woken; });
  // The pause lets both threads block in WaitFor before the single Set, so the count shows that an
  // auto-reset event wakes one waiter and leaves the other to time out at 300 ms.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  Event.Set();
  A.join();
  B.join();
  EXPECT_EQ(Woken.load(), 1);
  EXPECT_FALSE(Event.IsSet());
}

TEST(Event, WaitTimesOutAfterRoughlyTheTimeout) {
  TEvent Event(true);
  auto Start = std::chrono::steady_clock::now();
  EXPECT_EQ(Event.WaitFor(100), TWaitResult::Timeout);
  // 95 rather than 100 leaves slack for clock granularity while still catching an early return.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, std::chrono::milliseconds(95));
}

TEST(Event, WaitForAnyReturnsTheLowestSetIndex) {
  TEvent First(true), Second(false), Third(true);
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second, &Third}, 10), -1);
  Third.Set();
  Second.Set();
  // Second and Third are both set; the lower index 1 wins, and Third stays set for the next call.
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second, &Third}, 0), 1);
  EXPECT_FALSE(Second.IsSet()) << "an auto-reset event is consumed by the wait";
  EXPECT_EQ(TEvent::WaitForAny({&First, &Second, &Third}, 0), 2);
}

TEST(Event, WaitForAnyWakesWhenAnotherThreadSets) {
  TEvent Stop(true), Work(false);
  std::thread Setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Work.Set();
  });
  EXPECT_EQ(TEvent::WaitForAny({&Stop, &Work}, 5000), 1);
  Setter.join();
}

TEST(Event, NativeHandleIsReadableExactlyWhileSet) {
  TEvent Event(true);
  auto Readable = [&] {
    pollfd Fd{Event.NativeHandle(), POLLIN, 0};
    return poll(&Fd, 1, 0) == 1;
  };
  EXPECT_FALSE(Readable());
  Event.Set();
  EXPECT_TRUE(Readable());
  Event.Reset();
  EXPECT_FALSE(Readable());
}

// Each handle is first asked for only after the state was set or consumed, so it must be created
// showing the current state rather than starting unreadable.
TEST(Event, NativeHandleMadeLateShowsTheStateAlreadySet) {
  TEvent Initially(false, true);
  TEvent SetBefore(false);
  SetBefore.Set();
  TEvent Consumed(false, true);
  ASSERT_EQ(Consumed.WaitFor(0), TWaitResult::Signaled);
  auto Readable = [](TEvent& Event) {
    pollfd Fd{Event.NativeHandle(), POLLIN, 0};
    return poll(&Fd, 1, 0) == 1;
  };
  EXPECT_TRUE(Readable(Initially));
  EXPECT_TRUE(Readable(SetBefore));
  EXPECT_FALSE(Readable(Consumed));
  ASSERT_EQ(SetBefore.WaitFor(0), TWaitResult::Signaled);
  // Waiting consumes the auto-reset event, and the handle stops being readable with it.
  EXPECT_FALSE(Readable(SetBefore));
}

}  // namespace orv

/*
 * Tests the engine runtime helpers. These are the text formats of EDnException and
 * EDnWindowsException, the error-code table, little-endian PackInt32, rounding of durations to
 * whole seconds, and an auto-reset TDnEvent with Pulse. They also include a bounded TDnSemaphore,
 * self-deleting TDnObject reference counts, TDnThreadContext counting on its owner thread, and a
 * TDnThread whose routine throws.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "TestSupport.h"
#include "core/Logging.h"
#include "kroll/iocpengine/DnConst.h"
#include "kroll/iocpengine/DnRtl.h"
#include "platform/SocketErrors.h"

namespace orv {

using namespace std::chrono_literals;

TEST(DnRtl, ExceptionWithoutDetailsHasAnEmptyMessageAndTheTableText) {
  const EDnException Error(12, 0);
  // Without details, what() is empty and ErrorMessage comes only from the table entry for the code
  // (12 here).
  EXPECT_STREQ(Error.what(), "");
  EXPECT_EQ(Error.ErrorCode(), 12);
  EXPECT_EQ(Error.ErrorSubCode(), 0);
  EXPECT_EQ(Error.ErrorMessage(), "Cannot set timeout twice to channel.");
}

TEST(DnRtl, ExceptionWithDetailsCarriesThemInBothTexts) {
  const EDnException Error(1, 0, "TDnTcpConnectWatcher");
  // With details, what() names the code and subcode, and ErrorMessage appends " Details are: " and
  // the details to the table text.
  EXPECT_STREQ(Error.what(),
               "Error code is 1. Error subcode is 0. Details are TDnTcpConnectWatcher");
  EXPECT_EQ(Error.ErrorMessage(),
            "Invalid parameter passed to function. Details are: TDnTcpConnectWatcher");
}

TEST(DnRtl, PlatformExceptionCarriesTheSystemTextOfItsCode) {
  const EDnWindowsException Error(kWsaeConnRefused);
  // A platform exception always has code 0 and puts the platform code in the subcode. Its message
  // joins table entry 0 with the system text, which for kWsaeConnRefused is
  // strerror(ECONNREFUSED).
  EXPECT_EQ(Error.ErrorCode(), 0);
  EXPECT_EQ(Error.ErrorSubCode(), 10061);
  EXPECT_STREQ(Error.what(), "");
  EXPECT_EQ(Error.ErrorMessage(),
            std::string("Win32 system error. Details are: ") + std::strerror(ECONNREFUSED));
}

TEST(DnRtl, ErrorTableCoversEveryCode) {
  EXPECT_EQ(DnErrorText(0), "Win32 system error.");
  EXPECT_EQ(DnErrorText(16), "This module requires at least NT4 system with SP6.");
  EXPECT_EQ(DnErrorText(17), "OpenSSL error");
  // Codes outside 0..17 get a generated "Unknown engine error N." text instead of a table entry.
  EXPECT_EQ(DnErrorText(18), "Unknown engine error 18.");
  EXPECT_EQ(DnErrorText(-1), "Unknown engine error -1.");
}

TEST(DnRtl, PackInt32WritesFourBytesLeastSignificantFirst) {
  // The least significant byte comes first: 0x12345678 packs as 78 56 34 12, and -1 packs as four
  // 0xFF bytes.
  EXPECT_EQ(PackInt32(1), std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(PackInt32(-1), std::string("\xFF\xFF\xFF\xFF", 4));
  EXPECT_EQ(PackInt32(0x12345678), std::string("\x78\x56\x34\x12", 4));
  EXPECT_EQ(PackInt32(0), std::string(4, '\0'));
}

TEST(DnRtl, EngineSecondsAreRoundedToNearest) {
  // Durations round to the nearest second (1400 ms gives 1, 1600 ms gives 2), and negative
  // durations clamp to 0.
  EXPECT_EQ(RoundToWholeSeconds(1400ms), 1u);
  EXPECT_EQ(RoundToWholeSeconds(1600ms), 2u);
  EXPECT_EQ(RoundToWholeSeconds(400ms), 0u);
  EXPECT_EQ(RoundToWholeSeconds(-3s), 0u);
  const uint32_t Now = SecondsSinceEngineStart();
  // SecondsSinceEngineStart never goes back between two calls.
  EXPECT_LE(Now, SecondsSinceEngineStart());
}

TEST(DnRtl, EventReleasesOneWaiterAndResetsItself) {
  TDnEvent Event;
  EXPECT_EQ(Event.WaitFor(0), TDnWaitResult::dwrTimeOut);
  Event.SetEvent();
  // The event resets itself: the wait that sees the signal consumes it, so the next wait times
  // out.
  EXPECT_EQ(Event.WaitFor(0), TDnWaitResult::dwrSignaled);
  EXPECT_EQ(Event.WaitFor(10), TDnWaitResult::dwrTimeOut);
}

TEST(DnRtl, PulseReachesOnlyAThreadThatIsWaiting) {
  TDnEvent Event;
  Event.Pulse();
  // A Pulse with no thread waiting is lost.
  EXPECT_EQ(Event.WaitFor(10), TDnWaitResult::dwrTimeOut);
  std::atomic<bool> Woken{false};
  std::thread Waiter([&] { Woken = Event.WaitFor(5000) == TDnWaitResult::dwrSignaled; });
  // The sleep gives the waiter time to block in WaitFor before the pulse arrives.
  std::this_thread::sleep_for(50ms);
  Event.Pulse();
  Waiter.join();
  EXPECT_TRUE(Woken.load());
  EXPECT_EQ(Event.WaitFor(0), TDnWaitResult::dwrTimeOut);
}

TEST(DnRtl, SemaphoreCountsBetweenZeroAndItsMaximum) {
  TDnSemaphore Semaphore(1, 1);
  // The count starts at its maximum of 1, so Release returns false; after a Wait takes it to 0,
  // Release succeeds again.
  EXPECT_FALSE(Semaphore.Release());
  EXPECT_EQ(Semaphore.Wait(0), TDnWaitResult::dwrSignaled);
  EXPECT_EQ(Semaphore.Wait(10), TDnWaitResult::dwrTimeOut);
  EXPECT_TRUE(Semaphore.Release());
  EXPECT_EQ(Semaphore.Wait(), TDnWaitResult::dwrSignaled);
}

TEST(DnRtl, ObjectDeletesItselfWithItsLastReference) {
  int Destroyed = 0;
  struct TProbe : TDnObject {
    explicit TProbe(int* Counter) : FCounter(Counter) {}
    ~TProbe() override { ++*FCounter; }
    int* FCounter;
  };
  auto* Probe = new TProbe(&Destroyed);
  // A new object holds one reference, so AddRefObject returns 2. The release that reaches 0
  // deletes the object, which is why the test never deletes Probe itself.
  EXPECT_EQ(Probe->AddRefObject(), 2);
  EXPECT_EQ(Probe->ReleaseObject(), 1);
  EXPECT_EQ(Destroyed, 0);
  EXPECT_EQ(Probe->ReleaseObject(), 0);
  EXPECT_EQ(Destroyed, 1);
}

TEST(DnRtl, ThreadContextCountsUsersOfItsOwner) {
  struct TIdle : TDnThread {
    void BeforeRun() override {}
    void AfterRun() override {}
    void ThreadRoutine() override {}
  } Thread;
  TDnThreadContext Context(&Thread);
  Context.Grab();
  Context.Grab();
  Context.Release();
  // Two Grabs and one Release leave the owner thread's count at 1.
  EXPECT_EQ(Thread.RefCount(), 1);
  TDnThreadContext Orphan;
  Orphan.Grab();  // no owner: nothing to count
  EXPECT_EQ(Orphan.OwnerThread(), nullptr);
}

TEST(DnRtl, ThreadRoutineErrorIsLoggedAndEndsTheThread) {
  test::TTempDir Dir;
  const std::string LogPath = Dir.File("service.log");
  OpenLogFile(LogPath);
  struct TFailing : TDnThread {
    std::atomic<int> Steps{0};
    // Join in the destructor keeps the thread from outliving the object it runs on.
    ~TFailing() override { Join(); }
    void BeforeRun() override { Steps += 1; }
    void ThreadRoutine() override { throw std::runtime_error("socket table broken"); }
    void AfterRun() override { Steps += 10; }
  } Thread;
  Thread.Run();
  ASSERT_TRUE(Thread.WaitForFinish(5000));
  CloseLogFile();
  // Both hooks still run around the failing routine: BeforeRun adds 1 and AfterRun adds 10, giving
  // 11.
  EXPECT_EQ(Thread.Steps.load(), 11);
  // The thrown what() text ends up in the service log opened above, which is closed before the
  // file is read.
  EXPECT_NE(test::ReadTextFile(LogPath).find("Kroll engine thread stopped: socket table broken"),
            std::string::npos);
}

}  // namespace orv

/*
 * Turns termination and console signals into calls on a registered handler. The signals stay
 * blocked in every thread, and one detached watcher thread takes them with sigwait. The handler
 * and the terminate callback are shared under a lock and copied out before each call, so they run
 * without holding it.
 */
#include "platform/Signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/ProcessEnd.h"

namespace orv {

namespace {
std::mutex GHandlerLock;
TConsoleCtrlHandler GHandler = nullptr;
std::function<void()> GOnTerminate;
std::atomic<bool> GWatcherStarted{false};

sigset_t HandledSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  for (int Sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&Set, Sig);
  return Set;
}

// Restores the default action, unblocks the signal in this thread and sends it again, so the
// process ends as if it were never handled. _Exit covers a signal that does not end it.
[[noreturn]] void DieByDefaultAction(int Sig) {
  std::fflush(stdout);
  std::fflush(stderr);
  signal(Sig, SIG_DFL);
  sigset_t One;
  sigemptyset(&One);
  sigaddset(&One, Sig);
  pthread_sigmask(SIG_UNBLOCK, &One, nullptr);
  kill(getpid(), Sig);
  std::_Exit(128 + Sig);
}

void Watch() {
  const sigset_t Set = HandledSignals();
  for (;;) {
    int Sig = 0;
    if (sigwait(&Set, &Sig) != 0) continue;
    TConsoleCtrlHandler Handler;
    std::function<void()> OnTerminate;
    {
      std::lock_guard Lock(GHandlerLock);
      Handler = GHandler;
      OnTerminate = GOnTerminate;
    }
    if (Sig == SIGTERM) {
      if (OnTerminate) OnTerminate();
      // SIGTERM always ends the process here, whatever the handler would answer.
      QuickExit(0);
    }
    const uint32_t Control = Sig == SIGINT    ? kCtrlCEvent
                             : Sig == SIGQUIT ? kCtrlBreakEvent
                                              : kCtrlCloseEvent;
    if (!Handler || !Handler(Control)) DieByDefaultAction(Sig);
  }
}
}  // namespace

void PrepareProcessSignals() {
  signal(SIGPIPE, SIG_IGN);
  const sigset_t Set = HandledSignals();
  pthread_sigmask(SIG_BLOCK, &Set, nullptr);
}

void InstallConsoleCtrlHandler(TConsoleCtrlHandler Handler, std::function<void()> OnTerminate) {
  {
    std::lock_guard Lock(GHandlerLock);
    GHandler = Handler;
    GOnTerminate = std::move(OnTerminate);
  }
  if (!GWatcherStarted.exchange(true)) std::thread(Watch).detach();
}

void RemoveConsoleCtrlHandler() {
  std::lock_guard Lock(GHandlerLock);
  GHandler = nullptr;
  GOnTerminate = nullptr;
}

}  // namespace orv

#pragma once
// Per-channel idle time-outs in whole seconds (tacts), watched on a thread of its own.
// When a channel's time-out falls due the engine tells its TimerSink (the reactor),
// which handles it on a worker thread. The thread sleeps between cycles until the tact
// changes or a channel is watched or cancelled, not a fixed millisecond.
//
// References: RequestTimerNotify takes one reference on the channel; it is given back
// exactly once: by the end-of-cycle merge when a cancelled entry leaves the active
// list, by the sink after the time-out signal that carried it, or by TurnOff for
// entries still in the active or new list. Entries of the old (cancel) list hold none.
//
// Threads: RequestTimerNotify and CancelNotify may be called from any thread and never
// wait for a cycle; only the timer thread (or RunCycle) changes the active list, under
// the guard. Channel references are given back outside the guard, since a channel's
// lock is taken before the guard elsewhere. TimerSink is set before switching on.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kroll/iocpengine/DnInterfaces.h"
#include "kroll/iocpengine/DnRtl.h"

namespace orv {

class TDnTcpChannel;
class TDnTimerEngine;

// The engine's clock: a monotonic one, so that a change of the wall clock never makes
// every time-out fall due at once. Tests pass one they move by hand.
using TDnClock = std::function<std::chrono::steady_clock::time_point()>;

class TDnTimerThread : public TDnThread {
 public:
  explicit TDnTimerThread(TDnTimerEngine* Timer) : FTimer(Timer) {}
  ~TDnTimerThread() override { Join(); }

  TDnEvent TerminateSignal;

 protected:
  void BeforeRun() override {}
  void AfterRun() override {}
  void ThreadRoutine() override;

 private:
  TDnTimerEngine* FTimer;
};

class TDnTimerEngine {
 public:
  // Clock defaults to std::chrono::steady_clock; the tact count starts now.
  explicit TDnTimerEngine(TDnClock Clock = {});
  // Switches off; gives back every reference it still holds, active or not.
  ~TDnTimerEngine();
  TDnTimerEngine(const TDnTimerEngine&) = delete;
  TDnTimerEngine& operator=(const TDnTimerEngine&) = delete;

  IDnTimerSupport* TimerSink() const { return FTimerSink; }
  void SetTimerSink(IDnTimerSupport* Sink) { FTimerSink = Sink; }

  // Whole seconds since construction, rounded to nearest; refreshed every cycle.
  uint32_t CurrentTact() const { return FCurrentTact.load(); }

  bool Active() const { return FActive.load(); }
  // On: starts the timer thread. Off: stops and joins it, then gives back the
  // references of the active and new lists and empties all three.
  void SetActive(bool Value);

  // Watches Channel: it falls due at CurrentTact + Tacts. Tacts 0 is CancelNotify.
  // Takes a channel reference (given back if the entry cannot be added). Key is unused.
  void RequestTimerNotify(TDnTcpChannel* Channel, uint32_t Tacts, void* Key = nullptr);
  // When Channel is watched or about to be, it leaves the active list at the end of
  // the current cycle (every entry of it) and its references are given back then.
  void CancelNotify(TDnTcpChannel* Channel);

  // One cycle of the timer thread: refresh the tact, signal the channels that fell due
  // (they leave the active list, their reference travelling with the signal), then
  // merge the new and old lists. Tests call it on an engine that is not active.
  void RunCycle();

  // The timer thread's rest between cycles: until the tact changes, the lists change
  // or the engine is switched off, and never more than a second.
  void SleepUntilNextCycle();

 private:
  void UpdateTact();
  void TurnOn();
  void TurnOff();
  // Gives back the references of the active and new lists and empties all three.
  void DropEntries();

  TDnClock FClock;
  std::chrono::steady_clock::time_point FStartTime;
  std::atomic<uint32_t> FCurrentTact{0};
  IDnTimerSupport* FTimerSink = nullptr;

  std::mutex FStateGuard;  // serialises switching on and off
  std::atomic<bool> FActive{false};
  std::unique_ptr<TDnTimerThread> FThread;

  TDnMutex FGuard;  // the three lists
  std::vector<TDnTcpChannel*> FChannelList;
  std::vector<TDnTcpChannel*> FNewChannelList;
  std::vector<TDnTcpChannel*> FOldChannelList;

  // Ends the timer thread's rest early.
  TDnEvent FCycleSignal;
};

}  // namespace orv

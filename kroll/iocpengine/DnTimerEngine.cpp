#include "kroll/iocpengine/DnTimerEngine.h"

#include <algorithm>

#include "kroll/iocpengine/DnTcpChannel.h"

namespace orv {

namespace {

bool Contains(const std::vector<TDnTcpChannel*>& List, TDnTcpChannel* Channel) {
  return std::find(List.begin(), List.end(), Channel) != List.end();
}

void ReleaseAll(const std::vector<TDnTcpChannel*>& Channels) {
  for (TDnTcpChannel* Channel : Channels)
    Channel->Release(TDnIORequestType::rtTimerEngine, "timer");
}

}  // namespace

void TDnTimerThread::ThreadRoutine() {
  while (!Terminated()) {
    FTimer->RunCycle();
    if (TerminateSignal.WaitFor(0) == TDnWaitResult::dwrSignaled) return;
    FTimer->SleepUntilNextCycle();
  }
}

TDnTimerEngine::TDnTimerEngine(TDnClock Clock)
    : FClock(Clock ? std::move(Clock) : TDnClock([] { return std::chrono::steady_clock::now(); })),
      FStartTime(FClock()) {}

TDnTimerEngine::~TDnTimerEngine() {
  SetActive(false);
  DropEntries();
}

void TDnTimerEngine::SetActive(bool Value) {
  std::lock_guard Lock(FStateGuard);
  if (Value == FActive.load()) return;
  if (Value) {
    TurnOn();
  } else {
    TurnOff();
  }
}

void TDnTimerEngine::TurnOn() {
  FThread = std::make_unique<TDnTimerThread>(this);
  FThread->Run();
  UpdateTact();
  FActive.store(true);
}

void TDnTimerEngine::TurnOff() {
  // Joined without the guard: the thread takes it every cycle.
  FThread->Terminate();
  FThread->TerminateSignal.SetEvent();
  FCycleSignal.SetEvent();
  FThread.reset();
  DropEntries();
  FActive.store(false);
}

void TDnTimerEngine::DropEntries() {
  std::vector<TDnTcpChannel*> Held;
  {
    std::lock_guard Lock(FGuard);
    Held = std::move(FChannelList);
    Held.insert(Held.end(), FNewChannelList.begin(), FNewChannelList.end());
    FChannelList.clear();
    FNewChannelList.clear();
    FOldChannelList.clear();
  }
  ReleaseAll(Held);
}

void TDnTimerEngine::UpdateTact() {
  FCurrentTact.store(RoundToWholeSeconds(FClock() - FStartTime));
}

void TDnTimerEngine::SleepUntilNextCycle() {
  using namespace std::chrono;
  // The tact (rounded to nearest) changes half-way between two whole seconds.
  const auto Elapsed = duration_cast<nanoseconds>(FClock() - FStartTime);
  const auto Period = duration_cast<nanoseconds>(seconds(1));
  const auto Half = Period / 2;
  const auto NextChange = ((Elapsed + Half) / Period) * Period + Half;
  // A millisecond past the change, so that the cycle sees the new tact; never longer
  // than a second, whatever the clock does.
  const auto Wait = std::clamp<int64_t>(
      duration_cast<milliseconds>(NextChange - Elapsed).count() + 1, 1, 1000);
  FCycleSignal.WaitFor(static_cast<uint32_t>(Wait));
}

void TDnTimerEngine::RequestTimerNotify(TDnTcpChannel* Channel, uint32_t Tacts, void*) {
  if (Tacts == 0) {
    CancelNotify(Channel);
    return;
  }
  Channel->AddRef(TDnIORequestType::rtTimerEngine, "timer");
  Channel->SetTimeoutTact(CurrentTact() + Tacts);
  try {
    std::lock_guard Lock(FGuard);
    FNewChannelList.push_back(Channel);
  } catch (...) {
    Channel->Release(TDnIORequestType::rtTimerEngine, "timer");
    throw;
  }
  // The entry joins the active list in the next cycle, which comes now.
  FCycleSignal.SetEvent();
}

void TDnTimerEngine::CancelNotify(TDnTcpChannel* Channel) {
  {
    std::lock_guard Lock(FGuard);
    if (!Contains(FChannelList, Channel) && !Contains(FNewChannelList, Channel)) return;
    FOldChannelList.push_back(Channel);
  }
  // The reference goes back in the next cycle, which comes now.
  FCycleSignal.SetEvent();
}

void TDnTimerEngine::RunCycle() {
  UpdateTact();
  const uint32_t Tact = CurrentTact();
  std::vector<TDnTcpChannel*> Fired;
  std::vector<TDnTcpChannel*> Released;
  {
    std::lock_guard Lock(FGuard);
    for (size_t Index = 0; Index < FChannelList.size();) {
      TDnTcpChannel* Channel = FChannelList[Index];
      if (Channel->TimeoutTact() > Tact) {
        ++Index;
        continue;
      }
      Channel->SetTimeoutTact(Tact + Channel->TimeOut());
      FChannelList.erase(FChannelList.begin() + static_cast<std::ptrdiff_t>(Index));
      Fired.push_back(Channel);
    }
    FChannelList.insert(FChannelList.end(), FNewChannelList.begin(), FNewChannelList.end());
    FNewChannelList.clear();
    for (TDnTcpChannel* Cancelled : FOldChannelList) {
      // Every entry of the channel goes; one whose time-out fell due above is gone
      // already, its reference travelling with the signal.
      for (auto It = FChannelList.begin(); It != FChannelList.end();) {
        if (*It == Cancelled) {
          Released.push_back(Cancelled);
          It = FChannelList.erase(It);
        } else {
          ++It;
        }
      }
    }
    FOldChannelList.clear();
  }
  // The sink is told outside the guard: a sink that cannot post gives the reference
  // back, which takes the channel's lock.
  for (TDnTcpChannel* Channel : Fired) {
    if (FTimerSink != nullptr) {
      FTimerSink->NotifyTimeout(Channel);
    } else {
      Released.push_back(Channel);
    }
  }
  ReleaseAll(Released);
}

}  // namespace orv

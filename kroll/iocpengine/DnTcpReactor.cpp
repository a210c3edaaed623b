/*
 * Drives the engine's completion port: TurnOn makes the port, the timer engine and the workers,
 * and each worker hands the packets it takes to HandleCompletion or HandleFailedCompletion. A
 * packet's byte count picks its path. The three signal values carry a channel or a user message in
 * the overlapped slot, and anything else is a request's record, which is either re-executed or
 * passed through CompleteRequest. The channel list and FTimer are shared under FGuard, and FPort
 * is atomic so Post works from any thread.
 */
#include "kroll/iocpengine/DnTcpReactor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "kroll/iocpengine/DnAbstractExecutor.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTimerEngine.h"

namespace orv {

namespace {

// Signals put a channel or message pointer in the overlapped slot, and the byte count later tells
// which type to cast it back to.
TOverlapped* AsOverlapped(void* Object) { return reinterpret_cast<TOverlapped*>(Object); }

}  // namespace

TDnTcpReactorThread::TDnTcpReactorThread(TDnTcpReactor* Reactor) : FReactor(Reactor) { Run(); }

void TDnTcpReactorThread::ThreadRoutine() {
  // Read once, because TurnOff clears FPort only after every worker has finished, so the pointer
  // stays valid for the whole loop.
  TCompletionPort* Port = FReactor->PortHandle();
  TCompletionPacket Packet;
  while (!Terminated()) {
    // A packet once taken is handled even when the thread has been terminated
    // meanwhile: dropping a delete signal would leave its channel behind.
    const bool Success = Port->GetQueuedCompletion(Packet, 10);
    // A failed call with a null overlapped took no packet within the wait, so the loop only
    // rechecks Terminated. A failed call with an overlapped is a request whose operation failed.
    if (Success) {
      // All zero is TurnOff's stop packet, and each one takes exactly one worker out.
      if (Packet.BytesTransferred == 0 && Packet.CompletionKey == 0 &&
          Packet.Overlapped == nullptr) {
        return;
      }
      FReactor->HandleCompletion(Packet.BytesTransferred, Packet.Overlapped);
    } else if (Packet.Overlapped != nullptr) {
      FReactor->HandleFailedCompletion(Packet.Overlapped);
    }
  }
}

TDnTcpReactor::TDnTcpReactor() = default;

TDnTcpReactor::~TDnTcpReactor() { SetActive(false); }

void TDnTcpReactor::SetActive(bool Value) {
  if (Value == FActive.load()) return;
  // TurnOn returns true and TurnOff returns false, so FActive ends equal to Value; if TurnOn
  // throws, nothing is stored.
  FActive.store(Value ? TurnOn() : TurnOff());
}

bool TDnTcpReactor::TurnOn() {
  FPortOwner = TCompletionPort::Create();
  if (FPortOwner == nullptr) throw EDnWindowsException(LastSocketError());
  FPort.store(FPortOwner.get());
  FTimer = std::make_unique<TDnTimerEngine>();
  FTimer->SetTimerSink(this);
  FTimer->SetActive(true);
  for (int32_t Index = 0; Index < FThreadSize; ++Index) {
    FThreadList.push_back(std::make_unique<TDnTcpReactorThread>(this));
  }
  return true;
}

bool TDnTcpReactor::TurnOff() {
  // GetChannelCount stays above 0 after CloseChannels only if PostChannel registered a channel in
  // the meantime; the loop waits, in 100 ms steps, until that channel is removed.
  CloseChannels();
  FTimer->SetActive(false);
  while (GetChannelCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // A terminated worker can also leave at its next check without taking a stop packet, so stop
  // packets can be left in the port; DrainSignals skips them.
  for (auto& Thread : FThreadList) Thread->Terminate();
  while (!FThreadList.empty()) {
    // Each round posts one stop packet, then polls every 1 ms until some worker reports Finished;
    // erasing that worker destroys it, and its destructor joins. With 4 workers this takes 4
    // rounds.
    FPortOwner->Post(0, 0, nullptr);
    auto Ended = FThreadList.end();
    while (Ended == FThreadList.end()) {
      Ended = std::find_if(FThreadList.begin(), FThreadList.end(),
                           [](const auto& Thread) { return Thread->Finished(); });
      if (Ended == FThreadList.end()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    FThreadList.erase(Ended);
  }
  // No worker is left now, so the queued signals can be handled here without racing one.
  DrainSignals();
  // Cleared before the port is freed, so Post returns false and NotifyTimeout and PostUserSignal
  // give their references back instead of posting.
  FPort.store(nullptr);
  FPortOwner.reset();
  {
    std::lock_guard Lock(FGuard);
    FTimer.reset();
  }
  if (FExecutor != nullptr) FExecutor->SetActive(false);
  return false;
}

void TDnTcpReactor::DrainSignals() {
  TCompletionPacket Packet;
  for (;;) {
    const bool Success = FPortOwner->GetQueuedCompletion(Packet, 0);
    // A failure with no overlapped means the zero wait found nothing, so the port is empty.
    if (!Success && Packet.Overlapped == nullptr) return;  // empty
    // Failed request packets and leftover stop packets are skipped.
    if (!Success || Packet.Overlapped == nullptr) continue;
    switch (Packet.BytesTransferred) {
      case kDnDeleteSignal:
        delete reinterpret_cast<TDnTcpChannel*>(Packet.Overlapped);
        break;
      case kDnTimeoutSignal:
        reinterpret_cast<TDnTcpChannel*>(Packet.Overlapped)
            ->Release(TDnIORequestType::rtTimerEngine, "time-out signal");
        break;
      case kDnUserSignal: {
        std::unique_ptr<TDnUserMessage> Message(
            reinterpret_cast<TDnUserMessage*>(Packet.Overlapped));
        Message->Channel->Release(TDnIORequestType::rtUserMessage, "user signal");
        break;
      }
      default:
        break;  // a request's packet: the request stays with its channel
    }
  }
}

bool TDnTcpReactor::Post(uint32_t Bytes, void* Object) {
  TCompletionPort* Port = FPort.load();
  return Port != nullptr && Port->Post(Bytes, 0, AsOverlapped(Object));
}

void TDnTcpReactor::PostChannel(TDnTcpChannel* Channel) {
  std::lock_guard Lock(FGuard);
  TCompletionPort* Port = FPort.load();
  if (Port == nullptr) throw EDnWindowsException(kErrorInvalidHandle);
  const uint32_t Error =
      Port->Associate(Channel->SocketHandle(), reinterpret_cast<uintptr_t>(Channel));
  if (Error != 0) throw EDnWindowsException(Error);
  // A channel posted twice is listed once and holds one list reference.
  if (std::find(FChannelList.begin(), FChannelList.end(), Channel) == FChannelList.end()) {
    Channel->AddRef(TDnIORequestType::rtChannelList, "reactor");
    FChannelList.push_back(Channel);
  }
}

void TDnTcpReactor::RemoveChannel(TDnTcpChannel* Channel) {
  if (!Channel->IsClosed()) return;
  std::lock_guard Lock(FGuard);
  auto It = std::find(FChannelList.begin(), FChannelList.end(), Channel);
  if (It == FChannelList.end()) return;
  FChannelList.erase(It);
  if (FTimer != nullptr) FTimer->CancelNotify(Channel);
  Channel->Release(TDnIORequestType::rtChannelList, "reactor");
}

void TDnTcpReactor::SetTimeout(TDnTcpChannel* Channel, uint32_t Value) {
  std::lock_guard Lock(*Channel);
  Channel->SetTimeOut(Value);
  if (Value != 0 && FTimer != nullptr) FTimer->RequestTimerNotify(Channel, Value);
}

void TDnTcpReactor::PostDeleteSignal(TDnTcpChannel* Channel) { Post(kDnDeleteSignal, Channel); }

void TDnTcpReactor::PostUserSignal(void* UserData, int32_t SignalType, TDnTcpChannel* Channel) {
  auto* Message = new TDnUserMessage{UserData, SignalType, Channel};
  Channel->AddRef(TDnIORequestType::rtUserMessage, "user signal");
  if (!Post(kDnUserSignal, Message)) {
    // No worker will ever see it: give back what it carries.
    Channel->Release(TDnIORequestType::rtUserMessage, "user signal");
    delete Message;
  }
}

void TDnTcpReactor::NotifyTimeout(TDnTcpChannel* Channel) {
  if (!Post(kDnTimeoutSignal, Channel)) {
    Channel->Release(TDnIORequestType::rtTimerEngine, "time-out signal");
  }
}

void TDnTcpReactor::PostChannelError(TDnTcpChannel*, TDnTcpRequest* Request) {
  Request->CatchError();
  if (FExecutor != nullptr) FExecutor->PostEvent(Request);
}

TDnTcpChannel* TDnTcpReactor::MakeChannel() { return new TDnTcpChannel(this); }

TDnTcpChannel* TDnTcpReactor::MakeChannel(const std::string& IPAddress, uint16_t Port) {
  return new TDnTcpChannel(this, IPAddress, Port);
}

void TDnTcpReactor::FreeChannel(TDnTcpChannel* Channel) { delete Channel; }

void TDnTcpReactor::CloseChannels() {
  std::lock_guard Lock(FGuard);
  for (TDnTcpChannel* Channel : FChannelList) {
    Channel->Release(TDnIORequestType::rtChannelList, "reactor");
  }
  FChannelList.clear();
}

void TDnTcpReactor::ProcessChannelList(const TDnProcessChannelMethod& Method, void* UserData) {
  std::lock_guard Lock(FGuard);
  const size_t Count = FChannelList.size();
  // Bounded by both the starting count and the current size, so channels appended during the walk
  // are skipped and a shorter list is never overrun.
  for (size_t Index = 0; Index < Count && Index < FChannelList.size(); ++Index) {
    if (Method(FChannelList[Index], UserData)) return;
  }
}

int32_t TDnTcpReactor::GetChannelCount() {
  std::lock_guard Lock(FGuard);
  return static_cast<int32_t>(FChannelList.size());
}

void TDnTcpReactor::DoTimeout(TDnThreadContext* Context, TDnTcpChannel* Channel) {
  if (!FOnTimeout || !Active()) return;
  try {
    FOnTimeout(Context, Channel);
  } catch (const std::exception& Error) {
    if (FLogger != nullptr) {
      FLogger->LogMsg(TDnLogLevel::llCritical,
                      std::string("OnTimeout handler raised an error. ") + Error.what());
    }
  }
}

void TDnTcpReactor::DoUserMessage(const TDnUserMessage& Message) {
  if (!FOnUserMessage || !Active()) return;
  try {
    FOnUserMessage(nullptr, Message.Channel, Message.SignalType, Message.UserData);
  } catch (const std::exception& Error) {
    if (FLogger != nullptr) {
      FLogger->LogMsg(TDnLogLevel::llCritical,
                      std::string("OnUserMessage handler raised an error. ") + Error.what());
    }
  }
}

void TDnTcpReactor::HandleCompletion(uint32_t Bytes, TOverlapped* Overlapped) {
  if (Overlapped == nullptr) return;
  if (Bytes == kDnDeleteSignal) {
    delete reinterpret_cast<TDnTcpChannel*>(Overlapped);
    return;
  }
  if (Bytes == kDnTimeoutSignal) {
    auto* Channel = reinterpret_cast<TDnTcpChannel*>(Overlapped);
    // The reference that travelled with the signal goes back whatever happens here.
    struct TGiveBack {
      TDnTcpChannel* Channel;
      // Released in a destructor so the reference comes back even when HandleTimeoutMsg throws.
      ~TGiveBack() { Channel->Release(TDnIORequestType::rtTimerEngine, "time-out signal"); }
    } GiveBack{Channel};
    if (!Channel->IsClosed()) Channel->HandleTimeoutMsg(FExecutor);
    return;
  }
  if (Bytes == kDnUserSignal) {
    std::unique_ptr<TDnUserMessage> Message(reinterpret_cast<TDnUserMessage*>(Overlapped));
    struct TGiveBack {
      TDnTcpChannel* Channel;
      ~TGiveBack() { Channel->Release(TDnIORequestType::rtUserMessage, "user signal"); }
    } GiveBack{Message->Channel};
    DoUserMessage(*Message);
    return;
  }
  TDnTcpRequest* Request = TDnTcpChannel::MatchingRequest(Overlapped);
  TDnTcpChannel* Channel = Request->Channel();
  // Done first, so PendingPackets already leaves out this packet while the request decides what
  // happens next.
  Request->Release();
  Request->SetTransferred(Bytes);
  // An accept completion goes only to the executor, and its channel's ExecuteNext is not called.
  if (Request->RequestType() == TDnIORequestType::rtAccept) {
    if (FExecutor != nullptr) FExecutor->PostEvent(Request);
    return;
  }
  // Example: at tact 100 with a TimeOut of 30, the channel becomes due at tact 130.
  if (Request->RequestType() == TDnIORequestType::rtRead && FTimer != nullptr) {
    // Every completed read postpones the idle time-out.
    Channel->SetTimeoutTact(FTimer->CurrentTact() + Channel->TimeOut());
  }
  if (Request->IsComplete()) {
    CompleteRequest(Request, Channel);
  } else {
    Request->ReExecute();
  }
}

void TDnTcpReactor::HandleFailedCompletion(TOverlapped* Overlapped) {
  TDnTcpRequest* Request = TDnTcpChannel::MatchingRequest(Overlapped);
  Request->Release();
  // CatchError reads this worker's last socket error, right after the failed wait and before any
  // other call on this thread.
  Request->CatchError();
  if (Request->RequestType() == TDnIORequestType::rtAccept) {
    if (FExecutor != nullptr) FExecutor->PostEvent(Request);
    return;
  }
  CompleteRequest(Request, Request->Channel());
}

void TDnTcpReactor::CompleteRequest(TDnTcpRequest* Request, TDnTcpChannel* Channel) {
  // The handler runs before ExecuteNext, which may destroy the request, so the event sees the
  // request intact.
  if (FExecutor != nullptr) FExecutor->PostEvent(Request);
  Channel->ExecuteNext(Request);
}

}  // namespace orv

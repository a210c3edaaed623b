#include "intake/FaxPollingThread.h"

#include <chrono>
#include <stdexcept>

#include "core/Logging.h"
#include "intake/WorkerQueue.h"

namespace orv {

TFaxPollingThread::TFaxPollingThread(const TFaxPollingVariant& AVariant, TWorkerQueue* AWorkerQueue,
                                     TEvent* AShutdownEvent, uint32_t APollingIntervalMs)
    : FVariant(AVariant),
      FWorkerQueue(AWorkerQueue),
      FShutdownEvent(AShutdownEvent),
      FPollingIntervalMs(APollingIntervalMs) {
  if (!AWorkerQueue) throw std::invalid_argument("WorkerQueue cannot be nil");
  if (!AShutdownEvent) throw std::invalid_argument("ShutdownEvent handle cannot be 0");
}

TFaxPollingThread::~TFaxPollingThread() { StopPolling(); }

void TFaxPollingThread::StartPolling() {
  Start();
  LogFmt(FVariant.Created, static_cast<int>(FPollingIntervalMs));
}

void TFaxPollingThread::StopPolling() {
  if (FStopped) return;
  FStopped = true;
  Terminate();
  FStopEvent.Set();
  Join();
  Log(FVariant.Destroyed);
}

void TFaxPollingThread::Execute() {
  Log(FVariant.Started);
  while (!Terminated()) {
    if (!PollCycle()) break;
    if (FVariant.CheckTerminatedBeforeWait && Terminated()) break;
    if (TEvent::WaitForAny({FShutdownEvent, &FStopEvent}, FPollingIntervalMs) >= 0) {
      Log(FVariant.Signal);
      break;
    }
  }
  Log(FVariant.Finished);
}

bool TFaxPollingThread::PollCycle() {
  try {
    if (!HasCredentials()) {
      Log(FVariant.NoCredentials);
      return true;
    }
    TFaxInfoList List = ListFaxes();
    if (List.empty()) {
      LogDebug(FVariant.NoFaxes);
      return true;
    }
    LogFmt(FVariant.Found, static_cast<int>(List.size()));
    if (!FVariant.CheckTerminatedBeforeWait && Terminated()) return false;

    // Once the service or this source is stopping, no more faxes are handed on: the queue
    // would be freed with them before they are stored, after their source let them go.
    std::vector<TDateTime> NotTaken;
    size_t Index = 0;
    for (; Index < List.size() && !StopRequested(); ++Index) {
      std::unique_ptr<TFaxInfo> Item = std::move(List[Index]);
      if (!Item) continue;
      Item->Source = FVariant.Source;
      Item->SetTimestamp(std::chrono::system_clock::now());
      const std::string Name = Item->GetName();
      const TDateTime FaxDate = Item->FaxDate;
      if (FWorkerQueue->EnqueueItem(Item)) {
        ItemAccepted(Name, FaxDate);
        continue;
      }
      NotTaken.push_back(FaxDate);
      if (!ItemRefused(std::move(Item))) {
        ++Index;
        break;
      }
    }
    for (; Index < List.size(); ++Index)
      if (List[Index]) NotTaken.push_back(List[Index]->FaxDate);
    CycleDone(NotTaken);
  } catch (const std::exception& Error) {
    LogFmt(FVariant.Exception, Error.what());
  }
  return true;
}

}  // namespace orv

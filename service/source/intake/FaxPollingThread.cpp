#include "intake/FaxPollingThread.h"

#include <chrono>
#include <stdexcept>

#include "core/Logging.h"
#include "intake/WorkerQueue.h"
#include "store/DbProxy.h"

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

bool TFaxPollingThread::MayHandOn() const {
  if (!StopRequested()) return true;
  return FVariant.HandOnAtSourceStop && !ShutdownRequested();
}

bool TFaxPollingThread::IsRepeat(const TFaxInfo& Item) const {
  if (Item.SourceFilename.empty()) return false;
  if (FWorkerQueue->HoldsSourceFile(Item.Source, Item.SourceFilename)) return true;
  TDatabaseModel* Model = DatabaseModel();
  if (Model == nullptr) return false;
  try {
    return Model->IsSourceFileStored(Item.Source, Item.SourceFilename);
  } catch (const std::exception& Error) {
    LogFmt("%s: cannot tell whether fax %s was taken in before, taking it in: %s",
           WorkItemSourceName(Item.Source), Item.SourceFilename, Error.what());
    return false;
  }
}

bool TFaxPollingThread::PollCycle() {
  TFaxInfoList List;
  bool GoOn = true;
  try {
    if (!HasCredentials()) {
      Log(FVariant.NoCredentials);
      return true;
    }
    List = ListFaxes();
    if (List.empty()) {
      LogDebug(FVariant.NoFaxes);
      return true;
    }
    LogFmt(FVariant.Found, static_cast<int>(List.size()));
    if (!FVariant.CheckTerminatedBeforeWait && Terminated()) {
      GoOn = false;
    } else {
      HandOn(List);
    }
  } catch (const std::exception& Error) {
    LogFmt(FVariant.Exception, Error.what());
  }
  // What a stop (or a failure) kept from the queue.
  for (std::unique_ptr<TFaxInfo>& Item : List) {
    if (!Item) continue;
    try {
      Item->Source = FVariant.Source;
      Item->SetTimestamp(std::chrono::system_clock::now());
      ItemLeftOver(std::move(Item));
    } catch (const std::exception& Error) {
      LogFmt(FVariant.Exception, Error.what());
    }
  }
  return GoOn;
}

void TFaxPollingThread::HandOn(TFaxInfoList& List) {
  // Once the service is stopping (or, for most sources, this source), no more faxes are
  // handed on: the queue would be freed with them before they are stored. What is left
  // in List goes to ItemLeftOver.
  std::vector<TDateTime> NotTaken;
  size_t Index = 0;
  for (; Index < List.size() && MayHandOn(); ++Index) {
    std::unique_ptr<TFaxInfo>& Item = List[Index];
    if (!Item) continue;
    Item->Source = FVariant.Source;
    Item->SetTimestamp(std::chrono::system_clock::now());
    const std::string Name = Item->GetName();
    const TDateTime FaxDate = Item->FaxDate;
    if (IsRepeat(*Item)) {
      LogFmt(FVariant.Repeat, Name);
      Item.reset();
      ItemRepeated(Name, FaxDate);
      continue;
    }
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
}

}  // namespace orv

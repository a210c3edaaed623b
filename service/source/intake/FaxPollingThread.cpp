/*
 * Runs the poll loop shared by the cloud fax sources. Execute repeats PollCycle, which lists faxes
 * through the source's override and passes them to HandOn, and between cycles waits the interval
 * on the shutdown and stop events. HandOn checks each fax with TakeIn against the queue and the
 * store, enqueues it, and reports each outcome to the source's follow-up overrides. Whatever stays
 * in the list after a stop, a refusal or a failure goes to ItemLeftOver. StopPolling sets
 * FStopEvent, which both ends the interval wait and abandons transfers that use AbortEvents.
 */
#include "intake/FaxPollingThread.h"

#include <chrono>
#include <stdexcept>

#include "core/Logging.h"
#include "intake/FirstStore.h"
#include "intake/WorkerQueue.h"
#include "store/DbProxy.h"

namespace orv {

TFaxPollingThread::TFaxPollingThread(const TFaxPollingVariant& AVariant, TWorkerQueue* AWorkerQueue,
                                     TEvent* AShutdownEvent, uint32_t APollingIntervalMs)
    : FVariant(AVariant),
      FWorkerQueue(AWorkerQueue),
      FShutdownEvent(AShutdownEvent),
      FPollingIntervalMs(APollingIntervalMs) {
  // Checked after the members are set; every poll and StopRequested dereference both pointers.
  if (!AWorkerQueue) throw std::invalid_argument("WorkerQueue cannot be nil");
  if (!AShutdownEvent) throw std::invalid_argument("ShutdownEvent handle cannot be 0");
}

// By now the derived overrides are gone, so the derived destructor must already have stopped the
// loop; FStopped then makes this call return at once.
TFaxPollingThread::~TFaxPollingThread() { StopPolling(); }

void TFaxPollingThread::StartPolling() {
  Start();
  LogFmt(FVariant.Created, static_cast<int>(FPollingIntervalMs));
}

void TFaxPollingThread::StopPolling() {
  if (FStopped) return;
  FStopped = true;
  Terminate();
  // Terminate alone would not wake the interval wait; the stop event ends WaitForAny at once and
  // cuts short any request that uses AbortEvents.
  FStopEvent.Set();
  Join();
  Log(FVariant.Destroyed);
}

void TFaxPollingThread::Execute() {
  Log(FVariant.Started);
  while (!Terminated()) {
    if (!PollCycle()) break;
    // With CheckTerminatedBeforeWait, a termination seen after the cycle ends the loop without
    // waiting; otherwise PollCycle itself returns false in that case.
    if (FVariant.CheckTerminatedBeforeWait && Terminated()) break;
    // A result of 0 or more is taken as one of the two events and ends the loop; any other result
    // starts the next cycle.
    if (TEvent::WaitForAny({FShutdownEvent, &FStopEvent}, FPollingIntervalMs) >= 0) {
      Log(FVariant.Signal);
      break;
    }
  }
  Log(FVariant.Finished);
}

bool TFaxPollingThread::MayHandOn() const {
  // Under a stop, only a LetGoByListing source goes on, and only while the whole service is not
  // shutting down: its listed faxes are already let go at the source.
  if (!StopRequested()) return true;
  return FVariant.LetGoByListing && !ShutdownRequested();
}

TTakeIn TFaxPollingThread::TakeIn(std::unique_ptr<TFaxInfo>& Item) {
  const std::string Name = Item->GetName();
  const std::string SourceFile = Item->SourceFilename;
  // Without a SourceFilename nothing can be matched, so the fax is stored straight away.
  if (!SourceFile.empty()) {
    if (FWorkerQueue->HoldsSourceFile(Item->Source, SourceFile)) {
      LogFmt(FVariant.Repeat, Name);
      return TTakeIn::Repeat;
    }
    if (TDatabaseModel* Model = DatabaseModel()) {
      try {
        // A stored row taken no further replaces the listed item, keeping the listed Source and
        // this poll's Timestamp; the listed item is freed.
        if (std::unique_ptr<TFaxInfo> Stored = Model->GetStoredNewFax(Item->Source, SourceFile)) {
          LogFmt(FVariant.Resumed, Name, Stored->GetDocumentID());
          Stored->Source = Item->Source;
          Stored->SetTimestamp(Item->GetTimestamp());
          Item = std::move(Stored);
          return TTakeIn::Resumed;
        }
        if (Model->IsSourceFileStored(Item->Source, SourceFile)) {
          LogFmt(FVariant.Repeat, Name);
          return TTakeIn::Repeat;
        }
      } catch (const std::exception& Error) {
        // Falls through to StoreFirstDocument, so an unreachable store may give a second row
        // rather than a lost fax.
        LogFmt("%s: cannot tell whether fax %s was taken in before, taking it in: %s",
               WorkItemSourceName(Item->Source), SourceFile, Error.what());
      }
    }
  }
  try {
    StoreFirstDocument(*Item);
    return TTakeIn::Stored;
  } catch (const std::exception& Error) {
    LogFmt(FVariant.NotStored, Name, Error.what());
    return TTakeIn::NotStored;
  }
}

bool TFaxPollingThread::PollCycle() {
  TFaxInfoList List;
  bool GoOn = true;
  try {
    if (!HasCredentials()) {
      Log(FVariant.NoCredentials);
      // Returning true keeps the loop waiting and polling, so credentials set later are picked up.
      return true;
    }
    List = ListFaxes();
    if (List.empty()) {
      LogDebug(FVariant.NoFaxes);
      return true;
    }
    LogFmt(FVariant.Found, static_cast<int>(List.size()));
    // Skipping HandOn leaves every listed fax in List for ItemLeftOver below; GoOn false ends the
    // loop without the wait.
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
    // HandOn empties the slots it handed on, found repeated or left unstored; only left-over faxes
    // get here.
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
  // handed on: the queue would be freed with them. What is left in List goes to
  // ItemLeftOver.
  std::vector<TDateTime> NotTaken;
  // Index lives outside the loop so that the faxes not reached can be counted after a stop or a
  // refusal.
  size_t Index = 0;
  for (; Index < List.size() && MayHandOn(); ++Index) {
    std::unique_ptr<TFaxInfo>& Item = List[Index];
    if (!Item) continue;
    Item->Source = FVariant.Source;
    Item->SetTimestamp(std::chrono::system_clock::now());
    // The fax as its service knows it: the mark names it so, and the cursor goes by its date.
    const std::string Name = Item->GetName();
    const TDateTime FaxDate = Item->FaxDate;
    // A fax the listing stored (eFax) was checked there.
    if (Item->RowID < 1) {
      const TTakeIn Outcome = TakeIn(Item);
      if (Outcome == TTakeIn::Repeat) {
        Item.reset();
        ItemRepeated(Name, FaxDate);
        continue;
      }
      // A LetGoByListing source enqueues an unstored fax anyway, since its source no longer offers
      // it.
      if (Outcome == TTakeIn::NotStored && !FVariant.LetGoByListing) {
        // Still offered by the source, unmarked: listed again on the next poll.
        NotTaken.push_back(FaxDate);
        Item.reset();
        continue;
      }
    }
    // Name and FaxDate were copied above because the queue owns the item once it takes it.
    if (FWorkerQueue->EnqueueItem(Item)) {
      ItemAccepted(Name, FaxDate);
      continue;
    }
    NotTaken.push_back(FaxDate);
    if (!ItemRefused(std::move(Item))) {
      // The refused slot is already counted and emptied, so the tail starts after it.
      ++Index;
      break;
    }
  }
  // Example: five faxes, the queue refuses the third and ItemRefused returns false; NotTaken then
  // holds the third, fourth and fifth dates, and the last two stay in List.
  for (; Index < List.size(); ++Index)
    if (List[Index]) NotTaken.push_back(List[Index]->FaxDate);
  CycleDone(NotTaken);
}

}  // namespace orv

#include "kroll/UplinkQueue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>
#include <vector>

#include "core/ActivityTracker.h"
#include "core/CrashReporter.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/Notifier.h"
#include "core/Published.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendDirect.h"
#include "platform/Thread.h"
#include "store/DbProxy.h"
#include "store/DocLogger.h"

namespace orv {

// Everything a send's reply handler needs, shared by the queue and its handlers so that a
// reply arriving after the queue was freed finds the state alive and marked Closed.
struct TUplinkQueue::TState {
  std::mutex Lock;  // guards every field below but the constants
  std::condition_variable Changed;
  std::vector<TFaxInfo*> Queue;   // waiting, in arrival order (not owned)
  std::vector<TFaxInfo*> Active;  // sends under way (not owned)
  std::vector<std::unique_ptr<TFaxInfo>> Owned;
  int32_t MaxQueueSize = 0;
  int32_t InFlight = 0;
  int32_t HandlersRunning = 0;
  bool Closed = false;
  TUplinkFinishedProc OnFinished;
  TEvent NewItemEvent{false, false};
  // Set once by the destructor; with the service shutdown event (ShutdownEvent, may be
  // null) it ends the storing of an end state that the store does not take.
  TEvent StopEvent{true, false};
  TEvent* ShutdownEvent = nullptr;
  int32_t Capacity = 1;
  int32_t RetryLimit = 5;
  int32_t RetryIntervalSec = 60;
};

namespace {

using TState = TUplinkQueue::TState;

TPublished<TUplinkQueue> GUplinkQueue;

TDateTime Now() { return std::chrono::system_clock::now(); }


// Characters, not bytes, of a UTF-8 text.
int32_t CharLength(const std::string& Text) {
  return static_cast<int32_t>(std::count_if(Text.begin(), Text.end(), [](char Ch) {
    return (static_cast<unsigned char>(Ch) & 0xC0) != 0x80;
  }));
}

std::string XmlText(const pugi::xml_document& Doc) {
  std::ostringstream Out;
  Doc.save(Out, "", pugi::format_raw | pugi::format_no_declaration);
  return Out.str();
}

template <class TList>
bool HoldsId(const TList& List, const std::string& DocumentID) {
  return std::any_of(List.begin(), List.end(),
                     [&](TFaxInfo* Item) { return Item->GetDocumentID() == DocumentID; });
}

void RemoveFrom(std::vector<TFaxInfo*>& List, TFaxInfo* Item) { std::erase(List, Item); }

// The store when there is one; the queue works on without it.
template <class TOperation>
void WithStore(TOperation&& Operation) {
  if (TDatabaseModel* Store = DatabaseModel()) Operation(*Store);
}

constexpr uint32_t kPersistRetryMs = 1000;

// True once the queue is stopping: its destructor runs or the service shuts down. Waits
// at most WaitMs for that.
bool WaitForStop(TState& State, uint32_t WaitMs) {
  if (State.ShutdownEvent == nullptr)
    return State.StopEvent.WaitFor(WaitMs) == TWaitResult::Signaled;
  return TEvent::WaitForAny({&State.StopEvent, State.ShutdownEvent}, WaitMs) >= 0;
}

// Stores the end of a send (its final state or its retry state). A store that does not take
// it (another process holds the database, its folder cannot be written) is tried again, at
// most once a second and each failure logged with FailureFormat, for as long as the queue
// runs: a finished document whose row still says Uplink would be sent again by the next
// start. False when the queue stopped before the store took it.
bool PersistEndState(TState& State, const TFaxInfo& Item, const char* FailureFormat) {
  for (;;) {
    try {
      WithStore([&](TDatabaseModel& Store) { Store.UpdateDoc(Item); });
      return true;
    } catch (const std::exception& Error) {
      LogFmt(FailureFormat, Item.GetDocumentID(), Error.what());
    }
    if (WaitForStop(State, kPersistRetryMs)) return false;
  }
}

void CallOnFinished(TState& State, TFaxInfo& Item) {
  TUplinkFinishedProc Proc;
  {
    std::lock_guard Guard(State.Lock);
    Proc = State.OnFinished;
  }
  if (!Proc) return;
  try {
    Proc(Item);
  } catch (const std::exception& Error) {
    LogFmt("Uplink OnFinished hook failed for doc %s: %s", Item.GetDocumentID(), Error.what());
  } catch (...) {
    LogFmt("Uplink OnFinished hook failed for doc %s: %s", Item.GetDocumentID(),
           "unknown exception");
  }
}

// The end of a send: the item leaves the active list and is freed (owned) or, when
// MarkFinished, handed back to its owner as Finished. Nothing may touch the item afterwards.
void ReleaseItem(TState& State, TFaxInfo* Item, bool MarkFinished = true) {
  State.NewItemEvent.Set();
  std::unique_ptr<TFaxInfo> Freed;
  std::lock_guard Guard(State.Lock);
  RemoveFrom(State.Active, Item);
  auto Owned =
      std::find_if(State.Owned.begin(), State.Owned.end(),
                   [Item](const std::unique_ptr<TFaxInfo>& Held) { return Held.get() == Item; });
  if (Owned != State.Owned.end()) {
    Freed = std::move(*Owned);
    State.Owned.erase(Owned);
  } else if (MarkFinished) {
    Item->SetQueueState(TQueueState::Finished);
  }
  --State.InFlight;
  State.Changed.notify_all();
}

void RequeueForRetry(TState& State, TFaxInfo* Item) {
  {
    std::lock_guard Guard(State.Lock);
    RemoveFrom(State.Active, Item);
    State.Queue.push_back(Item);
    --State.InFlight;
    State.Changed.notify_all();
  }
  State.NewItemEvent.Set();
}

// The queue stopped before the end of the item's send was stored: the item leaves the queue
// unfinished (no hook, no e-mail, not Finished for its owner, so its file stays where it is)
// and its row stays as it was for the next start.
void LetGo(TState& State, TFaxInfo* Item, const std::string& DocumentID) noexcept {
  ReleaseItem(State, Item, false);
  try {
    LogFmt(
        "Doc %s : uplink queue stopped before the end of the send was stored; left for the "
        "next start",
        DocumentID);
  } catch (...) {
    // The item is let go already; only the line is lost.
  }
}

void FinalizeUplink(TState& State, TFaxInfo* Item, bool Retryable) {
  const std::string DocumentID = Item->GetDocumentID();
  // Every end of a send, the retry included, clears the stored in-flight mark.
  Item->UplinkInFlight = false;
  try {
    if (Item->GetUplinkStatus()) {
      if (Item->Notes.empty()) Item->Notes = "Fax processed";
      Item->State = TFaxState::Done;
      if (!PersistEndState(State, *Item, "Failed to persist Done state for doc %s: %s"))
        return LetGo(State, Item, DocumentID);
      LogFmt("Uplink done for document ID: %s (row %d)", DocumentID, Item->RowID);
      DocLog(DocumentID, "Uplink succeeded; document done");
      CallOnFinished(State, *Item);
    } else {
      const int32_t Attempts = Item->GetRetryCount() + 1;
      Item->SetRetryCount(Attempts);
      if (Retryable && Attempts < State.RetryLimit) {
        Item->SetSchedule(Now() + std::chrono::seconds(State.RetryIntervalSec));
        if (!PersistEndState(State, *Item, "Failed to persist uplink retry state for doc %s: %s"))
          return LetGo(State, Item, DocumentID);
        LogFmt("Doc %s uplink not finished; retry attempt %d scheduled", DocumentID, Attempts + 1);
        DocLog(DocumentID, "Uplink failed; retry attempt %d scheduled: %s", Attempts + 1,
               Item->UplinkMessage);
        RequeueForRetry(State, Item);
        return;
      }
      if (Retryable) {
        Item->UplinkMessage =
            Format("[ABANDONED after %d attempts] %s", Attempts, Item->UplinkMessage);
        Item->State = TFaxState::Done;
        if (!PersistEndState(State, *Item, "Failed to persist ABANDONED marker for doc %s: %s"))
          return LetGo(State, Item, DocumentID);
        LogFmt("Doc %s : uplink abandoned after %d attempts", DocumentID, Attempts);
        DocLog(DocumentID, "Uplink abandoned after %d attempts: %s", Attempts, Item->UplinkMessage);
      } else {
        Item->UplinkMessage =
            "[NOT RETRIED - re-sending could duplicate an Rx already in Kroll; verify in Kroll "
            "before resending] " +
            Item->UplinkMessage;
        Item->State = TFaxState::Done;
        if (!PersistEndState(State, *Item, "Failed to persist NOT RETRIED marker for doc %s: %s"))
          return LetGo(State, Item, DocumentID);
        LogFmt(
            "Doc %s : uplink not retried (re-sending could duplicate an accepted Rx); needs manual "
            "verification",
            DocumentID);
        DocLog(DocumentID,
               "Uplink not retried - re-sending could duplicate an Rx already in Kroll: %s",
               Item->UplinkMessage);
      }
      NotifyUplinkFailure(DocumentID, Item->GetName(), WorkItemSourceName(Item->Source),
                          Item->UplinkMessage, Attempts, Item->Image);
      CallOnFinished(State, *Item);
    }
  } catch (const std::exception& Error) {
    LogFmt("FinalizeUplink failed for doc %s: %s; finishing item to release its slot", DocumentID,
           Error.what());
  }
  ReleaseItem(State, Item);
}

// A reply that arrives after the queue gave up waiting for it: the item may be gone, so
// only what the reply said is written down.
void RecordLateReply(const std::string& DocumentID, const pugi::xml_document* Reply,
                     const std::string& ErrorText) {
  TTodoInfo Todos;
  ExtractTodoInfo(Reply, Todos);
  LogFmt(
      "Doc %s : uplink reply arrived after the uplink queue was closed; not recorded on the "
      "document "
      "(error: %s; Kroll ToDo(s): %s)",
      DocumentID, ErrorText, Todos.TodoIds);
  DocLog(DocumentID,
         "Uplink reply arrived after shutdown and was not recorded (error: %s; Kroll ToDo(s): %s)",
         ErrorText, Todos.TodoIds);
}

// A script image Kroll holds for the document becomes its KrollImageID, so that a later
// attempt reuses it rather than attaching the fax again.
void KeepScriptImage(TFaxInfo& Item, int32_t ImageId) {
  if (ImageId <= 0 || ImageId == Item.KrollImageID) return;
  Item.KrollImageID = ImageId;
  DocLog(Item.GetDocumentID(), "Kroll stored the fax as script image %d", ImageId);
}

void InterpretReply(TFaxInfo& Item, const pugi::xml_document* Reply, bool& Retryable) {
  const std::string DocumentID = Item.GetDocumentID();
  Item.UplinkMessage = Reply != nullptr ? XmlText(*Reply) : std::string();
  const std::string ReplyText = Item.UplinkMessage;

  KeepScriptImage(Item, ReplyImageId(Reply));

  TTodoInfo Todos;
  if (ExtractTodoInfo(Reply, Todos)) {
    const std::string OldIds = Item.TodoIds;
    Item.TodoIds = Todos.TodoIds;
    Item.TodoJson = Todos.TodoJson;
    if (!OldIds.empty() && OldIds != Item.TodoIds) {
      try {
        int32_t Dropped = 0;
        WithStore([&](TDatabaseModel& Store) {
          Dropped = Store.DropSupersededReconciliations(DocumentID, Item.TodoIds);
        });
        if (Dropped > 0) {
          LogFmt(
              "Doc %s: dropped %d superseded reconciliation row(s); now tracking ToDo(s) %s (was "
              "%s)",
              DocumentID, Dropped, Item.TodoIds, OldIds);
          DocLog(DocumentID,
                 "Now tracking Kroll ToDo(s) %s only; the earlier ToDo(s) %s are no longer "
                 "reconciled (they remain "
                 "in Kroll)",
                 Item.TodoIds, OldIds);
        }
      } catch (const std::exception& Error) {
        LogFmt("Doc %s: failed to drop superseded reconciliation rows: %s", DocumentID,
               Error.what());
      }
    }
    if (!Item.TodoIds.empty()) {
      LogFmt("Doc %s: Kroll NewRx ToDo ids returned: %s", DocumentID, Item.TodoIds);
      DocLog(DocumentID, "Kroll returned NewRx ToDo ids: %s", Item.TodoIds);
    }
    if (Todos.Review) {
      LogFmt("Doc %s: Kroll NewRx ToDo metadata needs review: %s", DocumentID, Todos.ReviewMessage);
      DocLog(DocumentID, "Kroll ToDo metadata needs review: %s", Todos.ReviewMessage);
    }
  }

  std::string Summary;
  if (IsReplyAccepted(Reply, Summary)) {
    LogFmt("Doc %s: backend accepted response: %s", DocumentID, Summary);
    Item.SetUplinkStatus(true);
    return;
  }
  Item.SetUplinkStatus(false);
  if (HasCreatedTodos(Item.TodoIds)) {
    // Some drugs became to-dos: sending again would duplicate them.
    Retryable = false;
    Item.UplinkMessage = Format(
        "Kroll PARTIALLY accepted this document: ToDo(s) %s were created and must NOT be re-sent; "
        "the remaining "
        "drug(s) were rejected and need manual entry. %s",
        Item.TodoIds, Summary);
  } else {
    Item.UplinkMessage = "Kroll response was not accepted: " + Summary;
    if (!ReplyText.empty()) Item.UplinkMessage += "\r\n" + ReplyText;
  }
  LogFmt("Doc %s : error during sending to uplink / Kroll %s", DocumentID, Item.UplinkMessage);
}

// The TKrollResponseHandler of one send; runs on the transport's thread and never raises.
void HandleUplinkReply(const std::shared_ptr<TState>& State, TFaxInfo* Item,
                       const std::string& DocumentID, TXmlDocumentPtr Reply,
                       const std::string& ErrorText, bool Retryable, int32_t ImageId) noexcept {
  EndUplink();
  bool Late = false;
  {
    std::lock_guard Guard(State->Lock);
    Late = State->Closed;
    if (!Late) ++State->HandlersRunning;
  }
  if (Late) {
    RecordLateReply(DocumentID, Reply.get(), ErrorText);
    return;
  }
  try {
    try {
      // Also from a failed send: the next attempt must not attach a second image.
      KeepScriptImage(*Item, ImageId);
      if (!ErrorText.empty()) {
        LogFmt("Doc %s : error during sending to uplink / Kroll %s ", DocumentID, ErrorText);
        Item->SetUplinkStatus(false);
        Item->UplinkMessage = ErrorText;
      } else {
        InterpretReply(*Item, Reply.get(), Retryable);
      }
    } catch (const std::exception& Error) {
      Item->SetUplinkStatus(false);
      Item->UplinkMessage = std::string("Uplink response handling failed: ") + Error.what();
      if (ErrorText.empty()) Retryable = false;
      LogFmt("Doc %s : uplink response handling failed %s", DocumentID, Error.what());
    }
    FinalizeUplink(*State, Item, Retryable);
  } catch (...) {
    Log("Uplink reply handler: unexpected failure while finishing doc " + DocumentID);
  }
  std::lock_guard Guard(State->Lock);
  --State->HandlersRunning;
  State->Changed.notify_all();
}

TFaxInfo* TakeNextReady(TState& State) {
  std::lock_guard Guard(State.Lock);
  const TDateTime Current = Now();
  for (auto Position = State.Queue.begin(); Position != State.Queue.end(); ++Position) {
    const TDateTime Schedule = (*Position)->GetSchedule();
    if (Schedule != TDateTime{} && Current < Schedule) continue;
    TFaxInfo* Item = *Position;
    State.Queue.erase(Position);
    State.Active.push_back(Item);
    ++State.InFlight;
    return Item;
  }
  return nullptr;
}

bool IsOwned(TState& State, const TFaxInfo* Item) {
  std::lock_guard Guard(State.Lock);
  return std::any_of(State.Owned.begin(), State.Owned.end(),
                     [Item](const std::unique_ptr<TFaxInfo>& Held) { return Held.get() == Item; });
}

void ProcessOne(const std::shared_ptr<TState>& State, TFaxInfo* Item) {
  const std::string DocumentID = Item->GetDocumentID();
  // A direct send that was cut off (a crash) while it created to-dos: Kroll may hold some
  // of them, and their ids were never stored. Only a person's re-send (an owned item) may
  // send it again.
  if (Item->UplinkInFlight && !IsOwned(*State, Item)) {
    Item->SetUplinkStatus(false);
    Item->UplinkMessage = "interrupted while creating Kroll to-dos; verify in Kroll";
    LogFmt("Doc %s : uplink was interrupted while creating Kroll ToDo(s); not sending again",
           DocumentID);
    DocLog(DocumentID,
           "Uplink was interrupted while creating Kroll ToDo(s); not sending again automatically");
    FinalizeUplink(*State, Item, false);
    return;
  }
  TKrollResponseHandler Handler = [State, Item, DocumentID](TXmlDocumentPtr Reply,
                                                            const std::string& ErrorText,
                                                            bool Retryable, int32_t ImageId) {
    HandleUplinkReply(State, Item, DocumentID, std::move(Reply), ErrorText, Retryable, ImageId);
  };

  const bool Created = HasCreatedTodos(Item->TodoIds);
  if (Created && !Item->AllowDuplicateUplink) {
    Item->SetUplinkStatus(true);
    Item->UplinkMessage = Format(
        "Uplink skipped: Kroll ToDo(s) %s were already created from this document. Re-sending "
        "would duplicate the "
        "prescription(s); use Force re-send if a duplicate is really intended.",
        Item->TodoIds);
    LogFmt("Doc %s : uplink skipped, ToDo(s) %s already exist in Kroll", DocumentID, Item->TodoIds);
    DocLog(DocumentID,
           "Uplink skipped: Kroll ToDo(s) %s already created from this document; not re-sending "
           "(use Force re-send "
           "to duplicate deliberately)",
           Item->TodoIds);
    FinalizeUplink(*State, Item, true);
    return;
  }
  if (Created) {
    LogFmt("Doc %s : FORCED re-send although ToDo(s) %s already exist in Kroll", DocumentID,
           Item->TodoIds);
    DocLog(DocumentID,
           "FORCED re-send although Kroll ToDo(s) %s already exist for this document - this may "
           "create duplicate "
           "prescription(s)",
           Item->TodoIds);
  }

  BeginUplink();
  try {
    const std::string Backend = DescribeUplinkBackend();
    LogFmt("Doc %s : sending scanned PDF and report to backend %s", DocumentID, Backend);
    DocLog(DocumentID, "Uplink: sending to backend %s (%d bytes, report %d chars)", Backend,
           static_cast<int64_t>(Item->Image.size()), CharLength(Item->ScannerReport));
    LogFmt("Doc %s : uplink payload Rxpic %d bytes, report %d chars", DocumentID,
           static_cast<int64_t>(Item->Image.size()), CharLength(Item->ScannerReport));
    const TUplinkSettings Settings = GetUplinkSettings();
    SendNewRxAsync(Settings.StoreTelephone, Settings.RxType, Item->ScannerReport, Item->Image,
                   Item->KrollImageID, DocumentID, Item->RowID, std::move(Handler));
  } catch (const std::exception& Error) {
    EndUplink();
    LogFmt("Doc %s : failed to launch uplink for %s", DocumentID, Error.what());
    Item->SetUplinkStatus(false);
    Item->UplinkMessage = Error.what();
    FinalizeUplink(*State, Item, true);
  }
}

bool EnqueueLocked(TState& State, TFaxInfo* Item) {
  const std::string DocumentID = Item->GetDocumentID();
  if (static_cast<int32_t>(State.Queue.size()) >= State.MaxQueueSize) {
    LogFmt("Uplink queue is full (%d items, max %d), rejecting item",
           static_cast<int64_t>(State.Queue.size()), State.MaxQueueSize);
    return false;
  }
  if (!DocumentID.empty()) {
    if (HoldsId(State.Active, DocumentID)) {
      LogFmt("Uplink Enqueue: doc %s already uplinking \xE2\x80\x94 rejecting duplicate",
             DocumentID);
      return false;
    }
    if (HoldsId(State.Queue, DocumentID)) {
      LogFmt("Uplink Enqueue: doc %s already queued \xE2\x80\x94 rejecting duplicate", DocumentID);
      return false;
    }
  }
  State.Queue.push_back(Item);
  LogFmt("Doc %s : enqueued to uplink, queue size %d", DocumentID,
         static_cast<int64_t>(State.Queue.size()));
  return true;
}

}  // namespace

class TUplinkQueue::TDispatcher : public TThread {
 public:
  explicit TDispatcher(TUplinkQueue& Owner) : FOwner(Owner) {}
  ~TDispatcher() override { Join(); }

 protected:
  void Execute() override { FOwner.WorkerLoop(); }

 private:
  TUplinkQueue& FOwner;
};

TUplinkQueue::TUplinkQueue(int32_t AMaxQueueSize, int32_t AWorkerCount, int32_t ARetryLimit,
                           int32_t ARetryIntervalSec, TEvent* AShutdownEvent, int32_t AStopWaitMs)
    : FState(std::make_shared<TState>()), FShutdownEvent(AShutdownEvent), FStopWaitMs(AStopWaitMs) {
  FState->MaxQueueSize = AMaxQueueSize;
  FState->Capacity = AWorkerCount < 1 ? 1 : AWorkerCount;
  FState->RetryLimit = ARetryLimit;
  FState->RetryIntervalSec = ARetryIntervalSec;
  FState->ShutdownEvent = AShutdownEvent;
  FWorker = std::make_unique<TDispatcher>(*this);
  FWorker->Start();
}

TUplinkQueue::~TUplinkQueue() {
  FTerminating = true;
  // Ends any storing of an end state, on the dispatcher or a reply thread, before the
  // waits below: an item let go so is no longer in flight.
  FState->StopEvent.Set();
  FState->NewItemEvent.Set();
  FWorker->Join();
  FWorker.reset();

  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FStopWaitMs);
  std::unique_lock Guard(FState->Lock);
  if (!FState->Changed.wait_until(Guard, Deadline, [this] { return FState->InFlight == 0; })) {
    std::string Pending;
    for (TFaxInfo* Item : FState->Active)
      Pending += (Pending.empty() ? "" : ", ") + Item->GetDocumentID();
    LogFmt(
        "Uplink queue: %d send(s) still in flight after %d ms; their replies will only be logged: "
        "%s",
        FState->InFlight, FStopWaitMs, Pending);
  }
  // From here a reply handler that has not started touches neither its item nor the
  // lists; one that already started is finishing local work and is waited for.
  FState->Closed = true;
  FState->Changed.wait(Guard, [this] { return FState->HandlersRunning == 0; });
  FState->Queue.clear();
  FState->Active.clear();
  std::vector<std::unique_ptr<TFaxInfo>> Owned = std::move(FState->Owned);
  FState->Owned.clear();
  Guard.unlock();

  // A direct send's thread still frees its Kroll client after its reply was handled.
  const auto Left = std::chrono::duration_cast<std::chrono::milliseconds>(
      Deadline - std::chrono::steady_clock::now());
  if (!WaitForDirectSends(std::max(Left, std::chrono::milliseconds(0)))) {
    LogFmt("Uplink queue: %d direct Kroll send thread(s) still running after %d ms; left to finish "
           "on their own",
           DirectSendsRunning(), FStopWaitMs);
  }
}

void TUplinkQueue::WorkerLoop() {
  Log("Uplink dispatcher started");
  while (!FTerminating) {
    const int Signalled =
        FShutdownEvent != nullptr
            ? TEvent::WaitForAny({FShutdownEvent, &FState->NewItemEvent}, 1000)
            : (FState->NewItemEvent.WaitFor(1000) == TWaitResult::Signaled ? 0 : -1);
    if (FShutdownEvent != nullptr && Signalled == 0) break;
    try {
      while (!FTerminating && !(FShutdownEvent != nullptr && FShutdownEvent->IsSet())) {
        {
          std::lock_guard Guard(FState->Lock);
          if (FState->InFlight >= FState->Capacity) break;
        }
        TFaxInfo* Item = TakeNextReady(*FState);
        if (Item == nullptr) break;
        ProcessOne(FState, Item);
      }
    } catch (const std::exception& Error) {
      LogFmt("Uplink dispatcher error: %s: %s", ExceptionClassName(Error), Error.what());
      ReportHandled(Error, "UplinkQueue.WorkerLoop");
    }
  }
  Log("Uplink dispatcher stopped");
}

bool TUplinkQueue::Enqueue(TFaxInfo* Item) {
  if (Item == nullptr) return false;
  {
    std::lock_guard Guard(FState->Lock);
    if (!EnqueueLocked(*FState, Item)) return false;
  }
  FState->NewItemEvent.Set();
  return true;
}

bool TUplinkQueue::Enqueue(std::unique_ptr<TFaxInfo>& Item) {
  if (!Item) return false;
  {
    std::lock_guard Guard(FState->Lock);
    if (!EnqueueLocked(*FState, Item.get())) return false;
    FState->Owned.push_back(std::move(Item));
  }
  FState->NewItemEvent.Set();
  return true;
}

bool TUplinkQueue::IsDocInQueue(const std::string& DocumentID) const {
  if (DocumentID.empty()) return false;
  std::lock_guard Guard(FState->Lock);
  return HoldsId(FState->Queue, DocumentID) || HoldsId(FState->Active, DocumentID);
}

int32_t TUplinkQueue::GetTotalCount() const {
  std::lock_guard Guard(FState->Lock);
  return static_cast<int32_t>(FState->Queue.size() + FState->Active.size());
}

int32_t TUplinkQueue::GetQueueSize() const {
  std::lock_guard Guard(FState->Lock);
  const TDateTime Current = Now();
  return static_cast<int32_t>(
      std::count_if(FState->Queue.begin(), FState->Queue.end(),
                    [&](TFaxInfo* Item) { return Current >= Item->GetSchedule(); }));
}

std::string TUplinkQueue::GetQueueJSON() const {
  using TJson = nlohmann::ordered_json;
  std::lock_guard Guard(FState->Lock);
  const TDateTime Current = Now();
  TJson List = TJson::array();
  auto AddRow = [&](TFaxInfo* Item, bool Active) {
    const TDateTime Schedule = Item->GetSchedule();
    const TDateTime Timestamp = Item->GetTimestamp();
    const int32_t RetryCount = Item->GetRetryCount();
    TJson Row = TJson::object();
    Row["name"] = Item->GetName();
    Row["document_id"] = Item->GetDocumentID();
    Row["source"] = WorkItemSourceName(Item->Source);
    Row["enqueued"] = Timestamp == TDateTime{} ? std::string() : FormatLocalDateTime(Timestamp);
    Row["retry_count"] = RetryCount;
    Row["scheduled"] =
        Schedule == TDateTime{} ? TJson(nullptr) : TJson(FormatLocalDateTime(Schedule));
    Row["state"] = Active               ? "uplinking"
                   : Schedule > Current ? "waiting"
                   : RetryCount <= 0    ? "ready"
                                        : "retry";
    Row["scanner_status"] = Item->GetScannerStatus() ? 1 : 0;
    Row["uplink_status"] = Item->GetUplinkStatus() ? 1 : 0;
    List.push_back(std::move(Row));
  };
  for (TFaxInfo* Item : FState->Active) AddRow(Item, true);
  for (TFaxInfo* Item : FState->Queue) AddRow(Item, false);
  // A name from a file system need not be UTF-8; such bytes must not fail the listing.
  return List.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

int32_t TUplinkQueue::MaxQueueSize() const {
  std::lock_guard Guard(FState->Lock);
  return FState->MaxQueueSize;
}

void TUplinkQueue::SetMaxQueueSize(int32_t Value) {
  std::lock_guard Guard(FState->Lock);
  FState->MaxQueueSize = Value;
}

void TUplinkQueue::SetOnFinished(TUplinkFinishedProc Proc) {
  std::lock_guard Guard(FState->Lock);
  FState->OnFinished = std::move(Proc);
}

bool HasCreatedTodos(std::string_view Text) {
  size_t Start = 0;
  for (;;) {
    const size_t Comma = Text.find(',', Start);
    int64_t Number = 0;
    if (TryReadInteger(Text.substr(Start, Comma == std::string_view::npos ? Comma : Comma - Start), Number) &&
        Number > 0) {
      return true;
    }
    if (Comma == std::string_view::npos) return false;
    Start = Comma + 1;
  }
}

void SetUplinkQueue(std::shared_ptr<TUplinkQueue> Queue) { GUplinkQueue.Set(std::move(Queue)); }

void ClearUplinkQueue() { GUplinkQueue.Clear(); }

std::shared_ptr<TUplinkQueue> GetUplinkQueue() { return GUplinkQueue.Get(); }

}  // namespace orv

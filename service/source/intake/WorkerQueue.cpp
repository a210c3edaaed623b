/*
 * Keeps intake work items in arrival order as owning pointers, all under one mutex. An item enters
 * in the Pickup state, is found again by raw pointer while the queue still owns it, and leaves
 * only through DequeueDoneItem once it is Finished, or through Clear. A side map records the file
 * bytes of each item added by EnqueueFileItem and keeps a running sum. That sum grows on enqueue
 * and shrinks on dequeue or Clear. GetQueueJSON renders a snapshot of every item, and a
 * process-wide published holder shares a single queue between threads.
 */
#include "intake/WorkerQueue.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "core/Logging.h"
#include "core/Published.h"

namespace orv {

namespace {

// Local date and time in the service's one form, the time left out at exact midnight;
// the zero time reads as the first day of the old day count.
std::string DateTimeText(TDateTime Time) {
  if (Time == TDateTime{}) return "1899-12-30";
  if (FormatDateTime("hh:nn:ss.zzz", Time) == "00:00:00.000")
    return FormatDateTime("yyyy-mm-dd", Time);
  return FormatLocalDateTime(Time);
}

// Set, Clear and Get at the end of this file go only through this holder.
TPublished<TWorkerQueue> GIntakeQueue;

}  // namespace

TWorkerQueue::TWorkerQueue(int32_t AMaxQueueSize) : FMaxQueueSize(AMaxQueueSize) {}

// Clear swaps the items out under the lock, so they are freed after the lock is released.
TWorkerQueue::~TWorkerQueue() { Clear(); }

int32_t TWorkerQueue::MaxQueueSize() const {
  std::lock_guard Guard(FCriticalSection);
  return FMaxQueueSize;
}

void TWorkerQueue::SetMaxQueueSize(int32_t Value) {
  std::lock_guard Guard(FCriticalSection);
  FMaxQueueSize = Value;
}

// Passing 0 records no byte charge, because Enqueue only charges sizes above 0.
bool TWorkerQueue::EnqueueItem(std::unique_ptr<TFaxInfo>& AFaxInfo) { return Enqueue(AFaxInfo, 0); }

bool TWorkerQueue::EnqueueFileItem(std::unique_ptr<TFaxInfo>& AFaxInfo, int64_t FileBytes) {
  return Enqueue(AFaxInfo, FileBytes);
}

int64_t TWorkerQueue::QueuedFileBytes() const {
  std::lock_guard Guard(FCriticalSection);
  return FQueuedFileBytes;
}

bool TWorkerQueue::Enqueue(std::unique_ptr<TFaxInfo>& AFaxInfo, int64_t FileBytes) {
  if (!AFaxInfo) return false;
  std::lock_guard Guard(FCriticalSection);
  const auto Count = static_cast<int32_t>(FQueue.size());
  // Every held item counts here, Processing and Finished ones included until they are dequeued.
  // With a maximum of 3 and three Finished items still held, a new item is refused; a maximum of 0
  // or less refuses every item.
  if (Count >= FMaxQueueSize) {
    LogFmt("Worker queue is full (%d items, max %d), rejecting new item \u2014 source should retry",
           Count, FMaxQueueSize);
    return false;
  }
  const std::string DocumentID = AFaxInfo->GetDocumentID();
  // Items with an empty id skip the duplicate test, so any number of them may be queued together.
  if (!DocumentID.empty()) {
    const bool Duplicate = std::any_of(FQueue.begin(), FQueue.end(), [&](const auto& Held) {
      return Held->GetDocumentID() == DocumentID;
    });
    if (Duplicate) {
      LogFmt("EnqueueItem: doc %s is already queued \u2014 rejecting duplicate", DocumentID);
      return false;
    }
  }
  // The state is changed only after both refusals are ruled out, so a refused item keeps its
  // state.
  AFaxInfo->SetQueueState(TQueueState::Pickup);
  if (FileBytes > 0) {
    // The charge is recorded before the move below, which empties AFaxInfo; the key stays valid
    // while the queue owns the item.
    FFileBytes[AFaxInfo.get()] = FileBytes;
    FQueuedFileBytes += FileBytes;
  }
  FQueue.push_back(std::move(AFaxInfo));
  return true;
}

TFaxInfo* TWorkerQueue::GetNewItem() {
  std::lock_guard Guard(FCriticalSection);
  // One clock reading is used for the whole walk, so every item is judged against the same moment.
  const TDateTime Now = std::chrono::system_clock::now();
  for (const auto& Item : FQueue) {
    if (Item->IsDueForPickup(Now)) return Item.get();
  }
  return nullptr;
}

TFaxInfo* TWorkerQueue::GetWaitingItem() {
  std::lock_guard Guard(FCriticalSection);
  for (const auto& Item : FQueue) {
    if (Item->GetQueueState() == TQueueState::Pickup) return Item.get();
  }
  return nullptr;
}

std::unique_ptr<TFaxInfo> TWorkerQueue::DequeueDoneItem() {
  std::lock_guard Guard(FCriticalSection);
  auto Found = std::find_if(FQueue.begin(), FQueue.end(), [](const auto& Item) {
    return Item->GetQueueState() == TQueueState::Finished;
  });
  if (Found == FQueue.end()) return nullptr;
  std::unique_ptr<TFaxInfo> Item = std::move(*Found);
  // Erasing shifts the later entries but keeps their order, and pointers handed out for other
  // items remain valid because only the owning pointers move.
  FQueue.erase(Found);
  // Only items added by EnqueueFileItem have an entry; it is erased so that a later item at the
  // same address is not charged twice.
  if (const auto Charged = FFileBytes.find(Item.get()); Charged != FFileBytes.end()) {
    FQueuedFileBytes -= Charged->second;
    FFileBytes.erase(Charged);
  }
  return Item;
}

int32_t TWorkerQueue::GetQueueSize() const {
  std::lock_guard Guard(FCriticalSection);
  return static_cast<int32_t>(FQueue.size());
}

int32_t TWorkerQueue::GetTotalCount() const { return GetQueueSize(); }

bool TWorkerQueue::IsEmpty() const { return GetQueueSize() == 0; }

bool TWorkerQueue::IsDocInQueue(const std::string& DocumentID) const {
  if (DocumentID.empty()) return false;
  std::lock_guard Guard(FCriticalSection);
  return std::any_of(FQueue.begin(), FQueue.end(),
                     [&](const auto& Item) { return Item->GetDocumentID() == DocumentID; });
}

bool TWorkerQueue::HoldsSourceFile(TWorkItemSource Source, const std::string& SourceFilename) const {
  if (SourceFilename.empty()) return false;
  std::lock_guard Guard(FCriticalSection);
  // Source and SourceFilename are set before an item is queued and never change after.
  return std::any_of(FQueue.begin(), FQueue.end(), [&](const auto& Item) {
    return Item->Source == Source && Item->SourceFilename == SourceFilename;
  });
}

void TWorkerQueue::Clear() {
  std::vector<std::unique_ptr<TFaxInfo>> Removed;
  {
    std::lock_guard Guard(FCriticalSection);
    // After the swap FQueue is empty; the items are destroyed when Removed goes out of scope.
    Removed.swap(FQueue);
    FFileBytes.clear();
    FQueuedFileBytes = 0;
  }
  // Items are freed outside the lock: nothing else can reach them any more.
}

std::string TWorkerQueue::GetQueueJSON() const {
  std::lock_guard Guard(FCriticalSection);
  const TDateTime Now = std::chrono::system_clock::now();
  nlohmann::ordered_json List = nlohmann::ordered_json::array();
  for (const auto& Item : FQueue) {
    const TDateTime Schedule = Item->GetSchedule();
    const int32_t RetryCount = Item->GetRetryCount();
    // The word reflects the schedule and the attempts, not QueueState: a picked item
    // reads "ready" or "retry".
    const char* State = Schedule > Now ? "waiting" : RetryCount < 1 ? "ready" : "retry";
    nlohmann::ordered_json Row = nlohmann::ordered_json::object();
    Row["name"] = Item->GetName();
    Row["document_id"] = Item->GetDocumentID();
    Row["source"] = WorkItemSourceName(Item->Source);
    Row["enqueued"] = DateTimeText(Item->GetTimestamp());
    Row["retry_count"] = RetryCount;
    // When the schedule is the zero time or earlier, this field is an empty string.
    Row["scheduled"] = Schedule > TDateTime{} ? DateTimeText(Schedule) : std::string();
    Row["state"] = State;
    Row["scanner_status"] = Item->GetScannerStatus() ? 1 : 0;
    Row["uplink_status"] = Item->GetUplinkStatus() ? 1 : 0;
    List.push_back(std::move(Row));
  }
  // A name from a file system need not be UTF-8; such bytes must not fail the listing.
  return List.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void SetIntakeQueue(std::shared_ptr<TWorkerQueue> Queue) { GIntakeQueue.Set(std::move(Queue)); }

void ClearIntakeQueue() { GIntakeQueue.Clear(); }

std::shared_ptr<TWorkerQueue> GetIntakeQueue() { return GIntakeQueue.Get(); }

}  // namespace orv

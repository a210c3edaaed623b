#pragma once
// The intake queue: every work item from the moment a source hands it in until the
// service worker releases it. The worker picks due items one at a time; a picked item
// stays in the queue, marked Processing, while recognition and delivery go on elsewhere,
// and the worker takes it out once it is marked Finished. The capacity bounds the
// documents in flight, and a second copy of a document already in flight is refused.
//
// Threads: every operation may be called from any thread and holds the queue's one lock
// for its whole walk. Items' shared fields are read through their own accessors (a leaf
// lock taken inside the queue's lock). The two refusal lines are logged under the queue's
// lock, so the service log's lock is always taken after it.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/DataModel.h"

namespace orv {

class TWorkerQueue {
 public:
  explicit TWorkerQueue(int32_t AMaxQueueSize);
  // Frees every item still in the queue.
  ~TWorkerQueue();
  TWorkerQueue(const TWorkerQueue&) = delete;
  TWorkerQueue& operator=(const TWorkerQueue&) = delete;

  int32_t MaxQueueSize() const;
  void SetMaxQueueSize(int32_t Value);

  // True: the queue took the item (AFaxInfo is left empty), set its QueueState to Pickup
  // and owns it. False: the queue is full, the item's non-empty DocumentID is already in
  // the queue (in any state), or there is no item; the caller still owns it.
  bool EnqueueItem(std::unique_ptr<TFaxInfo>& AFaxInfo);
  // The same for an item made from a dropped file of FileBytes bytes: the queue counts
  // those bytes (QueuedFileBytes) until the item leaves it, so the entry-folder monitor can
  // bound what its files hold in memory.
  bool EnqueueFileItem(std::unique_ptr<TFaxInfo>& AFaxInfo, int64_t FileBytes);
  // The bytes of the items queued by EnqueueFileItem that are still in the queue.
  int64_t QueuedFileBytes() const;

  // The first item in order that waits (Pickup) and is due; nullptr if none. The item
  // stays in the queue and owned by it; the caller marks it Processing. The pointer
  // stays valid until the item is released by DequeueDoneItem (or the queue is cleared).
  TFaxInfo* GetNewItem();

  // The first item in order that waits (Pickup), due or not (one put back for a later
  // attempt included); nullptr if none. Ownership as for GetNewItem.
  TFaxInfo* GetWaitingItem();

  // Takes the first Finished item out of the queue and hands it to the caller; nullptr
  // if none.
  std::unique_ptr<TFaxInfo> DequeueDoneItem();

  // The number of items, whatever their state.
  int32_t GetQueueSize() const;
  int32_t GetTotalCount() const;
  bool IsEmpty() const;

  // Whether an item has exactly this (non-empty) document id.
  bool IsDocInQueue(const std::string& DocumentID) const;
  // Whether an item came from Source with exactly this (non-empty) SourceFilename.
  bool HoldsSourceFile(TWorkItemSource Source, const std::string& SourceFilename) const;

  // Removes and frees every item.
  void Clear();

  // Compact JSON array, one object per item in queue order: "name", "document_id",
  // "source", "enqueued", "retry_count", "scheduled", "state" ("waiting", "ready" or
  // "retry"), "scanner_status", "uplink_status".
  std::string GetQueueJSON() const;

 private:
  bool Enqueue(std::unique_ptr<TFaxInfo>& AFaxInfo, int64_t FileBytes);

  mutable std::mutex FCriticalSection;
  std::vector<std::unique_ptr<TFaxInfo>> FQueue;  // in the order the items were added
  int32_t FMaxQueueSize;
  std::unordered_map<const TFaxInfo*, int64_t> FFileBytes;  // items of EnqueueFileItem
  int64_t FQueuedFileBytes = 0;                             // their sum
};

// The process-wide intake queue that the service worker publishes once made and clears
// before freeing it. Holders of the returned reference keep the queue alive; nullptr
// while there is none. Any thread.
void SetIntakeQueue(std::shared_ptr<TWorkerQueue> Queue);
void ClearIntakeQueue();
std::shared_ptr<TWorkerQueue> GetIntakeQueue();

}  // namespace orv

#pragma once
// The uplink queue: the last stage of the document pipeline. It takes recognised,
// accepted documents from the worker's hand-off (not owned) and the viewer's re-send
// (owned), sends them one at a time through the active back-end (SendNewRxAsync),
// records each reply on the item and in the store, retries a retryable failure after
// the retry interval until the document has had the retry limit of attempts, sends the
// failure e-mail when it gives up or may not retry, and releases the item: an owned item
// is freed, any other is marked Finished for its owner to free.
//
// The end of a send (done, abandoned, not retried, or the retry state) is stored before
// anything else happens to the item: a store that does not take it is tried again, at most
// once a second, until it does; meanwhile the thread that ends the send waits and no other
// send starts. Should the queue stop first (its destructor, or the shutdown event), the
// item is let go: it leaves the queue without the OnFinished hook, the e-mail or a requeue;
// an owned item is freed, any other keeps its QueueState (it is not marked Finished, so its
// owner does not finish it or move its file) and stays with its owner; its stored row is
// left as it was, for the next start to resume.
//
// It never sends a document twice by accident: a document already waiting or being sent
// is refused, a document from which Kroll to-dos were already created is not sent again
// unless AllowDuplicateUplink (a forced re-send) says so, and a document whose stored
// UplinkInFlight mark says a direct send was cut off after its first to-do request went
// to Kroll ends at once, not retried and with the failure e-mail, unless it came as a
// person's re-send (an owned item). A send cut off before that request (in a lookup)
// leaves no mark, and the document is sent again. Every finishing write of a send clears
// that mark.
//
// Threads: Enqueue, IsDocInQueue, the counts and GetQueueJSON may be called from any
// thread. One dispatcher thread of the queue's own takes due items and starts their
// sends; the reply of a send is handled on whatever thread the transport answers on.
// One lock guards the lists and the in-flight count; it is never held across a send, a
// store call or a callback. Between taking an item and releasing it (or putting it back
// for a retry) only the send and its reply touch the item.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/DataModel.h"
#include "platform/Event.h"

namespace orv {

// Called with an item that has reached its end (done, abandoned or not retried).
using TUplinkFinishedProc = std::function<void(TFaxInfo& Item)>;

class TUplinkQueue {
 public:
  // Starts the dispatcher at once. AWorkerCount only sets how many sends may be under way
  // at once (at least 1); there is one dispatcher. AShutdownEvent (may be null) also ends
  // the dispatcher at its next wait. AStopWaitMs bounds how long the destructor waits for
  // sends still under way.
  TUplinkQueue(int32_t AMaxQueueSize, int32_t AWorkerCount, int32_t ARetryLimit,
               int32_t ARetryIntervalSec, TEvent* AShutdownEvent, int32_t AStopWaitMs = 20000);
  // Stops the dispatcher, lets go of an item whose end is still waiting for the store,
  // waits for the sends under way and for the direct transport's send threads (at most
  // AStopWaitMs in all; a reply that comes later is only logged), and frees the items the
  // queue owns.
  ~TUplinkQueue();
  TUplinkQueue(const TUplinkQueue&) = delete;
  TUplinkQueue& operator=(const TUplinkQueue&) = delete;

  // True when the item was taken. Refused (false, nothing changed): no item, the waiting
  // list holds MaxQueueSize items or more, or the item's non-empty document id is being
  // sent or waiting already. This form does not own the item: its owner keeps it alive
  // until its QueueState is Finished.
  bool Enqueue(TFaxInfo* Item);
  // The same for an item the queue is to own; on success Item is left empty, on refusal
  // the caller keeps it.
  bool Enqueue(std::unique_ptr<TFaxInfo>& Item);

  // An item with exactly this document id is waiting or being sent; false for "".
  bool IsDocInQueue(const std::string& DocumentID) const;
  // Waiting plus active items.
  int32_t GetTotalCount() const;
  // Waiting items that are due.
  int32_t GetQueueSize() const;
  // Compact JSON array: active items, then waiting ones, each {"name", "document_id",
  // "source", "enqueued", "retry_count", "scheduled" (null when not set), "state"
  // ("uplinking", "waiting", "ready" or "retry"), "scanner_status", "uplink_status"}.
  std::string GetQueueJSON() const;

  int32_t MaxQueueSize() const;
  void SetMaxQueueSize(int32_t Value);
  // Optional; the service sets none. Called on the reply's thread.
  void SetOnFinished(TUplinkFinishedProc Proc);

  // The lists and settings shared with the reply handlers of the sends (UplinkQueue.cpp).
  struct TState;

 private:
  class TDispatcher;
  void WorkerLoop();

  std::shared_ptr<TState> FState;
  std::atomic<bool> FTerminating{false};
  TEvent* FShutdownEvent;
  int32_t FStopWaitMs;
  std::unique_ptr<TDispatcher> FWorker;
};

// True when any comma-separated piece of Text, trimmed, is a whole number above 0: Kroll
// to-dos were created from the document.
bool HasCreatedTodos(std::string_view Text);

// The process-wide uplink queue that the service worker publishes once made and clears
// before freeing it. Holders of the returned reference keep the queue alive; nullptr
// while there is none. Any thread.
void SetUplinkQueue(std::shared_ptr<TUplinkQueue> Queue);
void ClearUplinkQueue();
std::shared_ptr<TUplinkQueue> GetUplinkQueue();

}  // namespace orv

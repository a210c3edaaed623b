#pragma once
// The bounded queue of chat-completions requests and its [inference_proxy] settings.
//
// Waiting requests are launched first in, first out by one dispatcher thread as
// asynchronous HTTP posts to the recognition endpoint, while fewer than the capacity are
// in flight. Each answer is handled on the HTTP completion thread: the request's finish
// callback runs there and the request is freed right after it.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/DateTime.h"
#include "platform/Event.h"

namespace orv {

// [inference_proxy] settings; read and replaced as whole snapshots (thread-safe).
struct TInferenceProxySettings {
  bool Enabled = false;
  int TimeoutMs = 300000;
  // Longest the inference queue may grow.
  int MaxQueueSize = 100;
  // Only the default of RunCapacity.
  int ParallelSlots = 1;
  // Requests in flight at once; at least 1.
  int RunCapacity = 1;
};
TInferenceProxySettings GetInferenceProxySettings();
void SetInferenceProxySettings(const TInferenceProxySettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateInferenceProxySettings(const std::function<void(TInferenceProxySettings&)>& Change);

enum class TInferenceRequestStatus { irsQueued, irsProcessing, irsDone, irsError, irsCancelled };

// "queued", "processing", "done", "error", "cancelled"; "unknown" for anything else.
std::string InferenceStatusName(TInferenceRequestStatus Status);

class TInferenceRequest;
// Receives the finished request; runs on the HTTP completion thread, or on the
// dispatcher thread when the post could not be launched.
using TInferenceFinishHandler = std::function<void(TInferenceRequest&)>;

// One queued model request. Touched by one thread at a time: the enqueuer, then the
// dispatcher, then the completion thread; the queue lock covers what its listing reads.
class TInferenceRequest {
 public:
  TInferenceRequest();
  ~TInferenceRequest();
  TInferenceRequest(const TInferenceRequest&) = delete;
  TInferenceRequest& operator=(const TInferenceRequest&) = delete;

  const std::string& ID() const { return FID; }
  const std::string& RequestBody() const { return FRequestBody; }
  const std::string& ResponseBody() const { return FResponseBody; }
  // The HTTP status; 502 when a failure brought none.
  int ResponseStatus() const { return FResponseStatus; }
  const std::string& ErrorMessage() const { return FErrorMessage; }
  TInferenceRequestStatus Status() const { return FStatus; }
  const std::string& Source() const { return FSource; }
  const std::string& DocumentID() const { return FDocumentID; }
  // Zero until set.
  TDateTime EnqueueTime() const { return FEnqueueTime; }
  TDateTime StartTime() const { return FStartTime; }
  TDateTime EndTime() const { return FEndTime; }
  int TimeoutMs() const { return FTimeoutMs; }

  // Under the request's own lock: when not completed, marks it cancelled and returns
  // true. The queue itself never looks at these two flags.
  bool TryCancel();
  // Marks it completed; returns whether it had been cancelled.
  bool MarkCompleted();

 private:
  friend class TInferenceQueue;

  std::string FID;
  std::string FRequestBody;
  std::string FResponseBody;
  int FResponseStatus = 0;
  std::string FErrorMessage;
  TInferenceRequestStatus FStatus = TInferenceRequestStatus::irsQueued;
  std::string FSource;
  std::string FDocumentID;
  TDateTime FEnqueueTime{};
  TDateTime FStartTime{};
  TDateTime FEndTime{};
  int FTimeoutMs = 300000;
  std::mutex FOwnerLock;
  bool FCancelled = false;
  bool FCompleted = false;
  TInferenceFinishHandler FOnFinish;
};

class TInferenceQueue {
 public:
  // Starts the dispatcher. AWorkerCount is the capacity (requests in flight), at least
  // 1. AShutdownEvent (may be null, not owned, must outlive the queue) ends the
  // dispatcher when set.
  TInferenceQueue(int AMaxQueueSize, int AWorkerCount, TEvent* AShutdownEvent);
  // Stops the dispatcher, waits until no request is in flight, then frees the waiting
  // requests without calling their finish callbacks. Not from a finish callback.
  ~TInferenceQueue();
  TInferenceQueue(const TInferenceQueue&) = delete;
  TInferenceQueue& operator=(const TInferenceQueue&) = delete;

  // Queues one request. Raises "Inference queue is full (%d items)" when the maximum
  // number of requests already wait; OnFinish is then never called. Thread-safe.
  void Enqueue(const std::string& RequestJson, const std::string& Source, int TimeoutMs,
               TInferenceFinishHandler OnFinish, const std::string& DocumentID);

  // Thread-safe counts, each read under the queue lock.
  int GetActiveCount();
  int GetQueuedCount();
  int GetTotalCount();
  // Compact JSON array: requests in flight in launch order, then waiting ones.
  std::string GetQueueJSON();

  // The most waiting requests; may be changed while the queue runs.
  int GetMaxQueueSize();
  void SetMaxQueueSize(int AMaxQueueSize);
  int Capacity() const { return FCapacity; }

  // Ends the dispatcher, then waits, checking every 50 ms, until no request is in flight.
  void StopWorkers();

 private:
  void DispatcherLoop();
  std::unique_ptr<TInferenceRequest> Dequeue();
  void Launch(std::unique_ptr<TInferenceRequest> Owned);
  void CallOnFinish(TInferenceRequest& Request);
  void RemoveActive(TInferenceRequest* Request);

  // Both lists, and the fields of their requests that the listing reads.
  std::mutex FCriticalSection;
  std::vector<std::unique_ptr<TInferenceRequest>> FQueue;
  // In flight, in launch order; owned by their HTTP completions.
  std::vector<TInferenceRequest*> FActiveItems;
  TEvent FNewItemEvent{false, false};
  int FMaxQueueSize;
  TEvent* FShutdownEvent;
  std::thread FWorker;
  std::atomic<bool> FTerminating{false};
  const int FCapacity;
};

// The service's one queue, published by the service worker at start-up and cleared at
// shutdown before the queue is freed; empty otherwise. Thread-safe.
std::shared_ptr<TInferenceQueue> GetInferenceQueue();
void SetInferenceQueue(std::shared_ptr<TInferenceQueue> Queue);

}  // namespace orv

/*
 * Queues chat-completion requests for the inference backend and lets one dispatcher thread move
 * them, oldest first, into asynchronous HTTP posts while the active count stays below FCapacity.
 * Enqueue appends a request under FCriticalSection and signals FNewItemEvent; the dispatcher wakes
 * on that event, on the optional shutdown event or after one second. Once launched, a request
 * belongs to its HTTP completion or to the launch failure path, which records the result, calls
 * the finish handler, wakes the dispatcher and removes the request from FActiveItems. Status
 * listings and StopWorkers read FActiveItems, so every change to a request's fields is made under
 * the same lock.
 */
#include "recognition/InferenceQueue.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/AsyncHttp.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ObjectStats.h"
#include "core/Published.h"
#include "core/SettingsRecord.h"
#include "recognition/TavikBackend.h"
#include "store/DocLogger.h"
#include "platform/Thread.h"

namespace orv {

namespace {

TSettingsRecord<TInferenceProxySettings> GSettings;

TPublished<TInferenceQueue> GPublished;

// The dispatcher wakes at least this often to re-check FTerminating and free capacity even without
// a signal.
constexpr uint32_t kDispatcherWaitMs = 1000;
constexpr auto kStopPoll = std::chrono::milliseconds(50);

TDateTime Now() { return std::chrono::system_clock::now(); }

// Rounds half away from zero: 1499 µs gives 1 ms, 1500 µs gives 2, and -1500 µs gives -2.
int64_t RoundedMsSince(TDateTime Start, TDateTime End) {
  const auto Micros = std::chrono::duration_cast<std::chrono::microseconds>(End - Start).count();
  return (Micros + (Micros >= 0 ? 500 : -500)) / 1000;
}

}  // namespace

TInferenceProxySettings GetInferenceProxySettings() {
  return GSettings.Get();
}

void SetInferenceProxySettings(const TInferenceProxySettings& Settings) {
  GSettings.Set(Settings);
}

void UpdateInferenceProxySettings(const std::function<void(TInferenceProxySettings&)>& Change) {
  GSettings.Update(Change);
}

std::string InferenceStatusName(TInferenceRequestStatus Status) {
  switch (Status) {
    case TInferenceRequestStatus::irsQueued:
      return "queued";
    case TInferenceRequestStatus::irsProcessing:
      return "processing";
    case TInferenceRequestStatus::irsDone:
      return "done";
    case TInferenceRequestStatus::irsError:
      return "error";
    case TInferenceRequestStatus::irsCancelled:
      return "cancelled";
  }
  return "unknown";
}

TInferenceRequest::TInferenceRequest() { ObjectCreated(TObjectKind::InferenceRequest); }

TInferenceRequest::~TInferenceRequest() { ObjectDestroyed(TObjectKind::InferenceRequest); }

// Both this and MarkCompleted run under FOwnerLock, so once MarkCompleted has run this returns
// false, and MarkCompleted reports any cancel that came before it.
bool TInferenceRequest::TryCancel() {
  std::lock_guard Guard(FOwnerLock);
  if (FCompleted) return false;
  FCancelled = true;
  FStatus = TInferenceRequestStatus::irsCancelled;
  return true;
}

bool TInferenceRequest::MarkCompleted() {
  std::lock_guard Guard(FOwnerLock);
  FCompleted = true;
  return FCancelled;
}

// A worker count below 1 becomes a capacity of 1; the thread starts in the body, after every
// member is built, so the dispatcher never sees a half-built queue.
TInferenceQueue::TInferenceQueue(int AMaxQueueSize, int AWorkerCount, TEvent* AShutdownEvent)
    : FMaxQueueSize(AMaxQueueSize),
      FShutdownEvent(AShutdownEvent),
      FCapacity(AWorkerCount < 1 ? 1 : AWorkerCount) {
  FWorker = std::thread([this] { RunThreadBody([this] { DispatcherLoop(); }); });
}

// Waits for in-flight requests first; requests still queued are then destroyed without their
// finish handlers being called.
TInferenceQueue::~TInferenceQueue() {
  StopWorkers();
  std::lock_guard Guard(FCriticalSection);
  FQueue.clear();
}

// Only waiting requests count toward the limit: with FMaxQueueSize 10 and 10 queued, Enqueue
// throws std::runtime_error even if none are active, and the finish handler is never called for a
// refused request.
void TInferenceQueue::Enqueue(const std::string& RequestJson, const std::string& Source,
                              int TimeoutMs, TInferenceFinishHandler OnFinish,
                              const std::string& DocumentID) {
  auto Request = std::make_unique<TInferenceRequest>();
  Request->FID = NewGuidString();
  Request->FRequestBody = RequestJson;
  Request->FSource = Source;
  Request->FDocumentID = DocumentID;
  Request->FEnqueueTime = Now();
  Request->FTimeoutMs = TimeoutMs;
  Request->FOnFinish = std::move(OnFinish);
  {
    std::lock_guard Guard(FCriticalSection);
    if (static_cast<int64_t>(FQueue.size()) >= FMaxQueueSize)
      throw std::runtime_error(Format("Inference queue is full (%d items)", FMaxQueueSize));
    FQueue.push_back(std::move(Request));
  }
  // Signalled after the lock is released, so the woken dispatcher does not block on it.
  FNewItemEvent.Set();
}

std::unique_ptr<TInferenceRequest> TInferenceQueue::Dequeue() {
  std::lock_guard Guard(FCriticalSection);
  if (FQueue.empty()) return nullptr;
  std::unique_ptr<TInferenceRequest> Oldest = std::move(FQueue.front());
  FQueue.erase(FQueue.begin());
  return Oldest;
}

int TInferenceQueue::GetActiveCount() {
  std::lock_guard Guard(FCriticalSection);
  return static_cast<int>(FActiveItems.size());
}

int TInferenceQueue::GetQueuedCount() {
  std::lock_guard Guard(FCriticalSection);
  return static_cast<int>(FQueue.size());
}

int TInferenceQueue::GetTotalCount() {
  std::lock_guard Guard(FCriticalSection);
  return static_cast<int>(FActiveItems.size() + FQueue.size());
}

int TInferenceQueue::GetMaxQueueSize() {
  std::lock_guard Guard(FCriticalSection);
  return FMaxQueueSize;
}

// Lowering the limit drops nothing already queued; it only refuses later Enqueue calls.
void TInferenceQueue::SetMaxQueueSize(int AMaxQueueSize) {
  std::lock_guard Guard(FCriticalSection);
  FMaxQueueSize = AMaxQueueSize;
}

// Active requests come first, then queued ones; the dump replaces invalid UTF-8 in ids or sources
// instead of throwing.
std::string TInferenceQueue::GetQueueJSON() {
  using TJson = nlohmann::ordered_json;
  TJson Items = TJson::array();
  std::lock_guard Guard(FCriticalSection);
  const TDateTime At = Now();
  for (const TInferenceRequest* Request : FActiveItems) {
    TJson Item;
    Item["id"] = Request->FID;
    Item["source"] = Request->FSource;
    Item["status"] = InferenceStatusName(Request->FStatus);
    Item["enqueued"] = FormatLocalDateTime(Request->FEnqueueTime);
    // A default start time means the request has not started, so it gets no started or elapsed
    // fields.
    if (Request->FStartTime != TDateTime{}) {
      Item["started"] = FormatLocalDateTime(Request->FStartTime);
      Item["elapsed_ms"] = RoundedMsSince(Request->FStartTime, At);
    }
    Items.push_back(std::move(Item));
  }
  for (const auto& Request : FQueue) {
    TJson Item;
    Item["id"] = Request->FID;
    Item["source"] = Request->FSource;
    Item["status"] = InferenceStatusName(Request->FStatus);
    Item["enqueued"] = FormatLocalDateTime(Request->FEnqueueTime);
    Items.push_back(std::move(Item));
  }
  return Items.dump(-1, ' ', false, TJson::error_handler_t::replace);
}

// Completions capture this, so after the dispatcher is joined the loop polls until every in-flight
// request has removed itself.
void TInferenceQueue::StopWorkers() {
  FTerminating.store(true);
  FNewItemEvent.Set();
  if (FWorker.joinable()) FWorker.join();
  while (GetActiveCount() > 0) std::this_thread::sleep_for(kStopPoll);
}

void TInferenceQueue::DispatcherLoop() {
  Log("Inference dispatcher started");
  std::vector<TEvent*> Handles;
  if (FShutdownEvent) Handles.push_back(FShutdownEvent);
  Handles.push_back(&FNewItemEvent);
  while (!FTerminating.load()) {
    // The returned index is 0 for the shutdown event when there is one; a timeout falls through to
    // the launch loop like a signal.
    const int Signalled = TEvent::WaitForAny(Handles, kDispatcherWaitMs);
    if (FShutdownEvent && Signalled == 0) break;
    try {
      while (!FTerminating.load()) {
        if (GetActiveCount() >= FCapacity) break;
        std::unique_ptr<TInferenceRequest> Next = Dequeue();
        if (!Next) break;
        Launch(std::move(Next));
      }
    } catch (const std::exception& Error) {
      LogFmt("Inference dispatcher error: %s", Error.what());
    }
  }
  Log("Inference dispatcher stopped");
}

// Handler exceptions are logged and kept from escaping into the HTTP completion or the launch
// failure path.
void TInferenceQueue::CallOnFinish(TInferenceRequest& Request) {
  if (!Request.FOnFinish) return;
  try {
    Request.FOnFinish(Request);
  } catch (const std::exception& Error) {
    LogFmt("Inference request %s OnFinish callback raised: %s", Request.FID, Error.what());
  } catch (...) {
    LogFmt("Inference request %s OnFinish callback raised: %s", Request.FID, "unknown exception");
  }
}

void TInferenceQueue::RemoveActive(TInferenceRequest* Request) {
  std::lock_guard Guard(FCriticalSection);
  std::erase(FActiveItems, Request);
}

void TInferenceQueue::Launch(std::unique_ptr<TInferenceRequest> Owned) {
  // From here the request belongs to its HTTP completion (or to the failure path below).
  TInferenceRequest* Request = Owned.release();
  {
    std::lock_guard Guard(FCriticalSection);
    Request->FStatus = TInferenceRequestStatus::irsProcessing;
    Request->FStartTime = Now();
    FActiveItems.push_back(Request);
  }
  LogFmt("Processing inference request %s from %s", Request->FID, Request->FSource);
  try {
    std::string Url = GetBackendUrl();
    if (!Url.empty() && Url.back() != '/') Url += '/';
    Url += "v1/chat/completions";
    PostJsonAsync(Url, Request->FRequestBody, GetBackendKey(), Request->FTimeoutMs,
                  [this, Request](const TAsyncHttpResult& Result) {
                    // Takes ownership back; the request is deleted when this callback returns, so
                    // the finish handler must not keep it past its call.
                    std::unique_ptr<TInferenceRequest> Finished(Request);
                    {
                      std::lock_guard Guard(FCriticalSection);
                      Request->FEndTime = Now();
                      if (Result.Success) {
                        Request->FResponseBody = Result.Body;
                        Request->FResponseStatus = Result.StatusCode;
                        Request->FStatus = TInferenceRequestStatus::irsDone;
                      } else {
                        Request->FErrorMessage = Result.Error;
                        // A failure with no HTTP status, such as a connection error, is reported
                        // as 502.
                        Request->FResponseStatus = Result.StatusCode != 0 ? Result.StatusCode : 502;
                        Request->FStatus = TInferenceRequestStatus::irsError;
                      }
                    }
                    if (Result.Success) {
                      LogFmt("Inference request %s completed with status %d", Request->FID,
                             Result.StatusCode);
                      DocLog(Request->FDocumentID, "OCR inference completed (HTTP %d)",
                             Result.StatusCode);
                    } else {
                      LogFmt("Inference request %s failed: %s", Request->FID, Result.Error);
                      DocLog(Request->FDocumentID, "OCR inference failed: %s", Result.Error);
                    }
                    CallOnFinish(*Request);
                    // Wakes the dispatcher so that the freed slot can be filled without waiting
                    // out the one-second timeout.
                    FNewItemEvent.Set();
                    // Removed last, so StopWorkers keeps waiting until the handler call and
                    // logging are done.
                    RemoveActive(Request);
                  });
  } catch (const std::exception& Error) {
    // Reached when the backend URL or key lookup or the post itself throws; this path then owns
    // the request and reports it as a 502 error.
    std::unique_ptr<TInferenceRequest> Failed(Request);
    {
      std::lock_guard Guard(FCriticalSection);
      Request->FEndTime = Now();
      Request->FErrorMessage = Error.what();
      Request->FResponseStatus = 502;
      Request->FStatus = TInferenceRequestStatus::irsError;
    }
    LogFmt("Inference request %s failed to launch: %s", Request->FID, Error.what());
    DocLog(Request->FDocumentID, "OCR inference failed to launch: %s", Error.what());
    CallOnFinish(*Request);
    RemoveActive(Request);
  }
}

std::shared_ptr<TInferenceQueue> GetInferenceQueue() { return GPublished.Get(); }

void SetInferenceQueue(std::shared_ptr<TInferenceQueue> Queue) { GPublished.Set(std::move(Queue)); }

}  // namespace orv

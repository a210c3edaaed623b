/*
 * Tests for the queue that holds inference requests and sends them to the model backend over
 * asynchronous HTTP, a bounded number at a time. A fake model server takes the backend's place.
 * Its replies are set per test (delayed completions, silence, error statuses, dropped or truncated
 * connections), and it records arrival times and how many requests were open at once. TFinishLog
 * collects what each finish callback saw, with its thread and time, so tests can check ordering,
 * which thread called back, and each request's outcome. TearDown shuts the HTTP client down before
 * stopping the fake and clears the backend URL and key.
 */
#include "recognition/InferenceQueue.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "TestSupport.h"
#include "core/AsyncHttp.h"
#include "core/ObjectStats.h"
#include "fakes/FakeModelServer.h"
#include "recognition/TavikBackend.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using test::TFakeModelServer;
using test::TFakeReply;

// What a finish callback saw of its request.
struct TFinished {
  std::string Body;
  TInferenceRequestStatus Status;
  int ResponseStatus;
  std::string ResponseBody;
  std::string Error;
  // The thread that ran the callback; tests compare it with the test thread and with other
  // callbacks.
  std::thread::id Thread;
  // When the callback ran. It is compared with server arrival times to show that one request
  // finished before the next was sent.
  std::chrono::steady_clock::time_point At;
};

// Thread-safe record of finish callbacks: callbacks run on queue or HTTP threads while the test
// thread waits and reads.
class TFinishLog {
 public:
  TInferenceFinishHandler Handler() {
    // The handler captures this, so the log must outlive every request it was handed. Tests
    // therefore declare the log before the queue.
    return [this](TInferenceRequest& Request) {
      std::lock_guard Guard(FLock);
      FItems.push_back({Request.RequestBody(), Request.Status(), Request.ResponseStatus(),
                        Request.ResponseBody(), Request.ErrorMessage(),
                        std::this_thread::get_id(), std::chrono::steady_clock::now()});
      // Notified under the lock after the push, so a waiter's predicate sees the new count.
      FChanged.notify_all();
    };
  }
  // Returns false if fewer than Count callbacks arrive within Timeout. The predicate guards
  // against spurious wakeups.
  bool WaitFor(size_t Count, std::chrono::milliseconds Timeout = 15s) {
    std::unique_lock Guard(FLock);
    return FChanged.wait_for(Guard, Timeout, [&] { return FItems.size() >= Count; });
  }
  std::vector<TFinished> Items() {
    std::lock_guard Guard(FLock);
    // A copy, so callers can read it without holding the lock.
    return FItems;
  }

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TFinished> FItems;
};

class InferenceQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Server.Start();
    SetBackendUrl(Server.Url());
    // An empty key means requests carry no credentials.
    SetBackendKey("");
  }
  void TearDown() override {
    // Client connections close before the fake stops, so it need not wait them out.
    ShutdownAsyncHttp();
    Server.Stop();
    SetBackendUrl("");
    SetBackendKey("");
  }
  TFakeModelServer Server;
};

}  // namespace

using InferenceQueue = InferenceQueueTest;

// Each reply takes 100 ms. The queue lives in its own block, and its destruction waits for
// requests in flight, so all callbacks have run before the results are read.
TEST_F(InferenceQueue, CapacityOneLaunchesInArrivalOrderOneAtATime) {
  Server.SetDefault(TFakeReply::Completion("{}", 100));
  TFinishLog Finished;
  {
    TInferenceQueue Queue(10, 1, nullptr);
    for (const char* Body : {"first", "second", "third"})
      Queue.Enqueue(Body, "internal", 5000, Finished.Handler(), "");
    ASSERT_TRUE(Finished.WaitFor(3));
  }
  const auto Items = Finished.Items();
  const auto Seen = Server.Requests();
  ASSERT_EQ(Seen.size(), 3u);
  EXPECT_EQ(Server.MaxConcurrent(), 1);
  std::vector<std::string> Order;
  for (const auto& Item : Items) Order.push_back(Item.Body);
  EXPECT_EQ(Order, (std::vector<std::string>{"first", "second", "third"}));
  for (size_t Index = 0; Index < 3; ++Index) EXPECT_EQ(Seen[Index].Body, Order[Index]);
  // Each later request reached the server only after the one before it had finished.
  EXPECT_GE(Seen[1].Arrived, Items[0].At);
  EXPECT_GE(Seen[2].Arrived, Items[1].At);
}

// With capacity 2, four 200 ms requests overlap two at a time and never more. A capacity of 0 is
// raised to 1.
TEST_F(InferenceQueue, CapacityBoundsTheRequestsInFlight) {
  Server.SetDefault(TFakeReply::Completion("{}", 200));
  TFinishLog Finished;
  TInferenceQueue Queue(10, 2, nullptr);
  EXPECT_EQ(Queue.Capacity(), 2);
  for (int Index = 0; Index < 4; ++Index) Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "");
  ASSERT_TRUE(Finished.WaitFor(4));
  EXPECT_EQ(Server.MaxConcurrent(), 2);
  EXPECT_EQ(TInferenceQueue(1, 0, nullptr).Capacity(), 1);
}

// The silent server holds the first request in flight, so "a" and "b" fill both waiting slots and
// "c" is refused by an exception; its callback never runs. The total is waiting plus active, 2 + 1
// = 3.
TEST_F(InferenceQueue, FullQueueRefusesAndNeverCallsBack) {
  Server.SetDefault(TFakeReply::Silent());
  TFinishLog Finished;
  TInferenceQueue Queue(2, 1, nullptr);
  Queue.Enqueue("held", "internal", 60000, Finished.Handler(), "");
  ASSERT_TRUE(test::WaitUntil([&] { return Server.Current() == 1; }));
  Queue.Enqueue("a", "internal", 60000, Finished.Handler(), "");
  Queue.Enqueue("b", "internal", 60000, Finished.Handler(), "");
  bool Called = false;
  try {
    Queue.Enqueue("c", "internal", 60000, [&](TInferenceRequest&) { Called = true; }, "");
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& Error) {
    EXPECT_STREQ(Error.what(), "Inference queue is full (2 items)");
  }
  EXPECT_EQ(Queue.GetQueuedCount(), 2);
  EXPECT_EQ(Queue.GetActiveCount(), 1);
  EXPECT_EQ(Queue.GetTotalCount(), 3);
  // A larger maximum takes effect at once.
  Queue.SetMaxQueueSize(3);
  EXPECT_NO_THROW(Queue.Enqueue("d", "internal", 60000, Finished.Handler(), ""));
  // Stopping the server ends the held request, which yields at least one callback.
  Server.Stop();
  ASSERT_TRUE(Finished.WaitFor(1));
  EXPECT_FALSE(Called);
}

// With a maximum of zero even an idle queue refuses, and nothing is counted.
TEST_F(InferenceQueue, MaximumOfZeroRefusesEveryRequest) {
  TInferenceQueue Queue(0, 1, nullptr);
  EXPECT_THROW(Queue.Enqueue("{}", "internal", 5000, nullptr, ""), std::runtime_error);
  EXPECT_EQ(Queue.GetTotalCount(), 0);
}

// An answer ends as done. A non-2xx status is an error that keeps its status. Transport failures
// are errors reported as 502 with some message. Callbacks never run on the test thread.
TEST_F(InferenceQueue, FinishedRequestsCarryTheirOutcome) {
  struct TCase {
    const char* Name;
    TFakeReply Reply;
    TInferenceRequestStatus Status;
    int ResponseStatus;
    std::string Error;
  };
  const TCase Cases[] = {
      {"answer", TFakeReply::Raw(200, "{\"ok\":1}"), TInferenceRequestStatus::irsDone, 200, ""},
      {"error status", TFakeReply::Raw(404, "nope"), TInferenceRequestStatus::irsError, 404,
       "HTTP status 404"},
      {"dropped connection", TFakeReply::Dropped(), TInferenceRequestStatus::irsError, 502, "*"},
      {"truncated body", TFakeReply::Truncated("{}"), TInferenceRequestStatus::irsError, 502, "*"},
  };
  TInferenceQueue Queue(10, 1, nullptr);
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The default too: a client may retry once on a kept-alive connection that drops.
    Server.SetDefault(Case.Reply);
    TFinishLog Finished;
    Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "");
    ASSERT_TRUE(Finished.WaitFor(1));
    const TFinished Item = Finished.Items()[0];
    EXPECT_EQ(Item.Status, Case.Status);
    EXPECT_EQ(Item.ResponseStatus, Case.ResponseStatus);
    if (Case.Error == "*") {
      EXPECT_NE(Item.Error, "");
    } else {
      EXPECT_EQ(Item.Error, Case.Error);
    }
    if (Case.Status == TInferenceRequestStatus::irsDone) {
      EXPECT_EQ(Item.ResponseBody, "{\"ok\":1}");
    }
    EXPECT_NE(Item.Thread, std::this_thread::get_id());
  }
}

// A free port with nothing listening makes the connect fail. The match on "onnect" accepts either
// case of the first letter.
TEST_F(InferenceQueue, UnreachableServerFailsOnTheCompletionThread) {
  SetBackendUrl("http://127.0.0.1:" + std::to_string(test::FreeTcpPort()));
  TFinishLog Finished;
  TInferenceQueue Queue(10, 1, nullptr);
  Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "");
  ASSERT_TRUE(Finished.WaitFor(1));
  const TFinished Item = Finished.Items()[0];
  EXPECT_EQ(Item.Status, TInferenceRequestStatus::irsError);
  EXPECT_EQ(Item.ResponseStatus, 502);
  EXPECT_NE(Item.Error.find("onnect"), std::string::npos) << Item.Error;
}

// A key with a line break cannot go into an Authorization header, so launching throws. The queue
// then calls back with error 502 itself, and nothing reaches the server. The total falling back to
// 0 shows that failed launches leave the queue.
TEST_F(InferenceQueue, LaunchThatRaisesCallsBackOnTheDispatcherThread) {
  SetBackendKey("bad\r\nkey");
  TFinishLog Finished;
  TInferenceQueue Queue(10, 1, nullptr);
  Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "");
  Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "");
  ASSERT_TRUE(Finished.WaitFor(2));
  const auto Items = Finished.Items();
  for (const auto& Item : Items) {
    EXPECT_EQ(Item.Status, TInferenceRequestStatus::irsError);
    EXPECT_EQ(Item.ResponseStatus, 502);
    EXPECT_EQ(Item.Error, "Invalid HTTP header: Authorization");
  }
  // Both ran on the one dispatcher thread.
  EXPECT_EQ(Items[0].Thread, Items[1].Thread);
  EXPECT_NE(Items[0].Thread, std::this_thread::get_id());
  EXPECT_EQ(Server.RequestCount(), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return Queue.GetTotalCount() == 0; }));
}

// A 300 ms time-out on a server that never answers ends the request as an error well inside the 5
// s wait.
TEST_F(InferenceQueue, TimeOutEndsASilentRequest) {
  Server.SetDefault(TFakeReply::Silent());
  TFinishLog Finished;
  TInferenceQueue Queue(10, 1, nullptr);
  Queue.Enqueue("{}", "internal", 300, Finished.Handler(), "");
  ASSERT_TRUE(Finished.WaitFor(1, 5s));
  const TFinished Item = Finished.Items()[0];
  EXPECT_EQ(Item.Status, TInferenceRequestStatus::irsError);
  EXPECT_EQ(Item.ResponseStatus, 502);
  EXPECT_NE(Item.Error.find("timed out"), std::string::npos) << Item.Error;
}

// The first request is in flight before the second is added, so the listing holds it first.
// ordered_json keeps key order, which shows that only active entries add started and elapsed_ms.
TEST_F(InferenceQueue, ListingShowsProcessingThenQueued) {
  Server.SetDefault(TFakeReply::Silent());
  TInferenceQueue Queue(10, 1, nullptr);
  EXPECT_EQ(Queue.GetQueueJSON(), "[]");
  Queue.Enqueue("{}", "internal", 60000, nullptr, "");
  ASSERT_TRUE(test::WaitUntil([&] { return Server.Current() == 1; }));
  Queue.Enqueue("{}", "admin", 60000, nullptr, "");
  const auto Items = nlohmann::ordered_json::parse(Queue.GetQueueJSON());
  ASSERT_EQ(Items.size(), 2u);
  std::vector<std::string> FirstKeys, SecondKeys;
  for (const auto& Item : Items[0].items()) FirstKeys.push_back(Item.key());
  for (const auto& Item : Items[1].items()) SecondKeys.push_back(Item.key());
  EXPECT_EQ(FirstKeys, (std::vector<std::string>{"id", "source", "status", "enqueued", "started",
                                                 "elapsed_ms"}));
  EXPECT_EQ(SecondKeys, (std::vector<std::string>{"id", "source", "status", "enqueued"}));
  EXPECT_EQ(Items[0]["status"], "processing");
  EXPECT_EQ(Items[0]["source"], "internal");
  EXPECT_EQ(Items[1]["status"], "queued");
  EXPECT_EQ(Items[1]["source"], "admin");
  EXPECT_EQ(Items[0]["id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(Items[0]["elapsed_ms"].is_number_integer());
  EXPECT_EQ(Items[0]["enqueued"].get<std::string>().size(), 19u);
  // Ends the silent in-flight request, which the queue's destruction would otherwise wait for.
  Server.Stop();
}

// Reset happens while the first 400 ms request is in flight. It returns only after that request's
// callback ran with done. The two waiting requests get no callback, even 100 ms later, and never
// reach the server.
TEST_F(InferenceQueue, FreeingWaitsForRequestsInFlightAndDropsWaitingOnes) {
  Server.SetDefault(TFakeReply::Completion("{}", 400));
  TFinishLog Finished;
  auto Queue = std::make_unique<TInferenceQueue>(10, 1, nullptr);
  for (const char* Body : {"in flight", "waiting 1", "waiting 2"})
    Queue->Enqueue(Body, "internal", 5000, Finished.Handler(), "");
  ASSERT_TRUE(test::WaitUntil([&] { return Server.Current() == 1; }));
  Queue.reset();
  const auto Items = Finished.Items();
  ASSERT_EQ(Items.size(), 1u);
  EXPECT_EQ(Items[0].Body, "in flight");
  EXPECT_EQ(Items[0].Status, TInferenceRequestStatus::irsDone);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Finished.Items().size(), 1u);
  EXPECT_EQ(Server.RequestCount(), 1);
}

// The event is set before anything is queued. The request then stays waiting and is never sent;
// the sleeps give the dispatcher time to see the event and to refrain from launching.
TEST_F(InferenceQueue, SetShutdownEventStopsLaunching) {
  TEvent Shutdown(true, false);
  TFinishLog Finished;
  TInferenceQueue Queue(10, 1, &Shutdown);
  Shutdown.Set();
  std::this_thread::sleep_for(50ms);
  Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Queue.GetQueuedCount(), 1);
  EXPECT_EQ(Server.RequestCount(), 0);
}

// With a SQLite store published, each request's document id gets exactly one history line:
// completion with its status, failure with its error, or launch failure. The pushed replies are
// consumed in order, one per request.
TEST_F(InferenceQueue, EachOutcomeIsWrittenToTheDocumentsHistory) {
  test::TTempDir Dir;
  TSQLiteModel& Store = test::PublishSqliteStore(Dir.File("history.db"), "history-key");
  Server.Push(TFakeReply::Raw(200, "{}"));
  Server.Push(TFakeReply::Raw(404, "missing"));
  TFinishLog Finished;
  {
    TInferenceQueue Queue(10, 1, nullptr);
    Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "DOC-OK");
    Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "DOC-404");
    ASSERT_TRUE(Finished.WaitFor(2));
    // Set only after the first two finished, so only the third request fails to launch.
    SetBackendKey("bad\nkey");
    Queue.Enqueue("{}", "internal", 5000, Finished.Handler(), "DOC-LAUNCH");
    ASSERT_TRUE(Finished.WaitFor(3));
  }
  auto Lines = [&](const std::string& Doc) {
    std::vector<std::string> Messages;
    for (const auto& Entry : Store.GetDocLogs(Doc, 0)) Messages.push_back(Entry.Message);
    return Messages;
  };
  EXPECT_EQ(Lines("DOC-OK"), std::vector<std::string>{"OCR inference completed (HTTP 200)"});
  EXPECT_EQ(Lines("DOC-404"), std::vector<std::string>{"OCR inference failed: HTTP status 404"});
  EXPECT_EQ(Lines("DOC-LAUNCH"), std::vector<std::string>{
                                     "OCR inference failed to launch: Invalid HTTP header: Authorization"});
  // Unpublishes the store so later tests do not write to this file.
  PublishDatabaseModel(nullptr);
}

// One request is built directly and one is built by the refused Enqueue. Both are created and both
// destroyed, so a refused request is still freed.
TEST_F(InferenceQueue, RequestsAreCountedWhenMadeAndFreed) {
  auto Counts = [] {
    for (const auto& Kind : nlohmann::json::parse(ObjectStatsJSON()))
      if (Kind["name"] == "TInferenceRequest")
        return std::make_pair(Kind["created"].get<int64_t>(), Kind["destroyed"].get<int64_t>());
    return std::make_pair<int64_t, int64_t>(-1, -1);
  };
  const auto Before = Counts();
  { TInferenceRequest Request; }
  TInferenceQueue Queue(0, 1, nullptr);
  EXPECT_THROW(Queue.Enqueue("{}", "internal", 5000, nullptr, ""), std::runtime_error);
  const auto After = Counts();
  EXPECT_EQ(After.first - Before.first, 2);
  EXPECT_EQ(After.second - Before.second, 2);
}

// A fresh request is queued. Cancelling it succeeds, after which MarkCompleted returns true. On a
// request that was not cancelled, MarkCompleted returns false, a later cancel fails too, and the
// status stays queued. The default time-out is 300000 ms.
TEST_F(InferenceQueue, CancelAndCompleteFlagsOfARequest) {
  TInferenceRequest Cancelled;
  EXPECT_EQ(Cancelled.Status(), TInferenceRequestStatus::irsQueued);
  EXPECT_TRUE(Cancelled.TryCancel());
  EXPECT_EQ(Cancelled.Status(), TInferenceRequestStatus::irsCancelled);
  EXPECT_TRUE(Cancelled.MarkCompleted());

  TInferenceRequest Completed;
  EXPECT_FALSE(Completed.MarkCompleted());
  EXPECT_FALSE(Completed.TryCancel());
  EXPECT_EQ(Completed.Status(), TInferenceRequestStatus::irsQueued);
  EXPECT_EQ(Completed.TimeoutMs(), 300000);
}

TEST_F(InferenceQueue, NamesOfTheStatuses) {
  EXPECT_EQ(InferenceStatusName(TInferenceRequestStatus::irsQueued), "queued");
  EXPECT_EQ(InferenceStatusName(TInferenceRequestStatus::irsProcessing), "processing");
  EXPECT_EQ(InferenceStatusName(TInferenceRequestStatus::irsDone), "done");
  EXPECT_EQ(InferenceStatusName(TInferenceRequestStatus::irsError), "error");
  EXPECT_EQ(InferenceStatusName(TInferenceRequestStatus::irsCancelled), "cancelled");
  // Any value outside the five statuses names as unknown.
  EXPECT_EQ(InferenceStatusName(static_cast<TInferenceRequestStatus>(9)), "unknown");
}

}  // namespace orv

// 1,000 chat requests through the inference queue against the fake model server
// answering at once, with a capacity of 1,000 so that no request waits for a slot (nor
// for the dispatcher's one-second wait after a completion).
// Goal: the queue's own added time per request at most 1 ms median.
//
// BM_InferenceQueueBurst: all 1,000 enqueued at once. Each iteration first sends the
// same 1,000 requests straight through the asynchronous HTTP layer, then through the
// queue. added_per_request_us = (time through the queue - time direct) / 1,000;
// queue_hold_us (median over requests) = from Enqueue to launch plus from the HTTP
// completion to the finish callback, which in a burst includes waiting while the
// dispatcher launches the requests ahead (as posting directly waits for the caller).
//
// BM_InferenceQueueOneByOne: the next request is enqueued when the previous one has
// finished, so nothing waits behind another. queue_hold_us (median over the 1,000
// requests) is then the queue's own added time: the dispatcher's wake-up and launch
// bookkeeping, and the hop from the HTTP completion to the finish callback.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/AsyncHttp.h"
#include "core/Logging.h"
#include "fakes/FakeModelServer.h"
#include "recognition/InferenceQueue.h"
#include "recognition/TavikBackend.h"

namespace {

using namespace orv;
using Clock = std::chrono::steady_clock;

constexpr int kRequests = 1000;

double MedianOf(std::vector<double> Values) {
  if (Values.empty()) return 0;
  std::nth_element(Values.begin(), Values.begin() + Values.size() / 2, Values.end());
  return Values[Values.size() / 2];
}

double MicrosBetween(TDateTime From, TDateTime To) {
  return std::chrono::duration<double, std::micro>(To - From).count();
}

// Counts the callbacks of one burst.
class TBurst {
 public:
  void Done(double Hold = 0) {
    std::lock_guard Guard(FLock);
    FHolds.push_back(Hold);
    if (++FDone == kRequests) FAllDone.notify_all();
  }
  void Wait() {
    std::unique_lock Guard(FLock);
    FAllDone.wait(Guard, [&] { return FDone == kRequests; });
    FDone = 0;
  }
  std::vector<double> FHolds;

 private:
  std::mutex FLock;
  std::condition_variable FAllDone;
  int FDone = 0;
};

void BM_InferenceQueueBurst(benchmark::State& State) {
  SetLogEcho(false);
  test::TFakeModelServer Server;
  Server.SetDefault(test::TFakeReply::Completion("{\"drugs\":[]}"));
  Server.Start();
  SetBackendUrl(Server.Url());
  SetBackendKey("");
  const std::string Url = Server.Url() + "v1/chat/completions";
  TBurst Direct, Queued;
  double AddedTotal = 0;
  for (auto _ : State) {
    const Clock::time_point DirectStart = Clock::now();
    for (int Index = 0; Index < kRequests; ++Index)
      PostJsonAsync(Url, "{}", "", 30000, [&Direct](const TAsyncHttpResult&) { Direct.Done(); });
    Direct.Wait();
    const double DirectUs =
        std::chrono::duration<double, std::micro>(Clock::now() - DirectStart).count();

    const Clock::time_point QueueStart = Clock::now();
    {
      TInferenceQueue Queue(kRequests, kRequests, nullptr);
      for (int Index = 0; Index < kRequests; ++Index) {
        Queue.Enqueue(
            "{}", "bench", 30000,
            [&Queued](TInferenceRequest& Request) {
              Queued.Done(MicrosBetween(Request.EnqueueTime(), Request.StartTime()) +
                          MicrosBetween(Request.EndTime(), std::chrono::system_clock::now()));
            },
            "");
      }
      Queued.Wait();
    }
    const double QueueUs =
        std::chrono::duration<double, std::micro>(Clock::now() - QueueStart).count();
    AddedTotal += (QueueUs - DirectUs) / kRequests;
  }
  State.counters["added_per_request_us"] = AddedTotal / static_cast<double>(State.iterations());
  State.counters["queue_hold_us"] = MedianOf(Queued.FHolds);
  ShutdownAsyncHttp();
  Server.Stop();
  SetBackendUrl("");
}

void BM_InferenceQueueOneByOne(benchmark::State& State) {
  SetLogEcho(false);
  test::TFakeModelServer Server;
  Server.SetDefault(test::TFakeReply::Completion("{\"drugs\":[]}"));
  Server.Start();
  SetBackendUrl(Server.Url());
  SetBackendKey("");
  std::vector<double> Holds;
  Holds.reserve(kRequests * 4);
  std::mutex Lock;
  std::condition_variable Finished;
  for (auto _ : State) {
    TInferenceQueue Queue(kRequests, kRequests, nullptr);
    for (int Index = 0; Index < kRequests; ++Index) {
      bool Done = false;
      Queue.Enqueue(
          "{}", "bench", 30000,
          [&](TInferenceRequest& Request) {
            const double Hold =
                MicrosBetween(Request.EnqueueTime(), Request.StartTime()) +
                MicrosBetween(Request.EndTime(), std::chrono::system_clock::now());
            std::lock_guard Guard(Lock);
            Holds.push_back(Hold);
            Done = true;
            Finished.notify_all();
          },
          "");
      std::unique_lock Guard(Lock);
      Finished.wait(Guard, [&] { return Done; });
    }
  }
  State.counters["queue_hold_us"] = MedianOf(Holds);
  ShutdownAsyncHttp();
  Server.Stop();
  SetBackendUrl("");
}

BENCHMARK(BM_InferenceQueueOneByOne)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_InferenceQueueBurst)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Repetitions(5);

}  // namespace

BENCHMARK_MAIN();

// The intake queue's walks at full capacity (1000 items): picking when only the last
// item is due, releasing when none is finished, the document-id lookup and the listing.

#include <benchmark/benchmark.h>

#include <chrono>

#include "intake/WorkerQueue.h"

namespace {

using namespace orv;

// A full queue whose items all wait for later except the last one.
void FillQueue(TWorkerQueue& Queue, TQueueState LastState) {
  const TDateTime Later = std::chrono::system_clock::now() + std::chrono::hours(1);
  for (int Index = 0; Index < 1000; ++Index) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetDocumentID(NewGuidString());
    Item->SetName("fax.pdf");
    TFaxInfo* Raw = Item.get();
    Queue.EnqueueItem(Item);
    if (Index < 999) {
      Raw->SetSchedule(Later);
    } else {
      Raw->SetQueueState(LastState);
    }
  }
}

void BM_GetNewItemFullQueue(benchmark::State& State) {
  TWorkerQueue Queue(1000);
  FillQueue(Queue, TQueueState::Pickup);
  for (auto _ : State) benchmark::DoNotOptimize(Queue.GetNewItem());
}
BENCHMARK(BM_GetNewItemFullQueue);

void BM_DequeueDoneItemNoneFinished(benchmark::State& State) {
  TWorkerQueue Queue(1000);
  FillQueue(Queue, TQueueState::Processing);
  for (auto _ : State) benchmark::DoNotOptimize(Queue.DequeueDoneItem());
}
BENCHMARK(BM_DequeueDoneItemNoneFinished);

void BM_IsDocInQueueFullQueue(benchmark::State& State) {
  TWorkerQueue Queue(1001);
  FillQueue(Queue, TQueueState::Pickup);
  auto Item = std::make_unique<TFaxInfo>();
  Item->SetDocumentID(NewGuidString());
  for (auto _ : State) {
    benchmark::DoNotOptimize(Queue.IsDocInQueue(Item->GetDocumentID()));
  }
}
BENCHMARK(BM_IsDocInQueueFullQueue);

void BM_GetQueueJSONFullQueue(benchmark::State& State) {
  TWorkerQueue Queue(1000);
  FillQueue(Queue, TQueueState::Pickup);
  for (auto _ : State) benchmark::DoNotOptimize(Queue.GetQueueJSON());
}
BENCHMARK(BM_GetQueueJSONFullQueue);

}  // namespace

BENCHMARK_MAIN();

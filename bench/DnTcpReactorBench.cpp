// 100,000 posted completions handled by the reactor's worker, beside a plain blocking
// socket loop that hands the same number of notifications from one thread to another.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "kroll/iocpengine/DnSimpleExecutor.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"

namespace orv {

namespace {

constexpr int kCompletions = 100000;

void BM_ReactorPostedCompletions(benchmark::State& State) {
  TDnSimpleExecutor Executor;
  TDnTcpReactor Reactor;
  std::atomic<int> Handled{0};
  Reactor.SetExecutor(&Executor);
  Reactor.SetThreadSize(1);
  Reactor.SetOnUserMessage([&](TDnThreadContext*, TDnTcpChannel*, int32_t, void*) { ++Handled; });
  Executor.SetActive(true);
  Reactor.SetActive(true);
  TDnTcpChannel Channel(&Reactor);
  Channel.AddRef(TDnIORequestType::rtUser);
  for (auto _ : State) {
    Handled = 0;
    for (int Index = 0; Index < kCompletions; ++Index)
      Reactor.PostUserSignal(nullptr, Index, &Channel);
    while (Handled.load(std::memory_order_relaxed) < kCompletions) std::this_thread::yield();
  }
  State.SetItemsProcessed(State.iterations() * kCompletions);
  Reactor.SetActive(false);
}
BENCHMARK(BM_ReactorPostedCompletions)->Unit(benchmark::kMillisecond);

void BM_BlockingSocketNotifications(benchmark::State& State) {
  int Ends[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, Ends);
  for (auto _ : State) {
    std::thread Consumer([&] {
      int Value;
      for (int Index = 0; Index < kCompletions; ++Index) {
        if (recv(Ends[1], &Value, sizeof Value, MSG_WAITALL) != sizeof Value) return;
      }
    });
    for (int Index = 0; Index < kCompletions; ++Index) send(Ends[0], &Index, sizeof Index, 0);
    Consumer.join();
  }
  State.SetItemsProcessed(State.iterations() * kCompletions);
  close(Ends[0]);
  close(Ends[1]);
}
BENCHMARK(BM_BlockingSocketNotifications)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace orv

BENCHMARK_MAIN();

// 100,000 posted completions handled by the reactor's worker, beside a plain blocking
// socket loop that hands the same number of notifications from one thread to another.
// Wall time: the work is done on threads other than the calling one.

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
  Reactor.SetOnUserMessage([&](TDnThreadContext*, TDnTcpChannel*, int32_t, void*) {
    if (++Handled == kCompletions) Handled.notify_one();
  });
  Executor.SetActive(true);
  Reactor.SetActive(true);
  TDnTcpChannel Channel(&Reactor);
  Channel.AddRef(TDnIORequestType::rtUser);
  for (auto _ : State) {
    Handled = 0;
    for (int Index = 0; Index < kCompletions; ++Index)
      Reactor.PostUserSignal(nullptr, Index, &Channel);
    for (int Seen = Handled.load(); Seen < kCompletions; Seen = Handled.load()) Handled.wait(Seen);
  }
  State.SetItemsProcessed(State.iterations() * kCompletions);
  Reactor.SetActive(false);
}
BENCHMARK(BM_ReactorPostedCompletions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockingSocketNotifications(benchmark::State& State) {
  int Ends[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, Ends);
  // One consumer for the whole run, as the reactor's worker is: it answers each round
  // of kCompletions notifications with one byte, and ends at -1.
  std::thread Consumer([&] {
    int Value = 0;
    for (int Index = 1;
         recv(Ends[1], &Value, sizeof Value, MSG_WAITALL) == sizeof Value && Value >= 0; ++Index) {
      if (Index % kCompletions == 0) send(Ends[1], "", 1, 0);
    }
  });
  for (auto _ : State) {
    for (int Index = 0; Index < kCompletions; ++Index) send(Ends[0], &Index, sizeof Index, 0);
    char Done;
    if (recv(Ends[0], &Done, 1, MSG_WAITALL) != 1) State.SkipWithError("consumer failed");
  }
  State.SetItemsProcessed(State.iterations() * kCompletions);
  const int Stop = -1;
  send(Ends[0], &Stop, sizeof Stop, 0);
  Consumer.join();
  close(Ends[0]);
  close(Ends[1]);
}
BENCHMARK(BM_BlockingSocketNotifications)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace orv

BENCHMARK_MAIN();

// Loopback echo of 10,000 64-byte messages with the client side on the engine: each
// message is a requestor write and a read that must fill 64 bytes, completed through
// the reactor's worker and the executor. Beside it, the same client on plain blocking
// sockets. The echo peer is a blocking thread in both. Wall time, as threads do the work.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "kroll/iocpengine/DnSimpleExecutor.h"
#include "kroll/iocpengine/DnTcpChannel.h"
#include "kroll/iocpengine/DnTcpReactor.h"
#include "kroll/iocpengine/DnTcpRequestor.h"

namespace orv {

namespace {

constexpr int kMessages = 10000;
constexpr uint32_t kMessageSize = 64;

using TEchoPair = test::TLoopbackEchoPair;

void BM_EchoThroughReactorAndRequestor(benchmark::State& State) {
  TEchoPair Pair;
  TDnSimpleExecutor Executor;
  TDnTcpReactor Reactor;
  TDnTcpRequestor Requestor;
  Reactor.SetExecutor(&Executor);
  Reactor.SetThreadSize(1);
  Requestor.SetReactor(&Reactor);
  Requestor.SetExecutor(&Executor);
  std::atomic<int> Echoed{0};
  std::atomic<bool> Closed{false};
  Requestor.SetOnRead([&](TDnThreadContext*, TDnTcpChannel*, void*, uint8_t*, uint32_t) {
    Echoed.fetch_add(1, std::memory_order_release);
    Echoed.notify_one();
  });
  Requestor.SetOnClose([&](TDnThreadContext*, TDnTcpChannel*, void*) { Closed = true; });
  Executor.SetActive(true);
  Reactor.SetActive(true);
  Requestor.SetActive(true);
  auto* Channel = new TDnTcpChannel(&Reactor, Pair.Client, sockaddr_in{});
  Reactor.PostChannel(Channel);
  uint8_t Out[kMessageSize] = {'m'};
  uint8_t In[kMessageSize];
  for (auto _ : State) {
    Echoed = 0;
    for (int Message = 0; Message < kMessages; ++Message) {
      Requestor.Write(Channel, nullptr, Out, kMessageSize);
      Requestor.Read(Channel, nullptr, In, kMessageSize);
      // Sleeps rather than spins, so the wall time is not shared with a busy waiter.
      for (int Seen = Echoed.load(std::memory_order_acquire); Seen <= Message;
           Seen = Echoed.load(std::memory_order_acquire)) {
        Echoed.wait(Seen, std::memory_order_acquire);
      }
    }
  }
  State.SetItemsProcessed(State.iterations() * kMessages);
  Requestor.Close(Channel, nullptr, true);
  while (!Closed.load()) std::this_thread::yield();
  Requestor.SetActive(false);
  Reactor.SetActive(false);
}
BENCHMARK(BM_EchoThroughReactorAndRequestor)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EchoOverBlockingSockets(benchmark::State& State) {
  TEchoPair Pair;
  char Out[kMessageSize] = {'m'};
  char In[kMessageSize];
  for (auto _ : State) {
    for (int Message = 0; Message < kMessages; ++Message) {
      send(Pair.Client, Out, kMessageSize, MSG_NOSIGNAL);
      if (recv(Pair.Client, In, kMessageSize, MSG_WAITALL) != kMessageSize) {
        State.SkipWithError("echo failed");
        return;
      }
    }
  }
  State.SetItemsProcessed(State.iterations() * kMessages);
  close(Pair.Client);
}
BENCHMARK(BM_EchoOverBlockingSockets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace orv

BENCHMARK_MAIN();

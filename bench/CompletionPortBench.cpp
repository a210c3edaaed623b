// Loopback echo of 10,000 64-byte messages: the client side over the completion-port
// layer, beside the same client on plain blocking sockets. The echo peer is a plain
// blocking thread in both, so the difference is the client's I/O path. Wall time: the
// port has threads of its own, which the calling thread's CPU time leaves out.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "TestSupport.h"
#include "platform/CompletionPort.h"

namespace orv {

namespace {

constexpr int kMessages = 10000;
constexpr uint32_t kMessageSize = 64;

// The client end goes through the port layer, which must learn of its close.
struct TEchoPair : test::TLoopbackEchoPair {
  ~TEchoPair() {
    if (Client >= 0) CloseSocket(Client);
  }
};

void BM_EchoOverCompletionPort(benchmark::State& State) {
  TEchoPair Pair;
  auto Port = TCompletionPort::Create();
  Port->Associate(Pair.Client, 1);
  char Out[kMessageSize] = {'m'};
  char In[kMessageSize];
  TOverlapped SendOp, ReceiveOp;
  TCompletionPacket Packet;
  for (auto _ : State) {
    for (int Message = 0; Message < kMessages; ++Message) {
      StartSend(Pair.Client, Out, kMessageSize, &SendOp);
      uint32_t Received = 0;
      StartReceive(Pair.Client, In, kMessageSize, &ReceiveOp);
      bool Sent = false;
      while (!Sent || Received < kMessageSize) {
        if (!Port->GetQueuedCompletion(Packet, 5000)) {
          State.SkipWithError("completion failed");
          return;
        }
        if (Packet.Overlapped == &SendOp) {
          Sent = true;
        } else {
          Received += Packet.BytesTransferred;
          if (Received < kMessageSize) {
            StartReceive(Pair.Client, In + Received, kMessageSize - Received, &ReceiveOp);
          }
        }
      }
    }
  }
  State.SetItemsProcessed(State.iterations() * kMessages);
}
BENCHMARK(BM_EchoOverCompletionPort)->Unit(benchmark::kMillisecond)->UseRealTime();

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
}
BENCHMARK(BM_EchoOverBlockingSockets)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

}  // namespace orv

BENCHMARK_MAIN();

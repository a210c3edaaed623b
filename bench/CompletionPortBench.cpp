// Loopback echo of 10,000 64-byte messages: the client side over the completion-port
// layer, beside the same client on plain blocking sockets. The echo peer is a plain
// blocking thread in both, so the difference is the client's I/O path.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "platform/CompletionPort.h"

namespace orv {

namespace {

constexpr int kMessages = 10000;
constexpr uint32_t kMessageSize = 64;

// A connected loopback pair whose server end echoes everything until the client closes.
struct TEchoPair {
  int Client = -1;
  std::thread Echo;

  TEchoPair() {
    const int Listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t Size = sizeof Address;
    bind(Listener, reinterpret_cast<sockaddr*>(&Address), Size);
    listen(Listener, 1);
    getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Size);
    Client = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(Client, reinterpret_cast<sockaddr*>(&Address), Size) != 0) {
      throw std::runtime_error("connect failed");
    }
    const int Server = accept(Listener, nullptr, nullptr);
    close(Listener);
    const int On = 1;
    setsockopt(Client, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    setsockopt(Server, IPPROTO_TCP, TCP_NODELAY, &On, sizeof On);
    Echo = std::thread([Server] {
      char Buffer[4096];
      for (;;) {
        const ssize_t Got = recv(Server, Buffer, sizeof Buffer, 0);
        if (Got <= 0) break;
        if (send(Server, Buffer, static_cast<size_t>(Got), MSG_NOSIGNAL) != Got) break;
      }
      close(Server);
    });
  }
  ~TEchoPair() {
    if (Client >= 0) CloseSocket(Client);
    Echo.join();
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
BENCHMARK(BM_EchoOverCompletionPort)->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_EchoOverBlockingSockets)->Unit(benchmark::kMillisecond);

}  // namespace

}  // namespace orv

BENCHMARK_MAIN();

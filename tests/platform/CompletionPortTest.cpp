/*
 * Tests a completion-port layer over POSIX TCP sockets. Packets are queued by Post or by
 * overlapped receives, sends and connects, and taken with GetQueuedCompletion, which returns false
 * on a timeout or a failed operation but still fills in the packet. Associate binds a socket to
 * one port with a completion key before any operation may start on it. Sockets are closed through
 * CloseSocket so that the port ends the association and aborts pending operations with
 * kErrorOperationAborted. Each fixture owns a fresh port and two TOverlapped records whose
 * addresses tell operations apart in the packets, and the later tests run workers, sockets and
 * outside posts together to show nothing is lost.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/CompletionPort.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

// A connected pair of TCP sockets on 127.0.0.1.
struct TLoopbackPair {
  // -1 marks a socket the test already closed, so the destructor skips it.
  int Client = -1;
  int Server = -1;

  // The client connects before accept, so the connection waits in the listener's backlog; the
  // listener closes at the end of the constructor, leaving only the accepted pair.
  TLoopbackPair() {
    test::TLoopbackListener Listener;
    Client = test::ConnectLoopback(Listener.Port);
    Server = accept(Listener.Fd(), nullptr, nullptr);
  }
  // Through the port layer, which must learn of the close of an associated socket.
  ~TLoopbackPair() {
    if (Client >= 0) CloseSocket(Client);
    if (Server >= 0) CloseSocket(Server);
  }
};

// Port 0 lets bind pick a free port, which getsockname reads back afterwards.
sockaddr_in LoopbackAddress(int Port) {
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return Address;
}

class CompletionPort : public ::testing::Test {
 protected:
  std::unique_ptr<TCompletionPort> Port = TCompletionPort::Create();
  // Only their addresses matter: packets carry them back to show which operation finished.
  TOverlapped Op1, Op2;

  // Ignores the return value; callers read ErrorCode and Overlapped to tell success, failure or a
  // timeout, five seconds by default.
  TCompletionPacket Take(uint32_t TimeoutMs = 5000) {
    TCompletionPacket Packet;
    Port->GetQueuedCompletion(Packet, TimeoutMs);
    return Packet;
  }
};

}  // namespace

TEST_F(CompletionPort, PostedPacketsComeBackInOrderWithTheirFields) {
  ASSERT_NE(Port, nullptr);
  ASSERT_TRUE(Port->Post(7, 11, &Op1));
  // All 32 bits of the byte count survive the queue, and packets come back in the order they were
  // posted.
  ASSERT_TRUE(Port->Post(0xFFFFFFFF, 0, &Op2));
  TCompletionPacket Packet;
  ASSERT_TRUE(Port->GetQueuedCompletion(Packet, 0));
  EXPECT_EQ(Packet.BytesTransferred, 7u);
  EXPECT_EQ(Packet.CompletionKey, 11u);
  EXPECT_EQ(Packet.Overlapped, &Op1);
  ASSERT_TRUE(Port->GetQueuedCompletion(Packet, 0));
  EXPECT_EQ(Packet.BytesTransferred, 0xFFFFFFFFu);
  EXPECT_EQ(Packet.Overlapped, &Op2);
}

TEST_F(CompletionPort, AnEmptyPortTimesOutWithoutAnOverlapped) {
  const auto Start = std::chrono::steady_clock::now();
  TCompletionPacket Packet;
  EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 50));
  // 45 ms leaves a little slack below the 50 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 45ms);
  EXPECT_EQ(Packet.Overlapped, nullptr);
  EXPECT_EQ(Packet.ErrorCode, kWaitTimeout);
  // The timeout code is also left as the thread's last socket error.
  EXPECT_EQ(LastSocketError(), kWaitTimeout);
}

TEST_F(CompletionPort, AWakeUpMakesExactlyOneWorkerLeave) {
  std::atomic<int> Left{0};
  std::vector<std::thread> Workers;
  for (int Index = 0; Index < 3; ++Index) {
    // Each worker polls with a 20 ms timeout and leaves only on a packet with no overlapped and no
    // bytes; timeouts return false and the loop goes on.
    Workers.emplace_back([&] {
      TCompletionPacket Packet;
      for (;;) {
        if (Port->GetQueuedCompletion(Packet, 20) && Packet.Overlapped == nullptr &&
            Packet.BytesTransferred == 0) {
          ++Left;
          return;
        }
      }
    });
  }
  // A posted packet with a null overlapped must reach exactly one waiting worker.
  Port->Post(0, 0, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return Left.load() == 1; }));
  // The pause gives a second worker time to leave if one packet woke two.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(Left.load(), 1);
  // Two more posts release the last two workers, so the joins can end.
  Port->Post(0, 0, nullptr);
  Port->Post(0, 0, nullptr);
  for (auto& Worker : Workers) Worker.join();
  EXPECT_EQ(Left.load(), 3);
}

TEST_F(CompletionPort, ASocketIsAssociatedOnlyOnce) {
  TLoopbackPair Pair;
  auto Other = TCompletionPort::Create();
  EXPECT_EQ(Port->Associate(Pair.Client, 1), 0u);
  // A second association, on this port or another, fails and also sets the last socket error.
  EXPECT_EQ(Port->Associate(Pair.Client, 2), kErrorInvalidParameter);
  EXPECT_EQ(Other->Associate(Pair.Client, 3), kErrorInvalidParameter);
  EXPECT_EQ(LastSocketError(), kErrorInvalidParameter);

  // Closing ends the association, so a new socket on the same number may join.
  EXPECT_EQ(CloseSocket(Pair.Client), 0u);
  // The fresh socket may get the descriptor number the close just freed.
  const int Fresh = socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_EQ(Other->Associate(Fresh, 4), 0u);
  CloseSocket(Fresh);
  // Already closed, so the pair's destructor must not close it again.
  Pair.Client = -1;
}

TEST_F(CompletionPort, OperationsNeedAnAssociatedSocket) {
  TLoopbackPair Pair;
  char Buffer[4];
  // Neither operation starts without an association, and neither leaves a packet, as the
  // zero-timeout poll shows.
  EXPECT_EQ(StartReceive(Pair.Client, Buffer, sizeof Buffer, &Op1), kErrorInvalidParameter);
  EXPECT_EQ(StartSend(Pair.Client, Buffer, sizeof Buffer, &Op1), kErrorInvalidParameter);
  TCompletionPacket Packet;
  EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 0));
  EXPECT_EQ(Packet.ErrorCode, kWaitTimeout);
}

TEST_F(CompletionPort, AReceiveWithDataWaitingCompletesAtOnceAndStillQueuesItsPacket) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 42), 0u);
  ASSERT_EQ(send(Pair.Server, "hello", 5, 0), 5);
  // Waits until the bytes sit in the client's receive queue, peeking so that they stay there, so
  // the receive finds data at once.
  test::WaitUntil([&] {
    char Peek;
    return recv(Pair.Client, &Peek, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
  });
  char Buffer[16] = {};
  // Returns 0 for immediate success, yet a packet is still queued, carrying the key given at
  // association.
  EXPECT_EQ(StartReceive(Pair.Client, Buffer, sizeof Buffer, &Op1), 0u);
  const TCompletionPacket Packet = Take();
  EXPECT_EQ(Packet.ErrorCode, 0u);
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.CompletionKey, 42u);
  EXPECT_EQ(Packet.BytesTransferred, 5u);
  EXPECT_EQ(std::string(Buffer, 5), "hello");
}

TEST_F(CompletionPort, APendingReceiveCompletesWhenDataArrives) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  char First[8] = {}, Second[8] = {};
  // With nothing to read, both receives stay pending; the first asks for only three bytes.
  EXPECT_EQ(StartReceive(Pair.Client, First, 3, &Op1), kWsaIoPending);
  EXPECT_EQ(StartReceive(Pair.Client, Second, sizeof Second, &Op2), kWsaIoPending);
  TCompletionPacket Packet;
  // No packet arrives while no data has come.
  EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 30));
  ASSERT_EQ(send(Pair.Server, "abcdef", 6, 0), 6);
  // Receives finish in the order they were started.
  Packet = Take();
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.BytesTransferred, 3u);
  EXPECT_EQ(std::string(First, 3), "abc");
  Packet = Take();
  EXPECT_EQ(Packet.Overlapped, &Op2);
  // The second receive gets the rest, whatever count arrived.
  EXPECT_EQ(std::string(Second, Packet.BytesTransferred), "def");
}

TEST_F(CompletionPort, AReceiveEndsWithZeroBytesWhenThePeerCloses) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  char Buffer[8];
  EXPECT_EQ(StartReceive(Pair.Client, Buffer, sizeof Buffer, &Op1), kWsaIoPending);
  // Half-closing the server's side ends the stream: a successful completion of zero bytes.
  shutdown(Pair.Server, SHUT_WR);
  TCompletionPacket Packet;
  EXPECT_TRUE(Port->GetQueuedCompletion(Packet, 5000));
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.BytesTransferred, 0u);
}

TEST_F(CompletionPort, AReceiveOnAResetConnectionFailsWith10054) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  char Buffer[8];
  EXPECT_EQ(StartReceive(Pair.Client, Buffer, sizeof Buffer, &Op1), kWsaIoPending);
  // Linger on with a zero time makes close send a reset instead of a normal end.
  linger Abort{1, 0};
  setsockopt(Pair.Server, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
  // Plain close, since the server end was never associated with the port.
  close(Pair.Server);
  Pair.Server = -1;
  TCompletionPacket Packet;
  // A failed operation makes GetQueuedCompletion return false while the packet still names the
  // operation and its error.
  EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 5000));
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.ErrorCode, kWsaeConnReset);
}

TEST_F(CompletionPort, ASendCompletesOnlyWhenEveryByteIsOut) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  std::vector<char> Data(16 * 1024 * 1024);
  // A position-dependent pattern, so a lost, doubled or reordered chunk fails the final
  // comparison.
  for (size_t Index = 0; Index < Data.size(); ++Index) Data[Index] = static_cast<char>(Index * 7);
  // Far more than the socket buffers hold, so the send has to wait for the reader.
  EXPECT_EQ(StartSend(Pair.Client, Data.data(), static_cast<uint32_t>(Data.size()), &Op1),
            kWsaIoPending);
  TCompletionPacket Packet;
  // Still pending while nobody reads.
  EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 20));
  std::vector<char> Received;
  std::thread Reader([&] {
    char Chunk[65536];
    // The reader stops at the full size, at end of stream or on an error.
    while (Received.size() < Data.size()) {
      const ssize_t Got = recv(Pair.Server, Chunk, sizeof Chunk, 0);
      if (Got <= 0) return;
      Received.insert(Received.end(), Chunk, Chunk + Got);
    }
  });
  EXPECT_TRUE(Port->GetQueuedCompletion(Packet, 10000));
  Reader.join();
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.BytesTransferred, Data.size());
  EXPECT_TRUE(Received == Data);
}

// Every worker can be busy in a handler for a while: bytes must still move without a
// thread waiting on the port, and the packet waits for the next one.
TEST_F(CompletionPort, ASendProgressesWhileNoThreadWaitsOnThePort) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  std::vector<char> Data(16 * 1024 * 1024, 'x');
  EXPECT_EQ(StartSend(Pair.Client, Data.data(), static_cast<uint32_t>(Data.size()), &Op1),
            kWsaIoPending);
  size_t Received = 0;
  std::thread Reader([&] {
    char Chunk[65536];
    while (Received < Data.size()) {
      const ssize_t Got = recv(Pair.Server, Chunk, sizeof Chunk, 0);
      if (Got <= 0) return;
      Received += static_cast<size_t>(Got);
    }
  });
  Reader.join();
  EXPECT_EQ(Received, Data.size());
  ASSERT_TRUE(test::WaitUntil([&] {
    TCompletionPacket Packet;
    if (!Port->GetQueuedCompletion(Packet, 0)) return false;
    EXPECT_EQ(Packet.Overlapped, &Op1);
    EXPECT_EQ(Packet.BytesTransferred, Data.size());
    return true;
  }));
}

TEST_F(CompletionPort, ASmallSendCompletesAtOnceWithItsPacket) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  // Four bytes fit in the socket buffer, so the send finishes at once with 0 and still queues its
  // packet.
  EXPECT_EQ(StartSend(Pair.Client, "ping", 4, &Op1), 0u);
  const TCompletionPacket Packet = Take();
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.BytesTransferred, 4u);
  char Buffer[4];
  // MSG_WAITALL makes recv return only once all four bytes are read.
  EXPECT_EQ(recv(Pair.Server, Buffer, 4, MSG_WAITALL), 4);
}

TEST_F(CompletionPort, ClosingASocketAbortsItsPendingOperationsWith995) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 1), 0u);
  char Buffer[8];
  // 16 MiB cannot all be buffered, so the send stays pending with only part of it out.
  std::vector<char> Big(16 * 1024 * 1024);
  EXPECT_EQ(StartReceive(Pair.Client, Buffer, sizeof Buffer, &Op1), kWsaIoPending);
  EXPECT_EQ(StartSend(Pair.Client, Big.data(), static_cast<uint32_t>(Big.size()), &Op2),
            kWsaIoPending);
  EXPECT_EQ(CloseSocket(Pair.Client), 0u);
  Pair.Client = -1;
  std::vector<TOverlapped*> Aborted;
  // One aborted packet per pending operation, each failing with kErrorOperationAborted and a byte
  // count below the full send.
  for (int Index = 0; Index < 2; ++Index) {
    TCompletionPacket Packet;
    EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 5000));
    EXPECT_EQ(Packet.ErrorCode, kErrorOperationAborted);
    EXPECT_LT(Packet.BytesTransferred, Big.size());
    Aborted.push_back(Packet.Overlapped);
  }
  // The receive was started first and is reported first.
  EXPECT_EQ(Aborted, (std::vector<TOverlapped*>{&Op1, &Op2}));
  TCompletionPacket Packet;
  // After both aborts nothing else is queued.
  EXPECT_FALSE(Port->GetQueuedCompletion(Packet, 30));
  EXPECT_EQ(Packet.ErrorCode, kWaitTimeout);
}

TEST_F(CompletionPort, AConnectReportsSuccessOrRefusal) {
  const int Listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in Address = LoopbackAddress(0);
  socklen_t Size = sizeof Address;
  ASSERT_EQ(bind(Listener, reinterpret_cast<sockaddr*>(&Address), Size), 0);
  listen(Listener, 1);
  getsockname(Listener, reinterpret_cast<sockaddr*>(&Address), &Size);

  const int Good = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(Port->Associate(Good, 1), 0u);
  const uint32_t Started = StartConnect(Good, reinterpret_cast<sockaddr*>(&Address), Size, &Op1);
  // A loopback connect may finish at once or go pending; a packet comes in both cases.
  EXPECT_TRUE(Started == 0 || Started == kWsaIoPending);
  TCompletionPacket Packet = Take();
  EXPECT_EQ(Packet.Overlapped, &Op1);
  EXPECT_EQ(Packet.ErrorCode, 0u);

  const int Refused = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_EQ(Port->Associate(Refused, 2), 0u);
  // A free port with nothing listening, so the connect is refused.
  const sockaddr_in Closed = LoopbackAddress(test::FreeTcpPort());
  const uint32_t Result =
      StartConnect(Refused, reinterpret_cast<const sockaddr*>(&Closed), sizeof Closed, &Op2);
  // The refusal comes either as a packet after going pending or straight from StartConnect.
  if (Result == kWsaIoPending) {
    Packet = Take();
    EXPECT_EQ(Packet.Overlapped, &Op2);
    EXPECT_EQ(Packet.ErrorCode, kWsaeConnRefused);
  } else {
    EXPECT_EQ(Result, kWsaeConnRefused);
  }
  CloseSocket(Good);
  CloseSocket(Refused);
  close(Listener);
}

// A fresh socket is writable and hung up to epoll until it connects, so a poller can hold
// that edge while the connect starts; the connect must still end only when it is done.
// The listener's queue is full, so every connect here stays going until it is closed.
TEST_F(CompletionPort, AConnectStillGoingOnEndsOnlyWhenClosed) {
  test::TLoopbackListener Silent(true);
  const sockaddr_in Address = LoopbackAddress(Silent.Port);
  // 1200 connects in all: 20 rounds of 60 sockets, each started and then closed at once.
  constexpr int kRounds = 20, kSockets = 60;
  std::atomic<int> Connected{0}, Aborted{0};
  // Keeps a thread polling the port while sockets join it; each connect gives one packet.
  std::thread Worker([&] {
    // The deadline ends the loop if some packets never come, so the counts show the loss instead
    // of the test hanging.
    const auto Deadline = std::chrono::steady_clock::now() + 10s;
    while (Connected + Aborted < kRounds * kSockets &&
           std::chrono::steady_clock::now() < Deadline) {
      TCompletionPacket Packet;
      // A successful packet counts as a connect and a false return with kErrorOperationAborted as
      // an abort; timeouts count as neither.
      if (Port->GetQueuedCompletion(Packet, 1)) {
        ++Connected;
      } else if (Packet.ErrorCode == kErrorOperationAborted) {
        ++Aborted;
      }
    }
  });
  for (int Round = 0; Round < kRounds; ++Round) {
    std::vector<int> Sockets;
    for (int Index = 0; Index < kSockets; ++Index) {
      Sockets.push_back(socket(AF_INET, SOCK_STREAM, 0));
      EXPECT_EQ(Port->Associate(Sockets.back(), 1), 0u);
    }
    for (const int Socket : Sockets) {
      // Every connect must go pending; all share Op1 because only the counts are checked.
      EXPECT_EQ(
          StartConnect(Socket, reinterpret_cast<const sockaddr*>(&Address), sizeof Address, &Op1),
          kWsaIoPending);
    }
    for (const int Socket : Sockets) CloseSocket(Socket);
  }
  Worker.join();
  EXPECT_EQ(Connected.load(), 0);
  EXPECT_EQ(Aborted.load(), kRounds * kSockets);
}

// Workers that sometimes stay long in a handler, sockets echoing both ways and packets
// posted from outside, all at once: polling passes between the workers and the internal
// thread, and every byte and packet arrives once and in order.
TEST_F(CompletionPort, BusyWorkersSocketsAndPostsLoseNothing) {
  // Each client sends one 16384-byte block and finishes after receiving 16 blocks, 262144 bytes,
  // of echo.
  constexpr size_t kBlock = 16384, kTarget = 16 * kBlock;
  constexpr int kPairs = 6, kWorkers = 4, kPosts = 1000;
  constexpr uintptr_t kNoiseKey = 1;
  // The pattern repeats every block, so echoed data checks against the position modulo kBlock. The
  // At / 251 term keeps it from repeating every 256 bytes, so a chunk shifted by 256 bytes fails
  // the check.
  auto Expected = [](size_t Position) {
    const size_t At = Position % kBlock;
    return static_cast<char>(At * 31 + At / 251);
  };
  // One socket end. Its receive and send share one buffer, because each end starts its next
  // receive only after the send from that buffer completes.
  struct TEnd {
    int Socket = -1;
    bool Client = false;
    TOverlapped ReceiveOp, SendOp;
    std::vector<char> Buffer = std::vector<char>(kBlock);
    size_t Received = 0;
  };
  // The sockets close before the buffers they may still receive into go.
  std::vector<TEnd> Ends(2 * kPairs);
  std::vector<TLoopbackPair> Pairs(kPairs);
  std::atomic<int> Finished{0}, Noise{0}, Faults{0};
  for (int Index = 0; Index < kPairs; ++Index) {
    TEnd& Client = Ends[2 * Index];
    TEnd& Server = Ends[2 * Index + 1];
    Client.Socket = Pairs[Index].Client;
    Client.Client = true;
    Server.Socket = Pairs[Index].Server;
    for (TEnd* End : {&Client, &Server}) {
      // The completion key is the end's address, turned back into a TEnd in Handle.
      ASSERT_EQ(Port->Associate(End->Socket, reinterpret_cast<uintptr_t>(End)), 0u);
    }
    for (size_t At = 0; At < kBlock; ++At) Client.Buffer[At] = Expected(At);
  }
  // Only results other than immediate success and pending count as faults.
  auto Started = [&](uint32_t Result) {
    if (Result != 0 && Result != kWsaIoPending) ++Faults;
  };
  // A finished send restarts the receive. A finished receive sends back what arrived; the client
  // first checks it against the pattern and stops sending once it reaches the target. Zero bytes
  // means the peer closed, which counts as a fault here.
  auto Handle = [&](bool Success, const TCompletionPacket& Packet) {
    if (Packet.CompletionKey == kNoiseKey) {
      ++Noise;
      return;
    }
    TEnd& End = *reinterpret_cast<TEnd*>(Packet.CompletionKey);
    if (!Success) {
      ++Faults;
      return;
    }
    if (Packet.Overlapped == &End.SendOp) {
      Started(StartReceive(End.Socket, End.Buffer.data(), kBlock, &End.ReceiveOp));
      return;
    }
    if (Packet.BytesTransferred == 0) {
      ++Faults;
      return;
    }
    if (End.Client) {
      for (uint32_t At = 0; At < Packet.BytesTransferred; ++At) {
        if (End.Buffer[At] != Expected(End.Received + At)) {
          ++Faults;
          break;
        }
      }
      End.Received += Packet.BytesTransferred;
      if (End.Received >= kTarget) {
        ++Finished;
        return;
      }
    }
    // Sends exactly the bytes just received, from the start of the buffer.
    Started(StartSend(End.Socket, End.Buffer.data(), Packet.BytesTransferred, &End.SendOp));
  };
  std::vector<std::thread> Workers;
  for (int Index = 0; Index < kWorkers; ++Index) {
    Workers.emplace_back([&, Index] {
      for (unsigned Count = 0;; ++Count) {
        TCompletionPacket Packet;
        // Timeouts differ per worker, 1, 4, 7 and 10 ms, so workers leave and re-enter polling at
        // different moments.
        const bool Success = Port->GetQueuedCompletion(Packet, 1 + Index * 3);
        // Noise posts carry key 1, so only a timeout or a stop packet arrives here with key 0 and
        // no overlapped.
        if (Packet.Overlapped == nullptr && Packet.CompletionKey == 0) {
          if (Packet.ErrorCode == kWaitTimeout) continue;
          return;  // the posted stop packet
        }
        Handle(Success, Packet);
        // Now and then every worker is away, and the internal thread has to move bytes.
        if ((Count + Index) % 9 == 0) std::this_thread::sleep_for(3ms);
      }
    });
  }
  // Each server starts receiving and each client sends its first block; after that the handlers
  // drive the echo.
  for (int Index = 0; Index < kPairs; ++Index) {
    TEnd& Server = Ends[2 * Index + 1];
    Started(StartReceive(Server.Socket, Server.Buffer.data(), kBlock, &Server.ReceiveOp));
    Started(StartSend(Ends[2 * Index].Socket, Ends[2 * Index].Buffer.data(), kBlock,
                      &Ends[2 * Index].SendOp));
  }
  // Posted while the sockets are busy; Handle counts each by its kNoiseKey.
  for (int Index = 0; Index < kPosts; ++Index) Port->Post(0, kNoiseKey, nullptr);
  EXPECT_TRUE(test::WaitUntil([&] { return Finished == kPairs || Faults > 0; }, 20s));
  EXPECT_TRUE(test::WaitUntil([&] { return Noise == kPosts; }));
  // One stop packet per worker, each ending one worker's loop.
  for (int Index = 0; Index < kWorkers; ++Index) Port->Post(0, 0, nullptr);
  for (auto& Worker : Workers) Worker.join();
  EXPECT_EQ(Finished.load(), kPairs);
  EXPECT_EQ(Noise.load(), kPosts);
  EXPECT_EQ(Faults.load(), 0);
}

}  // namespace orv

namespace orv {

// A taker that has just had work looks for the next packet for a moment before it
// sleeps; packets and data that come at any point of that, or just after it, must
// reach it all the same.
TEST_F(CompletionPort, PacketsAndDataComingWhileABusyTakerGoesToSleepAllReachIt) {
  TLoopbackPair Pair;
  ASSERT_EQ(Port->Associate(Pair.Client, 7), 0u);
  // The delays place each packet at different points of the taker's short look before it sleeps,
  // and after it.
  const std::chrono::microseconds Delays[] = {0us, 5us, 20us, 45us, 55us, 80us, 300us, 3000us};
  constexpr int kRounds = 64;
  std::atomic<int> Taken{0};
  std::atomic<bool> Lost{false};
  char Buffer[8] = {};
  std::thread Taker([&] {
    for (int Round = 0; Round < kRounds; ++Round) {
      TCompletionPacket Packet;
      // A ten-second wait that times out means the packet was missed, so the taker stops and flags
      // it.
      if (!Port->GetQueuedCompletion(Packet, 10000)) {
        Lost = true;
        return;
      }
      Taken.fetch_add(1);
    }
  });
  for (int Round = 0; Round < kRounds; ++Round) {
    // The taker is busy again once it has taken the last packet; then it waits.
    ASSERT_TRUE(test::WaitUntil([&] { return Taken.load() == Round; }, 10s));
    std::this_thread::sleep_for(Delays[Round % std::size(Delays)]);
    // Even rounds post a packet; odd rounds start a receive with nothing to read, then send one
    // byte to complete it.
    if (Round % 2 == 0) {
      ASSERT_TRUE(Port->Post(1, 0, &Op1));
    } else {
      // The previous byte was already read, so this receive must go pending.
      ASSERT_EQ(StartReceive(Pair.Client, Buffer, sizeof Buffer, &Op2), kWsaIoPending);
      ASSERT_EQ(send(Pair.Server, "x", 1, 0), 1);
    }
  }
  Taker.join();
  EXPECT_FALSE(Lost.load()) << "a packet was left in the queue while the taker slept";
  EXPECT_EQ(Taken.load(), kRounds);
}

}  // namespace orv

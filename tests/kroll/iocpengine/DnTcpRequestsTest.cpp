/*
 * Tests for the read and write requests the requestor creates. Each test gets a posted channel and
 * its peer socket; TearDown closes the channel and waits for it to be destroyed. Reads cover a raw
 * read ending with the first transfer, an exact read that waits for its full size, and a line read
 * that keeps surplus bytes in the channel cache. Writes cover chunked stream sends, queue sends,
 * byte accounting across partial sends and string writes sent from a copy.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <thread>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "kroll/iocpengine/DnDataQueue.h"
#include "kroll/iocpengine/DnTcpRequests.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

void PeerWrite(int Peer, const std::string& Data) {
  // ASSERT in a void helper only ends this helper, not the calling test.
  ASSERT_EQ(write(Peer, Data.data(), Data.size()), static_cast<ssize_t>(Data.size()));
}

// Reads until at least Count bytes arrive or the peer reaches end of file or an error; the result
// can hold fewer bytes than asked for.
std::string PeerReadAll(int Peer, size_t Count) {
  std::string Data;
  char Buffer[65536];
  while (Data.size() < Count) {
    const ssize_t Got = read(Peer, Buffer, sizeof Buffer);
    if (Got <= 0) break;
    Data.append(Buffer, static_cast<size_t>(Got));
  }
  return Data;
}

class DnTcpRequests : public ::testing::Test {
 protected:
  test::TRequestorEngine Engine;
  std::atomic<int> Destroyed{0};
  int Peer = -1;
  TDnTcpChannel* Channel = nullptr;

  void SetUp() override {
    Engine.Start();
    Channel = Engine.PostedChannel(Peer, &Destroyed);
  }
  void TearDown() override {
    Engine.Requestor.Close(Channel, nullptr, true);
    EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; })) << "channel left behind";
    close(Peer);
  }
};

// A stream that remembers how many bytes each read of it returned, and its own end.
class TRecordingBuffer : public std::stringbuf {
 public:
  TRecordingBuffer(const std::string& Data, std::vector<std::streamsize>* Reads)
      : std::stringbuf(Data), FReads(Reads) {}

 protected:
  // Records the byte count of every bulk read, so a test can see the chunk sizes a request asked
  // for.
  std::streamsize xsgetn(char* Out, std::streamsize Count) override {
    const std::streamsize Got = std::stringbuf::xsgetn(Out, Count);
    FReads->push_back(Got);
    return Got;
  }

 private:
  std::vector<std::streamsize>* FReads;
};

class TRecordingStream : public std::istream {
 public:
  TRecordingStream(const std::string& Data, std::vector<std::streamsize>* Reads,
                   std::atomic<bool>* Destroyed)
      : std::istream(nullptr), FBuffer(Data, Reads), FDestroyed(Destroyed) {
    rdbuf(&FBuffer);
  }
  // Lets a test see that the write request destroyed the stream it was given.
  ~TRecordingStream() override { *FDestroyed = true; }

 private:
  TRecordingBuffer FBuffer;
  std::atomic<bool>* FDestroyed;
};

// Records what a write request reports, without an engine.
class TWriteProbe : public IDnTcpWriteHandler {
 public:
  uint32_t Reported = 0;
  void DoWrite(TDnThreadContext*, TDnTcpChannel*, void*, const uint8_t*,
               uint32_t BufSize) override {
    Reported = BufSize;
  }
  void DoWriteError(TDnThreadContext*, TDnTcpChannel*, void*, uint32_t) override {}
  void DoWriteStream(TDnThreadContext*, TDnTcpChannel*, void*, std::istream*) override {}
};

}  // namespace

TEST_F(DnTcpRequests, ARawReadEndsWithTheFirstTransfer) {
  uint8_t Buffer[4096];
  // The buffer holds 4096 bytes, but the read completes as soon as the first 100 arrive.
  Engine.Requestor.RawRead(Channel, nullptr, Buffer, sizeof Buffer);
  PeerWrite(Peer, std::string(100, 'r'));
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"read:" + std::string(100, 'r')}));
}

TEST_F(DnTcpRequests, AReadOfTenBytesArrivingAsFourAndSixCompletesOnce) {
  uint8_t Buffer[10];
  Engine.Requestor.Read(Channel, nullptr, Buffer, sizeof Buffer);
  PeerWrite(Peer, "0123");
  std::this_thread::sleep_for(50ms);
  // After "0123" the 10-byte buffer has 4 bytes and must not complete.
  EXPECT_TRUE(Engine.Events.Lines().empty()) << "reported before the buffer was full";
  PeerWrite(Peer, "456789");
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"read:0123456789"}));
  std::this_thread::sleep_for(50ms);
  // The second write completes the read exactly once.
  EXPECT_EQ(Engine.Events.Lines().size(), 1u);
}

TEST_F(DnTcpRequests, APeerCloseAfterFourOfTenBytesIsAClientCloseWithoutTheBytes) {
  uint8_t Buffer[10];
  Engine.Requestor.Read(Channel, nullptr, Buffer, sizeof Buffer);
  PeerWrite(Peer, "0123");
  std::this_thread::sleep_for(50ms);
  shutdown(Peer, SHUT_WR);
  // A peer shutdown with only 4 of 10 bytes read reports a client close, and the partial bytes are
  // not delivered.
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"clientclose"}));
}

TEST_F(DnTcpRequests, ALineReadKeepsWhatFollowsTheLineForTheNextRead) {
  Engine.Requestor.ReadLine(Channel, nullptr, 1024);
  PeerWrite(Peer, "ab\r\ncd");
  // The event carries the line with its CR LF and 1, set when the line ended with an end of line;
  // "cd" stays in the cache.
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"line:ab\r\n|1"}));
  EXPECT_TRUE(Channel->CacheHasData());
  Engine.Requestor.ReadLine(Channel, nullptr, 1024);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(Engine.Events.Lines().size(), 1u) << "the rest of the cache is no line yet";
  PeerWrite(Peer, "ef\r\ngh\r\n");
  // Cached "cd" comes before the new bytes, giving "cdef\r\n"; "gh\r\n" is cached for the next
  // read.
  EXPECT_EQ(Engine.Events.WaitFor(2).back(), "line:cdef\r\n|1");
  // The third line comes from the cache alone.
  Engine.Requestor.ReadLine(Channel, nullptr, 1024);
  EXPECT_EQ(Engine.Events.WaitFor(3).back(), "line:gh\r\n|1");
  uint8_t Buffer[2];
  Engine.Requestor.Read(Channel, nullptr, Buffer, 2);
  PeerWrite(Peer, "ij");
  EXPECT_EQ(Engine.Events.WaitFor(4).back(), "read:ij");
}

TEST_F(DnTcpRequests, ALineWithoutEndOfLineEndsWhenItsBufferIsFull) {
  Engine.Requestor.ReadLine(Channel, nullptr, 8);
  PeerWrite(Peer, "abcd");
  std::this_thread::sleep_for(30ms);
  PeerWrite(Peer, "efgh");
  // Eight bytes fill the buffer of 8 with no end of line, so the line ends with 0.
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"line:abcdefgh|0"}));
}

TEST_F(DnTcpRequests, AStreamWriteGoesOutInChunksOfAtMost8192Bytes) {
  std::string Data(20000, '\0');
  // Index*7 makes the bytes vary, so a reordered or repeated chunk fails the comparison.
  for (size_t Index = 0; Index < Data.size(); ++Index) Data[Index] = static_cast<char>(Index * 7);
  std::vector<std::streamsize> Reads;
  std::atomic<bool> StreamDestroyed{false};
  Engine.Requestor.WriteStream(Channel, nullptr,
                               std::make_unique<TRecordingStream>(Data, &Reads, &StreamDestroyed));
  EXPECT_EQ(PeerReadAll(Peer, Data.size()), Data);
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"stream"}));
  EXPECT_TRUE(test::WaitUntil([&] { return StreamDestroyed.load(); }));
  // 20000 bytes are read as 8192 + 8192 + 3616.
  EXPECT_EQ(Reads, (std::vector<std::streamsize>{8192, 8192, 3616}));
}

TEST_F(DnTcpRequests, AQueueWriteSendsAndEmptiesTheQueue) {
  TDnDataQueue Queue(8192, 8192);
  const std::string Data(20000, 'q');
  Queue.AppendString(Data);
  Channel->RunRequest(new TDnTcpWriteRequest(Channel, nullptr, &Engine.Requestor, &Queue));
  EXPECT_EQ(PeerReadAll(Peer, Data.size()), Data);
  // The queue holds 20000 bytes; the write event reports only the last chunk, 20000 - 2 * 8192 =
  // 3616.
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"write:3616"}))
      << "reports the bytes of its last chunk";
  EXPECT_EQ(Queue.Size(), 0);
}

TEST_F(DnTcpRequests, AWriteReportsEveryByteItSentNotOnlyTheLastSend) {
  TWriteProbe Probe;
  const std::string Data = "0123456789";
  TDnTcpChannel Detached;
  // Built on a detached channel and a probe handler, with no engine involved.
  TDnTcpWriteRequest Request(&Detached, nullptr, &Probe,
                             reinterpret_cast<const uint8_t*>(Data.data()), 10);
  // Four of ten bytes sent: incomplete; another six make ten, and the handler is told 10, not 6.
  Request.SetTransferred(4);
  EXPECT_FALSE(Request.IsComplete()) << "six bytes are still to send";
  Request.SetTransferred(6);
  EXPECT_TRUE(Request.IsComplete());
  Request.CallHandler(nullptr);
  EXPECT_EQ(Probe.Reported, 10u);
}

TEST_F(DnTcpRequests, AStringWriteSendsFromItsOwnCopy) {
  auto Text = std::make_unique<std::string>(5000, 's');
  Engine.Requestor.WriteString(Channel, nullptr, *Text);
  // The caller's string is freed before anything is sent, so the write must send from its own
  // copy.
  Text.reset();
  EXPECT_EQ(PeerReadAll(Peer, 5000), std::string(5000, 's'));
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"write:5000"}));
}

}  // namespace orv

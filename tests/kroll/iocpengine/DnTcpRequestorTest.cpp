/*
 * Tests for TDnTcpRequestor, using the shared test engine and a channel posted on one end of a
 * socket pair. While the requestor is inactive, its calls take no references, close nothing and
 * raise no events. A handler that throws is logged at the requestor's log level, and the next
 * request on the channel still completes. Close always shuts the socket, and the close event
 * follows whether or not an OnClose handler is set.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "EngineTestSupport.h"
#include "TestSupport.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

}  // namespace

TEST(DnTcpRequestor, AnInactiveRequestorDoesNothing) {
  test::TRequestorEngine Engine;
  // Executor and reactor are switched on directly, leaving the requestor itself inactive.
  Engine.Executor.SetActive(true);
  Engine.Reactor.SetActive(true);
  int Peer = -1;
  TDnTcpChannel* Channel = Engine.PostedChannel(Peer);
  const int32_t References = Channel->RefCount();
  uint8_t Buffer[4];
  Engine.Requestor.Read(Channel, nullptr, Buffer, 4);
  Engine.Requestor.ReadLine(Channel, nullptr, 16);
  Engine.Requestor.WriteString(Channel, nullptr, "x");
  Engine.Requestor.Close(Channel, nullptr, true);
  // Had any call made a request, it would hold a reference on the channel.
  EXPECT_EQ(Channel->RefCount(), References) << "no request was made";
  EXPECT_FALSE(Channel->IsClosed());
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(Engine.Events.Lines().empty());
  // The test closes and removes the channel itself, as the requestor did nothing.
  Channel->CloseSocketHandle();
  Engine.Reactor.RemoveChannel(Channel);
  close(Peer);
}

TEST(DnTcpRequestor, AHandlerFailureIsLoggedAndTheChannelGoesOn) {
  test::TRequestorEngine Engine;
  std::atomic<int> Reads{0};
  // Handler failures are logged at this level, as the log check below expects.
  Engine.Requestor.SetLogLevel(TDnLogLevel::llSerious);
  Engine.Requestor.SetOnRead(
      [&](TDnThreadContext*, TDnTcpChannel*, void*, uint8_t* Buf, uint32_t Size) {
        if (++Reads == 1) throw std::runtime_error("handler broke");
        Engine.Events.Add(std::string(reinterpret_cast<char*>(Buf), Size));
      });
  Engine.Start();
  int Peer = -1;
  std::atomic<int> Destroyed{0};
  TDnTcpChannel* Channel = Engine.PostedChannel(Peer, &Destroyed);
  // Two 2-byte reads are queued; "abcd" completes both, "ab" going to the throwing first call and
  // "cd" to the second.
  Engine.Requestor.ReadString(Channel, nullptr, 2);
  Engine.Requestor.ReadString(Channel, nullptr, 2);
  ASSERT_EQ(write(Peer, "abcd", 4), 4);
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"cd"}));
  const auto Lines = Engine.Logger.Lines();
  // Exactly one log line, at the configured level, carrying the exception's text.
  ASSERT_EQ(Lines.size(), 1u);
  EXPECT_EQ(Lines[0].first, TDnLogLevel::llSerious);
  EXPECT_EQ(Lines[0].second, "handler broke");
  Engine.Requestor.Close(Channel, nullptr, true);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  close(Peer);
}

TEST(DnTcpRequestor, TheCloseEventComesAfterTheSocketIsClosedEvenWithoutAHandler) {
  test::TRequestorEngine Engine;
  Engine.Start();
  int Peer = -1;
  std::atomic<int> Destroyed{0};
  TDnTcpChannel* Channel = Engine.PostedChannel(Peer, &Destroyed);
  Engine.Requestor.Close(Channel, nullptr, false);
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"close"}));
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 1; }));
  EXPECT_EQ(Engine.Reactor.GetChannelCount(), 0) << "the reactor gave its reference back";

  // Switched off around SetOnClose while the handler is cleared.
  Engine.Requestor.SetActive(false);
  Engine.Requestor.SetOnClose(nullptr);
  Engine.Requestor.SetActive(true);
  int SecondPeer = -1;
  TDnTcpChannel* Second = Engine.PostedChannel(SecondPeer, &Destroyed);
  Engine.Requestor.Close(Second, nullptr, false);
  char Byte;
  // A read of 0 from the peer means end of file, so the socket was closed even with no close
  // handler set.
  EXPECT_EQ(read(SecondPeer, &Byte, 1), 0);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 2; }));
  close(Peer);
  close(SecondPeer);
}

}  // namespace orv

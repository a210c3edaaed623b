/*
 * Tests the TCP listener end to end. Two loopback clients connect; each accepted socket becomes a
 * channel through OnCreateChannel, is posted to the reactor and reaches OnClientConnect. That
 * handler starts a five-byte read, so bytes from a client show up as an engine event. Switching
 * the listener off must leave it shut down and log an accept failure as the last log line. Each
 * channel is then closed through the requestor until both are destroyed.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "EngineTestSupport.h"
#include "TestSupport.h"
#include "kroll/iocpengine/DnTcpListener.h"

namespace orv {

namespace {

// Opens a blocking loopback connection; a failed connect is reported through EXPECT_EQ and the
// descriptor is still returned.
int ConnectTo(uint16_t Port) {
  const int Socket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(Port);
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  return Socket;
}

}  // namespace

TEST(DnTcpListener, AcceptedConnectionsBecomePostedChannels) {
  test::TRequestorEngine Engine;
  Engine.Start();
  TDnTcpListener Listener;
  Listener.SetReactor(&Engine.Reactor);
  Listener.SetExecutor(&Engine.Executor);
  Listener.SetLogger(&Engine.Logger);
  Listener.SetAddress("127.0.0.1");
  // An unparsable address is rejected and the earlier one stays, as the next check shows.
  Listener.SetAddress("not an address");
  EXPECT_EQ(Listener.Address(), "127.0.0.1");
  // The port was free when probed; the listener binds it only when switched on.
  const auto Port = static_cast<uint16_t>(test::FreeTcpPort());
  Listener.SetPort(Port);
  std::atomic<int> Destroyed{0};
  std::atomic<int> Made{0};
  Listener.SetOnCreateChannel([&](TDnThreadContext*, int Socket, const sockaddr_in& Addr,
                                  TDnTcpReactor* Reactor, TDnTcpChannel*& Channel) {
    ++Made;
    Channel = new test::TCountedChannel(Reactor, Socket, &Destroyed);
    EXPECT_EQ(Addr.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
  });
  test::TEventRecorder Connected;
  Listener.SetOnClientConnect([&](TDnThreadContext*, TDnTcpChannel* Channel) {
    // The read starts inside the connect callback, so the "hello" written later is already awaited
    // and arrives as "read:hello".
    Engine.Requestor.ReadString(Channel, nullptr, 5);
    Connected.Add("client");
  });
  Listener.SetActive(true);
  const int First = ConnectTo(Port);
  const int Second = ConnectTo(Port);
  EXPECT_EQ(Connected.WaitFor(2).size(), 2u);
  EXPECT_EQ(Made.load(), 2);
  EXPECT_EQ(Engine.Reactor.GetChannelCount(), 2);
  ASSERT_EQ(write(First, "hello", 5), 5);
  EXPECT_EQ(Engine.Events.WaitFor(1), (std::vector<std::string>{"read:hello"}));
  Listener.SetActive(false);
  EXPECT_TRUE(Listener.IsShutdowned());
  const auto Log = Engine.Logger.Lines();
  ASSERT_FALSE(Log.empty());
  // The accept still pending at switch-off fails, and its error text is expected to be the last
  // thing logged.
  EXPECT_EQ(Log.back().second, "Failed to AcceptEx. Error code is 995");
  // Returning false keeps the walk going over every listed channel, closing each one.
  Engine.Reactor.ProcessChannelList(
      [&](TDnTcpChannel* Channel, void*) {
        Engine.Requestor.Close(Channel, nullptr, true);
        return false;
      },
      nullptr);
  EXPECT_TRUE(test::WaitUntil([&] { return Destroyed.load() == 2; }));
  // Client ends are closed only after both server-side channels are gone.
  close(First);
  close(Second);
}

}  // namespace orv

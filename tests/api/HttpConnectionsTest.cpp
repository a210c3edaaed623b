#include "api/HttpConnections.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace orv {

namespace {

using TClock = std::chrono::steady_clock;

// A global IPv6 address of this machine (not loopback, not link-local); empty when none.
std::string OwnOutsideAddress6() {
  ifaddrs* List = nullptr;
  if (getifaddrs(&List) != 0) return "";
  std::string Found;
  for (ifaddrs* Item = List; Item && Found.empty(); Item = Item->ifa_next) {
    if (!Item->ifa_addr || Item->ifa_addr->sa_family != AF_INET6) continue;
    const in6_addr& Address = reinterpret_cast<sockaddr_in6*>(Item->ifa_addr)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&Address) || IN6_IS_ADDR_LINKLOCAL(&Address)) continue;
    char Text[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &Address, Text, sizeof Text);
    Found = Text;
  }
  freeifaddrs(List);
  return Found;
}

// A socket connected to Port at Address (IPv4 or IPv6); -1 when the connect fails.
int Connect(const std::string& Address, int Port) {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  int Family = AF_INET;
  if (Address.find(':') != std::string::npos) {
    Family = AF_INET6;
    auto& V6 = reinterpret_cast<sockaddr_in6&>(Storage);
    V6.sin6_family = AF_INET6;
    V6.sin6_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET6, Address.c_str(), &V6.sin6_addr);
    Length = sizeof V6;
  } else {
    auto& V4 = reinterpret_cast<sockaddr_in&>(Storage);
    V4.sin_family = AF_INET;
    V4.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, Address.c_str(), &V4.sin_addr);
    Length = sizeof V4;
  }
  const int Fd = socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(Fd, reinterpret_cast<sockaddr*>(&Storage), Length) != 0) {
    close(Fd);
    return -1;
  }
  return Fd;
}

void Send(int Fd, const std::string& Text) { send(Fd, Text.data(), Text.size(), MSG_NOSIGNAL); }

// Whether the server closed Fd within Wait (end of stream or reset; nothing else was asked).
bool ClosedWithin(int Fd, std::chrono::milliseconds Wait) {
  pollfd Item{Fd, POLLIN, 0};
  if (poll(&Item, 1, static_cast<int>(Wait.count())) <= 0) return false;
  char Byte;
  return recv(Fd, &Byte, 1, MSG_DONTWAIT) <= 0;
}

// One request on Fd and its answer, read until the body "pong" is in or Wait passed.
std::string Ask(int Fd, bool KeepAlive, std::chrono::milliseconds Wait) {
  Send(Fd, std::string("GET /ping HTTP/1.1\r\nHost: x\r\n") +
               (KeepAlive ? "" : "Connection: close\r\n") + "\r\n");
  return test::ReadUntil(Fd, "pong", Wait);
}

// Whether the server ended Fd (end of stream or reset) within Wait; what it sends first is
// read and dropped.
bool EndedWithin(int Fd, std::chrono::milliseconds Wait) {
  const auto Until = TClock::now() + Wait;
  for (;;) {
    const auto Left =
        std::chrono::duration_cast<std::chrono::milliseconds>(Until - TClock::now()).count();
    pollfd Item{Fd, POLLIN, 0};
    if (Left <= 0 || poll(&Item, 1, static_cast<int>(Left)) <= 0) return false;
    char Buffer[4096];
    if (recv(Fd, Buffer, sizeof Buffer, MSG_DONTWAIT) <= 0) return true;
  }
}

// The head of a POST to /body that announces Length bytes of body.
std::string BodyHead(size_t Length) {
  return "POST /body HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(Length) +
         "\r\n\r\n";
}

class TServerRun {
 public:
  // MaxConnections: the server's cap. CountWith: a server whose connections this one's
  // per-address limits count too.
  explicit TServerRun(size_t MaxConnections = TGuardedHttpServer::kMaxConnections,
                      TGuardedHttpServer* CountWith = nullptr)
      : Server(nullptr, MaxConnections, CountWith) {
    Server.Get("/ping", [](const httplib::Request&, httplib::Response& Res) {
      Res.set_content("pong", "text/plain");
    });
    // Reads the whole body and answers with its size.
    Server.Post("/body", [this](const httplib::Request& Req, httplib::Response& Res,
                                const httplib::ContentReader& Reader) {
      Server.LimitBody(Req, 1024 * 1024);
      size_t Size = 0;
      const bool Read = Reader([&](const char*, size_t Length) {
        Size += Length;
        return true;
      });
      Res.set_content(Read ? std::to_string(Size) + " pong" : "unread", "text/plain");
    });
    // "::" takes IPv4 peers too (as ::ffff:a.b.c.d): two outside addresses of one machine.
    Port =
        test::OnFreeTcpPort([this](int Drawn) { return Bound = Server.BindToPort("::", Drawn); });
    if (!Bound) return;
    Thread = std::thread([this] { Server.listen_after_bind(); });
    while (!Server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TServerRun() {
    Server.Shutdown();
    if (Thread.joinable()) Thread.join();
  }
  TGuardedHttpServer Server;
  int Port = 0;
  bool Bound = false;
  std::thread Thread;
};

struct TSockets {
  ~TSockets() {
    for (int Fd : Fds)
      if (Fd >= 0) close(Fd);
  }
  std::vector<int> Fds;
};

// The port of Fd's own end (Peer: of the other end); -1 when it is not an internet socket.
int SocketPort(int Fd, bool Peer) {
  sockaddr_storage Address{};
  socklen_t Length = sizeof Address;
  auto* Raw = reinterpret_cast<sockaddr*>(&Address);
  if ((Peer ? getpeername(Fd, Raw, &Length) : getsockname(Fd, Raw, &Length)) != 0) return -1;
  if (Address.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in&>(Address).sin_port);
  if (Address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6&>(Address).sin6_port);
  return -1;
}

// This process's descriptor of the server's end of Client's connection to Port; -1 when
// there is none.
int ServerEndOf(int Client, int Port) {
  const int ClientPort = SocketPort(Client, false);
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator("/proc/self/fd", Error)) {
    const int Fd = std::atoi(Entry.path().filename().c_str());
    if (Fd != Client && SocketPort(Fd, false) == Port && SocketPort(Fd, true) == ClientPort)
      return Fd;
  }
  return -1;
}

}  // namespace

TEST(HttpConnections, TheHeadScannerFindsTheHeadsEndAsTheLibraryReadsIt) {
  const std::string Many = [] {
    std::string Text = "GET / HTTP/1.1\r\n";
    for (int Line = 0; Line < 100; ++Line) Text += "X-A: b\r\n";
    return Text;
  }();
  struct {
    std::string Data;
    THeadScanner::TState State;
    size_t Length;
  } Cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\n\r\nBODY", THeadScanner::TState::Complete, 27},
      {"GET / HTTP/1.1\r\n\r\n", THeadScanner::TState::Complete, 18},
      {"\r\n\r\n", THeadScanner::TState::Complete, 4},
      {"GET / HTTP/1.1\r\nHost: x\r\n", THeadScanner::TState::Incomplete, 0},
      // Lines ended by LF alone never end a head for the library.
      {"GET / HTTP/1.1\nHost: x\n\n", THeadScanner::TState::Incomplete, 0},
      {Many + "\r\n", THeadScanner::TState::Complete, Many.size() + 2},
      {Many + "X-A: b\r\n\r\n", THeadScanner::TState::TooLarge, 0},
      {"GET /" + std::string(70000, 'a'), THeadScanner::TState::TooLarge, 0},
      {"GET / HTTP/1.1\r\nX: " + std::string(65000, 'a') + "\r\n\r\n",
       THeadScanner::TState::Complete, 65023},
      {"GET / HTTP/1.1\r\nX: " + std::string(65600, 'a') + "\r\n\r\n",
       THeadScanner::TState::TooLarge, 0},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Data.substr(0, 40));
    THeadScanner Whole;
    EXPECT_EQ(Whole.Scan(Case.Data), Case.State);
    if (Case.State == THeadScanner::TState::Complete) {
      EXPECT_EQ(Whole.Length(), Case.Length);
    }
    // Byte by byte, the scan goes on where it stopped and ends the same way.
    THeadScanner Piecewise;
    THeadScanner::TState State = THeadScanner::TState::Incomplete;
    for (size_t Size = 1; Size <= Case.Data.size() && State == THeadScanner::TState::Incomplete;
         ++Size)
      State = Piecewise.Scan(std::string_view(Case.Data).substr(0, Size));
    EXPECT_EQ(State, Case.State);
    if (State == THeadScanner::TState::Complete) {
      EXPECT_EQ(Piecewise.Length(), Case.Length);
    }
  }
}

TEST(HttpConnections, SlowHeadsOfOneAddressNeverStopTheServerAnsweringOthers) {
  const std::string Outside4 = test::OwnOutsideAddress();
  const std::string Outside6 = OwnOutsideAddress6();
  if (Outside4.empty() || Outside6.empty())
    GTEST_SKIP() << "needs an outside IPv4 and an outside IPv6 address of this machine, to come "
                    "from two remote addresses (found \""
                 << Outside4 << "\" and \"" << Outside6 << "\")";
  test::TLogCapture Log;
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  // Sixteen connections from one address, each with a request line and no end of head.
  TSockets Slow;
  for (int Index = 0; Index < 16; ++Index) {
    Slow.Fds.push_back(Connect(Outside4, Run.Port));
    ASSERT_GE(Slow.Fds.back(), 0);
    Send(Slow.Fds.back(), "GET /ping HTTP/1.1\r\nX-Slow: 1\r\n");
  }
  // The ninth and later are closed at once; eight are held.
  size_t Closed = 0;
  for (int Fd : Slow.Fds) Closed += ClosedWithin(Fd, std::chrono::milliseconds(300));
  EXPECT_EQ(Closed, 8u);
  // This machine and the other address are answered meanwhile, at once.
  const int Here = Connect("127.0.0.1", Run.Port);
  EXPECT_NE(Ask(Here, false, std::chrono::seconds(1)).find("pong"), std::string::npos);
  close(Here);
  const int Other = Connect(Outside6, Run.Port);
  EXPECT_NE(Ask(Other, false, std::chrono::seconds(1)).find("pong"), std::string::npos);
  close(Other);
  // A new connection of the busy address is closed at once; one line tells.
  const int Again = Connect(Outside4, Run.Port);
  EXPECT_TRUE(ClosedWithin(Again, std::chrono::seconds(1)));
  close(Again);
  EXPECT_EQ(Log.CountContaining("[HTTP] ::ffff:" + Outside4 +
                                " - connections closed: more than 8 incomplete requests from one "
                                "address"),
            1u)
      << Log.Text();
  // Ten seconds after they started, the held heads are given up.
  size_t Ended = 0;
  for (int Fd : Slow.Fds) Ended += ClosedWithin(Fd, std::chrono::seconds(12));
  EXPECT_EQ(Ended, 16u);

  // Idle keep-alive connections of an address make room for its new ones first.
  TSockets Idle;
  for (int Index = 0; Index < 8; ++Index) {
    Idle.Fds.push_back(Connect(Outside6, Run.Port));
    EXPECT_NE(Ask(Idle.Fds.back(), true, std::chrono::seconds(2)).find("pong"), std::string::npos);
  }
  const int Ninth = Connect(Outside6, Run.Port);
  Send(Ninth, "GET /ping HTTP/1.1\r\n");
  size_t Given = 0;
  for (int Fd : Idle.Fds) Given += ClosedWithin(Fd, std::chrono::milliseconds(500));
  EXPECT_EQ(Given, 1u);
  EXPECT_FALSE(ClosedWithin(Ninth, std::chrono::milliseconds(200)));
  Send(Ninth, "Host: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(test::ReadUntil(Ninth, "pong", std::chrono::seconds(1)).find("pong"),
            std::string::npos);
  close(Ninth);
}

TEST(HttpConnections, AcceptedConnectionsAreClosedOnExec) {
  // A program the process starts must never hold a client's connection open.
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  TSockets Client;
  Client.Fds.push_back(Connect("127.0.0.1", Run.Port));
  ASSERT_GE(Client.Fds[0], 0);
  // Answered and kept alive: the connection has been taken in and is still open.
  ASSERT_NE(Ask(Client.Fds[0], true, std::chrono::seconds(5)).find("pong"), std::string::npos);
  const int ServerEnd = ServerEndOf(Client.Fds[0], Run.Port);
  ASSERT_GE(ServerEnd, 0);
  EXPECT_NE(fcntl(ServerEnd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(HttpConnections, LoopbackPeersAreExemptButStillTimedOut) {
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  TSockets Slow;
  for (int Index = 0; Index < 12; ++Index) {
    Slow.Fds.push_back(Connect("127.0.0.1", Run.Port));
    Send(Slow.Fds.back(), "GET /ping HTTP/1.1\r\n");
  }
  size_t Closed = 0;
  for (int Fd : Slow.Fds) Closed += ClosedWithin(Fd, std::chrono::milliseconds(200));
  EXPECT_EQ(Closed, 0u);
  const int Here = Connect("127.0.0.1", Run.Port);
  EXPECT_NE(Ask(Here, false, std::chrono::seconds(1)).find("pong"), std::string::npos);
  close(Here);
  // Headers sent a line every few seconds do not hold a connection past ten seconds.
  const auto Start = TClock::now();
  const int Trickle = Connect("127.0.0.1", Run.Port);
  Send(Trickle, "GET /ping HTTP/1.1\r\n");
  bool Ended = false;
  while (!Ended && TClock::now() - Start < std::chrono::seconds(20)) {
    Ended = ClosedWithin(Trickle, std::chrono::seconds(3));
    if (!Ended) Send(Trickle, "X-Trickle: 1\r\n");
  }
  EXPECT_TRUE(Ended);
  EXPECT_GE(TClock::now() - Start, std::chrono::seconds(9));
  EXPECT_LT(TClock::now() - Start, std::chrono::seconds(14));
  close(Trickle);
}

TEST(HttpConnections, ARemoteAddressHoldsAtMost32ConnectionsWhateverTheyAreDoing) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "needs an outside IPv4 address of this machine";
  test::TLogCapture Log;
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  // Thirty-two requests of one address busy with their bodies: none waits for a head. Each
  // asks for "100 Continue", which comes once its head is read, before the next connects:
  // heads sent faster than the server reads them would count as waiting ones.
  TSockets Busy;
  const std::string Head = BodyHead(100);
  for (int Index = 0; Index < 32; ++Index) {
    Busy.Fds.push_back(Connect(Outside, Run.Port));
    ASSERT_GE(Busy.Fds.back(), 0);
    Send(Busy.Fds.back(), Head.substr(0, Head.size() - 2) + "Expect: 100-continue\r\n\r\n");
    ASSERT_NE(test::ReadUntil(Busy.Fds.back(), "100 Continue\r\n\r\n", std::chrono::seconds(10))
                  .find("100 Continue"),
              std::string::npos)
        << Index;
    Send(Busy.Fds.back(), "x");
  }
  // Each read of a body waits 5 s at most: the checks below stay well within that.
  size_t Closed = 0;
  for (int Fd : Busy.Fds) Closed += ClosedWithin(Fd, std::chrono::milliseconds(1));
  EXPECT_EQ(Closed, 0u);
  // One more of that address is closed at once; this machine is answered meanwhile.
  const int Extra = Connect(Outside, Run.Port);
  EXPECT_TRUE(ClosedWithin(Extra, std::chrono::seconds(1)));
  close(Extra);
  const int Here = Connect("127.0.0.1", Run.Port);
  EXPECT_NE(Ask(Here, false, std::chrono::seconds(1)).find("pong"), std::string::npos);
  close(Here);
  EXPECT_EQ(Log.CountContaining("[HTTP] ::ffff:" + Outside +
                                " - connections closed: more than 32 connections from one "
                                "address"),
            1u)
      << Log.Text();
  // Once one of them is idle, a new connection of the address takes its place.
  Send(Busy.Fds[0], std::string(99, 'x'));
  EXPECT_NE(test::ReadUntil(Busy.Fds[0], "pong", std::chrono::seconds(2)).find("100 pong"),
            std::string::npos);
  const int Next = Connect(Outside, Run.Port);
  EXPECT_TRUE(ClosedWithin(Busy.Fds[0], std::chrono::seconds(1)));
  EXPECT_NE(Ask(Next, false, std::chrono::seconds(2)).find("pong"), std::string::npos);
  close(Next);
  for (size_t Index = 1; Index < Busy.Fds.size(); ++Index)
    EXPECT_FALSE(ClosedWithin(Busy.Fds[Index], std::chrono::milliseconds(1))) << Index;
}

TEST(HttpConnections, ServersThatCountTogetherHoldOneAddressToOneBound) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "needs an outside IPv4 address of this machine";
  test::TLogCapture Log;
  {
    TServerRun First;
    TServerRun Second(TGuardedHttpServer::kMaxConnections, &First.Server);
    ASSERT_TRUE(First.Bound && Second.Bound);
    // 24 busy requests to each, in turns, each head known read (its "100 Continue" came)
    // before the next connects: 32 are held in all, the rest closed at once.
    const std::string Head = BodyHead(100);
    TSockets Busy;
    size_t Held = 0;
    for (int Index = 0; Index < 48; ++Index) {
      Busy.Fds.push_back(Connect(Outside, Index % 2 ? Second.Port : First.Port));
      ASSERT_GE(Busy.Fds.back(), 0);
      Send(Busy.Fds.back(), Head.substr(0, Head.size() - 2) + "Expect: 100-continue\r\n\r\n");
      if (test::ReadUntil(Busy.Fds.back(), "100 Continue\r\n\r\n", std::chrono::seconds(10))
              .find("100 Continue") == std::string::npos)
        continue;
      Send(Busy.Fds.back(), "x");
      ++Held;
    }
    EXPECT_EQ(Held, 32u);
    size_t Open = 0;
    for (int Fd : Busy.Fds) Open += !ClosedWithin(Fd, std::chrono::milliseconds(1));
    EXPECT_EQ(Open, 32u);
    EXPECT_EQ(Log.CountContaining("[HTTP] ::ffff:" + Outside +
                                  " - connections closed: more than 32 connections from one "
                                  "address"),
              1u)
        << Log.Text();
    // A server that counts alone still takes the address in.
    TServerRun Alone;
    ASSERT_TRUE(Alone.Bound);
    const int Fd = Connect(Outside, Alone.Port);
    EXPECT_NE(Ask(Fd, false, std::chrono::seconds(2)).find("pong"), std::string::npos);
    close(Fd);
  }
  {
    // Heads that never end, six to each: eight are held in all.
    TServerRun First;
    TServerRun Second(TGuardedHttpServer::kMaxConnections, &First.Server);
    ASSERT_TRUE(First.Bound && Second.Bound);
    TSockets Slow;
    for (int Index = 0; Index < 12; ++Index) {
      Slow.Fds.push_back(Connect(Outside, Index < 6 ? First.Port : Second.Port));
      ASSERT_GE(Slow.Fds.back(), 0);
      Send(Slow.Fds.back(), "GET /ping HTTP/1.1\r\nX-Slow: 1\r\n");
    }
    size_t Closed = 0;
    for (int Fd : Slow.Fds) Closed += ClosedWithin(Fd, std::chrono::milliseconds(500));
    EXPECT_EQ(Closed, 4u);
  }
}

TEST(HttpConnections, TheLast64PlacesAreKeptForThisMachine) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "needs an outside IPv4 address of this machine";
  // 961 connections here and their 961 ends in the server.
  if (!test::RaiseOpenFileLimit(4096)) GTEST_SKIP() << "needs 4096 open files (ulimit -n)";
  test::TLogCapture Log;
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  // Each held connection sends a whole head and then a body that keeps coming, 1,000 bytes
  // a second: well within its time however slowly the connections are taken in, where a
  // head left unfinished would be given up ten seconds after its connection's start.
  TSockets Held;
  const std::string Piece(1000, 'b');
  auto Fed = TClock::now();
  const auto FeedWhenDue = [&] {
    if (TClock::now() - Fed < std::chrono::seconds(1)) return;
    for (int Fd : Held.Fds) send(Fd, Piece.data(), Piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    Fed = TClock::now();
  };
  for (size_t Index = 0;
       Index < TGuardedHttpServer::kMaxConnections - TGuardedHttpServer::kLoopbackReserve;
       ++Index) {
    Held.Fds.push_back(Connect("127.0.0.1", Run.Port));
    ASSERT_GE(Held.Fds.back(), 0);
    Send(Held.Fds.back(), BodyHead(1024 * 1024));
    FeedWhenDue();
  }
  // Each is taken in on a thread of its own, in no set order: until all are in, a remote
  // peer may still find a place, so it tries again (closing what it got) for a while, long
  // enough for a sanitizer build on a busy machine to start 960 threads.
  bool Refused = false;
  for (const auto Until = TClock::now() + std::chrono::seconds(120);
       !Refused && TClock::now() < Until;) {
    const int Away = Connect(Outside, Run.Port);
    Refused = ClosedWithin(Away, std::chrono::seconds(1));
    close(Away);
    FeedWhenDue();
  }
  EXPECT_TRUE(Refused);
  EXPECT_EQ(Log.CountContaining("[HTTP] ::ffff:" + Outside +
                                " - connection closed: the server holds its most connections"),
            1u)
      << Log.Text();
  const int Here = Connect("127.0.0.1", Run.Port);
  EXPECT_NE(Ask(Here, false, std::chrono::seconds(10)).find("pong"), std::string::npos);
  close(Here);
}

TEST(HttpConnections, TheCapIsLoweredToWhatTheOpenFileLimitHoldsKeepingThisMachinesPlaces) {
  struct {
    uint64_t OpenFiles;
    size_t Listeners;
    size_t Cap;
  } Cases[] = {
      {65536, 2, 1024}, {2304, 2, 1024}, {2303, 2, 1023}, {1280, 1, 1024},
      {1279, 1, 1023},  {1024, 1, 768},  {1024, 2, 384},  {384, 2, 64},
      {300, 2, 64},     {0, 1, 64},      {100000, 0, 1024},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.OpenFiles) + " files, " + std::to_string(Case.Listeners) +
                 " listeners");
    EXPECT_EQ(TGuardedHttpServer::ConnectionCapFor(Case.OpenFiles, Case.Listeners), Case.Cap);
  }
}

TEST(HttpConnections, ALoweredCapStillKeepsItsLast64PlacesForThisMachine) {
  const std::string Outside = test::OwnOutsideAddress();
  if (Outside.empty()) GTEST_SKIP() << "needs an outside IPv4 address of this machine";
  // Two listeners in 400 files: 72 places each, 8 of them for other machines.
  const size_t Cap = TGuardedHttpServer::ConnectionCapFor(400, 2);
  ASSERT_EQ(Cap, 72u);
  test::TLogCapture Log;
  TServerRun Run(Cap);
  ASSERT_TRUE(Run.Bound);
  EXPECT_EQ(Run.Server.MaxConnections(), Cap);
  // Connections of this machine, each known taken in (its first request answered) before
  // the next: the server takes connections in on threads of their own, in no set order.
  // Each then holds half of a second head, given up 10 s after the first answer.
  TSockets Held;
  const auto Hold = [&Held, &Run] {
    Held.Fds.push_back(Connect("127.0.0.1", Run.Port));
    Send(Held.Fds.back(), "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\n");
    return test::ReadUntil(Held.Fds.back(), "pong", std::chrono::seconds(5)).find("pong") !=
           std::string::npos;
  };
  for (size_t Index = 0; Index < Cap - TGuardedHttpServer::kLoopbackReserve; ++Index)
    ASSERT_TRUE(Hold()) << Index;
  const int Away = Connect(Outside, Run.Port);
  EXPECT_TRUE(ClosedWithin(Away, std::chrono::seconds(2)));
  close(Away);
  EXPECT_EQ(Log.CountContaining("[HTTP] ::ffff:" + Outside +
                                " - connection closed: the server holds its most connections"),
            1u)
      << Log.Text();
  // This machine still has its 64 places, and then no more.
  for (size_t Index = 0; Index < TGuardedHttpServer::kLoopbackReserve; ++Index)
    ASSERT_TRUE(Hold()) << Index;
  const int More = Connect("127.0.0.1", Run.Port);
  EXPECT_TRUE(ClosedWithin(More, std::chrono::seconds(2)));
  close(More);
}

TEST(HttpConnections, ABurstOfConnectsIsTakenInWithoutWaitingForARetry) {
  // A connect that finds the listener's accept queue full is dropped by the kernel and
  // tried again a second later: a burst from anywhere would delay this machine's requests.
  if (!test::RaiseOpenFileLimit(4096)) GTEST_SKIP() << "needs 4096 open files (ulimit -n)";
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_port = htons(static_cast<uint16_t>(Run.Port));
  inet_pton(AF_INET, "127.0.0.1", &Address.sin_addr);
  TSockets Burst;
  std::vector<pollfd> Pending;
  const auto Start = TClock::now();
  for (int Index = 0; Index < 400; ++Index) {
    const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(Fd, 0);
    Burst.Fds.push_back(Fd);
    if (connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0) {
      ASSERT_EQ(errno, EINPROGRESS);
    }
    Pending.push_back({Fd, POLLOUT, 0});
  }
  size_t Connected = 0;
  while (Connected < Pending.size() && TClock::now() - Start < std::chrono::seconds(5)) {
    if (poll(Pending.data(), Pending.size(), 100) <= 0) continue;
    for (pollfd& Item : Pending) {
      if (Item.fd < 0 || Item.revents == 0) continue;
      int Error = 0;
      socklen_t Length = sizeof Error;
      getsockopt(Item.fd, SOL_SOCKET, SO_ERROR, &Error, &Length);
      EXPECT_EQ(Error, 0);
      Item.fd = -1;
      ++Connected;
    }
  }
  EXPECT_EQ(Connected, Pending.size());
  EXPECT_LT(TClock::now() - Start, std::chrono::milliseconds(900));
  const int Here = Connect("127.0.0.1", Run.Port);
  // Answered once the listener has taken in the burst before it (slow in a sanitizer build).
  EXPECT_NE(Ask(Here, false, std::chrono::seconds(30)).find("pong"), std::string::npos);
  close(Here);
}

TEST(HttpConnections, ABodyGets20SecondsAndOneMoreForEvery500BytesThatCame) {
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  // One body trickles a byte every 4 s; another comes at 1,000 bytes a second, so its
  // 24 seconds are within its time.
  const int Trickle = Connect("127.0.0.1", Run.Port);
  const int Steady = Connect("127.0.0.1", Run.Port);
  Send(Trickle, BodyHead(16000));
  Send(Steady, BodyHead(24000));
  const auto Start = TClock::now();
  bool TrickleEnded = false;
  auto TrickleEnd = Start;
  for (int Second = 0; Second < 24; ++Second) {
    Send(Steady, std::string(1000, 's'));
    if (Second % 4 == 0 && !TrickleEnded) Send(Trickle, "t");
    const auto Next = Start + std::chrono::seconds(Second + 1);
    if (!TrickleEnded && EndedWithin(Trickle, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  Next - TClock::now()))) {
      TrickleEnded = true;
      TrickleEnd = TClock::now();
    }
    std::this_thread::sleep_until(Next);
  }
  EXPECT_NE(test::ReadUntil(Steady, "pong", std::chrono::seconds(2)).find("24000 pong"),
            std::string::npos);
  ASSERT_TRUE(TrickleEnded);
  EXPECT_GE(TrickleEnd - Start, std::chrono::seconds(19));
  EXPECT_LE(TrickleEnd - Start, std::chrono::seconds(22));
  close(Trickle);
  close(Steady);
}

TEST(HttpConnections, EachHeadHasItsOwnTenSecondsFromThePreviousAnswer) {
  TServerRun Run;
  ASSERT_TRUE(Run.Bound);
  const auto Start = TClock::now();
  const int Fd = Connect("127.0.0.1", Run.Port);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_NE(Ask(Fd, true, std::chrono::seconds(1)).find("pong"), std::string::npos);
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // A request and the first half of the next one in one piece: the second half comes after
  // the connection's first ten seconds.
  Send(Fd, "GET /ping HTTP/1.1\r\nHost: x\r\n\r\nGET /ping HTTP/1.1\r\n");
  EXPECT_NE(test::ReadUntil(Fd, "pong", std::chrono::seconds(1)).find("pong"), std::string::npos);
  std::this_thread::sleep_until(Start + std::chrono::seconds(11));
  Send(Fd, "Host: x\r\n\r\n");
  EXPECT_NE(test::ReadUntil(Fd, "pong", std::chrono::seconds(1)).find("pong"), std::string::npos);
  // A later head that never ends is given up ten seconds after the answer before it.
  const auto Answered = TClock::now();
  Send(Fd, "GET /ping HTTP/1.1\r\n");
  EXPECT_TRUE(ClosedWithin(Fd, std::chrono::seconds(12)));
  EXPECT_GE(TClock::now() - Answered, std::chrono::seconds(9));
  close(Fd);
}

}  // namespace orv

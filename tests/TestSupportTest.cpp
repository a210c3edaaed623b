// The ports the test support hands out, and the service started again when another program
// took its port.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/StrFormat.h"
#include "fakes/TestCertificates.h"
#include "platform/UniqueFd.h"

namespace orv {

namespace {

// A socket listening on 0.0.0.0:Port, as another program would hold it, for the caller to
// close; -1 when the port is taken.
int ListenOnAnyAddress(int Port) {
  TUniqueFd Socket(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  if (bind(Socket.Get(), reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      listen(Socket.Get(), 4) != 0)
    return -1;
  return Socket.Release();
}

}  // namespace

TEST(TestSupport, FreePortsLieOutsideTheEphemeralRangeAndAreFreeOnEveryAddress) {
  int EphemeralLow = 0, EphemeralHigh = 0;
  std::ifstream Range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(Range >> EphemeralLow >> EphemeralHigh);
  std::set<int> Seen;
  for (int Draw = 0; Draw < 200; ++Draw) {
    const int Port = test::FreeTcpPort();
    EXPECT_GT(Port, 1024);
    EXPECT_LE(Port, 65535);
    EXPECT_TRUE(Port < EphemeralLow || Port > EphemeralHigh)
        << Port << " is in the ephemeral range " << EphemeralLow << "-" << EphemeralHigh;
    EXPECT_TRUE(Seen.insert(Port).second) << Port << " was handed out twice";
    EXPECT_GE(TUniqueFd(ListenOnAnyAddress(Port)).Get(), 0)
        << "0.0.0.0:" << Port << " cannot be bound";
  }
}

TEST(TestSupport, APortTakenBeforeTheServiceBindsItIsExchangedForANewOne) {
  struct TCase {
    const char* What;
    bool HttpsTaken;  // else the HTTP port is
  };
  for (const TCase& Case : {TCase{"HTTP port", false}, TCase{"HTTPS port", true}}) {
    SCOPED_TRACE(Case.What);
    test::TTempDir Dir;
    const test::TTestCertificates& Certs = test::SharedTestCertificates();
    std::vector<int> Ports;  // the HTTP port of each start
    int HttpsPort = 0;
    std::optional<TUniqueFd> Taker;
    auto Service = test::StartServiceOnFreePort([&](int Port) {
      EXPECT_LT(Ports.size(), 2u) << "started a third time";
      HttpsPort = test::FreeTcpPort();
      if (Ports.empty()) {
        // Bound by "another program" between the draw and the start.
        Taker.emplace(ListenOnAnyAddress(Case.HttpsTaken ? HttpsPort : Port));
        EXPECT_GE(Taker->Get(), 0);
      } else if (Case.HttpsTaken) {
        EXPECT_GE(TUniqueFd(ListenOnAnyAddress(Ports[0])).Get(), 0)
            << "the first service still runs";
      }
      Ports.push_back(Port);
      test::WriteTextFile(
          Dir.File("orvanta.ini"),
          Format("[viewer_web]\nport=%d\nhttps_port=%d\ntls=%s\ncert_file=%s\nkey_file=%s\n"
                 "[reconcile]\nenabled=No\n[log]\npath=%s\n",
                 Port, HttpsPort, Case.HttpsTaken ? "Yes" : "No", Certs.ServerCert, Certs.ServerKey,
                 Dir.File("service.log")));
      return std::make_unique<test::TServiceProcess>(
          Dir.Path().string(), std::vector<std::string>{},
          std::vector<std::string>{"ProgramData=" + Dir.Path().string()});
    });
    ASSERT_EQ(Ports.size(), 2u);
    EXPECT_NE(Ports[0], Ports[1]);
    const std::string Running =
        Case.HttpsTaken ? Format("Running on HTTP port %d and HTTPS port %d", Ports[1], HttpsPort)
                        : Format("Running on port %d", Ports[1]);
    EXPECT_TRUE(Service->WaitForOutput(Running)) << Service->Output();
    EXPECT_FALSE(Service->ReportsPortTaken()) << Service->Output();
    const TUniqueFd Client(test::ConnectLoopback(static_cast<uint16_t>(Ports[1])));
    EXPECT_GE(Client.Get(), 0);
  }
}

}  // namespace orv

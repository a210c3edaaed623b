/*
 * Pins how a request's peer is classified. IsLoopbackHost accepts "localhost" in any case,
 * 127.x.x.x literals and bracketed IPv6 loopback, each with an optional valid port, and rejects
 * look-alikes. In these cases TPeer::FromRequest counts a loopback address as this machine only
 * under one Host header naming a loopback host. LockOutKey gives such a peer under another host
 * name a key apart from its bare address.
 */
#include "api/RequestPeer.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {

TEST(RequestPeer, LoopbackHostsAreLocalhostLoopbackAddressesAndNothingElse) {
  // Ports up to 65535 pass. "127.1", an unbracketed "::1" and a port of six digits do not.
  for (const char* Host : {"localhost", "LOCALHOST", "localhost:8082", "127.0.0.1", "127.0.0.1:80",
                           "127.255.255.254:65535", "[::1]", "[::1]:8443", "[0:0::1]:1"})
    EXPECT_TRUE(IsLoopbackHost(Host)) << Host;
  for (const char* Host :
       {"", "evil.example", "evil.example:8082", "localhost.evil.example", "127.0.0.1.nip.io",
        "127.0.0.1:", "127.0.0.1:80x", "127.0.0.1:123456", "localhost:8082:1", "::1", "[::1",
        "[::1]x", "[::2]", "[::ffff:127.0.0.1]", "128.0.0.1", "10.0.0.1:8082", "127.1",
        " localhost", "localhost ", "user@localhost", "0.0.0.0"})
    EXPECT_FALSE(IsLoopbackHost(Host)) << Host;
}

TEST(RequestPeer, ThisMachineNeedsALoopbackAddressUnderALoopbackHost) {
  struct {
    const char* Address;
    const char* Host;
    size_t HostCount;
    bool ThisMachine;
  } Cases[] = {
      {"127.0.0.1", "localhost:8082", 1, true},
      {"::1", "[::1]:8082", 1, true},
      {"::ffff:127.0.0.1", "127.0.0.1", 1, true},
      {"127.0.0.1", "rebound.example:8082", 1, false},
      {"127.0.0.1", "", 0, false},
      {"127.0.0.1", "localhost", 2, false},
      {"192.0.2.7", "localhost", 1, false},
      {"192.0.2.7", "192.0.2.7", 1, false},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Address) + " Host " + Case.Host);
    // HostCount is how many Host headers came. Both none and two fail, even for "localhost".
    const TPeer Peer = TPeer::FromRequest(Case.Address, Case.Host, Case.HostCount);
    EXPECT_EQ(Peer.IsThisMachine(), Case.ThisMachine);
    // The address comes back exactly as given, the IPv4-mapped form included.
    EXPECT_EQ(Peer.Address(), Case.Address);
  }
  // A call from inside the process has an address alone.
  EXPECT_TRUE(TPeer("127.0.0.1").IsThisMachine());
  EXPECT_TRUE(TPeer(std::string("::1")).IsThisMachine());
  EXPECT_FALSE(TPeer("10.0.0.1").IsThisMachine());
  EXPECT_FALSE(TPeer("").IsThisMachine());
}

TEST(RequestPeer, ALoopbackPeerUnderAnotherHostHasALockOutKeyOfItsOwn) {
  struct {
    const char* Address;
    const char* Host;
    const char* Key;
  } Cases[] = {
      {"127.0.0.1", "localhost:8082", "127.0.0.1"},
      {"127.0.0.1", "evil.test", "127.0.0.1 under another host name"},
      {"127.0.0.1", "", "127.0.0.1 under another host name"},
      {"::1", "rebound.example", "::1 under another host name"},
      {"192.0.2.7", "localhost", "192.0.2.7"},
      {"192.0.2.7", "evil.test", "192.0.2.7"},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Address) + " Host " + Case.Host);
    // The suffix appears only for a loopback address under a non-loopback or empty host. Any other
    // address keeps its bare form, whatever the host.
    EXPECT_EQ(TPeer::FromRequest(Case.Address, Case.Host).LockOutKey(), Case.Key);
  }
  EXPECT_EQ(TPeer("127.0.0.1").LockOutKey(), "127.0.0.1");
  EXPECT_EQ(TPeer("10.0.0.1").LockOutKey(), "10.0.0.1");
}

}  // namespace orv

/*
 * Decides whether a request comes from this machine, from its peer address and its "Host" header.
 * IsLoopbackHost accepts a bracketed IPv6 literal, or a name or IPv4 address, each with an
 * optional port. FromRequest combines that with a loopback peer address. The constructors fix the
 * lock-out key once.
 */
#include "api/RequestPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "api/AdminLogins.h"
#include "core/MiscUtils.h"

namespace orv {

namespace {

bool IsPort(std::string_view Text) {
  return !Text.empty() && Text.size() <= 5 &&
         std::all_of(Text.begin(), Text.end(),
                     [](char Ch) { return std::isdigit(static_cast<unsigned char>(Ch)); });
}

bool IsLoopbackV4(const std::string& Text) {
  in_addr V4{};
  // ntohl puts the first octet in the top byte, so shifting right by 24 leaves it for the 127
  // check.
  return inet_pton(AF_INET, Text.c_str(), &V4) == 1 && (ntohl(V4.s_addr) >> 24) == 127;
}

}  // namespace

bool IsLoopbackHost(std::string_view Host) {
  if (Host.empty()) return false;
  if (Host.front() == '[') {
    const size_t Close = Host.find(']');
    if (Close == std::string_view::npos) return false;
    const std::string_view Rest = Host.substr(Close + 1);
    // After ']' only nothing or ":digits" may follow, so "[::1]x" gives false.
    if (!Rest.empty() && !(Rest.front() == ':' && IsPort(Rest.substr(1)))) return false;
    const std::string Inside(Host.substr(1, Close - 1));
    in6_addr V6{};
    return inet_pton(AF_INET6, Inside.c_str(), &V6) == 1 && IN6_IS_ADDR_LOOPBACK(&V6);
  }
  std::string_view Name = Host;
  // A bare IPv6 address fails here: for "::1" the text after the first colon is ":1", which is not
  // a port.
  const size_t Colon = Host.find(':');
  if (Colon != std::string_view::npos) {
    if (!IsPort(Host.substr(Colon + 1))) return false;
    Name = Host.substr(0, Colon);
  }
  return LowerAscii(Name) == "localhost" || IsLoopbackV4(std::string(Name));
}

TPeer::TPeer(std::string Address, bool ThisMachine)
    : FAddress(std::move(Address)), FThisMachine(ThisMachine), FLockOutKey(FAddress) {
  if (!FThisMachine && IsLoopbackPeer(FAddress)) FLockOutKey += " under another host name";
}

TPeer::TPeer(std::string Address) : TPeer(Address, IsLoopbackPeer(Address)) {}

TPeer::TPeer(const char* Address) : TPeer(std::string(Address ? Address : "")) {}

TPeer TPeer::FromRequest(std::string Address, std::string_view Host, size_t HostCount) {
  // Several Host headers, or none, name no single host, so such a request is never this machine.
  const bool Here = IsLoopbackPeer(Address) && HostCount == 1 && IsLoopbackHost(Host);
  return TPeer(std::move(Address), Here);
}

}  // namespace orv

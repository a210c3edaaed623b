#pragma once
// Who sent a request, as every "this machine only" rule sees it: the access gate, the
// built-in administration password and the routes served only on the server itself.
//
// A loopback peer counts as this machine only when the request's "Host" names a loopback
// host too. A browser page of another site reaching the server through a name that
// resolves to 127.0.0.1 (DNS rebinding) sends that name as its Host, and is then a peer
// from another machine.

#include <string>
#include <string_view>

namespace orv {

// True for "localhost" (any case), an IPv4 address in 127.0.0.0/8 and "[::1]", each bare
// or followed by ":port". Anything else (an empty value, another name, an address with
// text around it) gives false.
bool IsLoopbackHost(std::string_view Host);

class TPeer {
 public:
  // A caller inside the process (tools, tests), which has no Host: this machine exactly
  // when Address is a loopback address.
  TPeer(std::string Address);  // NOLINT: implicit by design, an address is a peer
  TPeer(const char* Address);  // NOLINT
  // A request the HTTP server received from Address; Host is its "Host" header value,
  // HostCount the number of "Host" headers it carried (more than one names nothing).
  static TPeer FromRequest(std::string Address, std::string_view Host, size_t HostCount = 1);

  // The peer's IP address, as log lines show it.
  const std::string& Address() const { return FAddress; }
  // The one "from this machine" decision.
  bool IsThisMachine() const { return FThisMachine; }
  // What failed logins are counted and locked out under: the address; for a loopback peer
  // that is not this machine, the address followed by " under another host name", so that
  // a page on a rebinding name cannot lock this machine out of its own logins.
  const std::string& LockOutKey() const { return FLockOutKey; }

 private:
  TPeer(std::string Address, bool ThisMachine);
  std::string FAddress;
  bool FThisMachine;
  std::string FLockOutKey;
};

}  // namespace orv

#pragma once
// What the administration and access logins decide with: a constant-time comparison of
// secrets, the loopback test of a peer address and the per-address lock-out after failed
// logins. Thread-safe.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace orv {

// True when A and B are equal; the time taken does not depend on where they differ or on
// their lengths (both are hashed first, then the digests compared in constant time).
bool ConstantTimeEquals(std::string_view A, std::string_view B);

// True for an IPv4 address in 127.0.0.0/8, the IPv6 loopback "::1" and an IPv4-mapped
// loopback ("::ffff:127.0.0.1"), with or without brackets. Names (such as "localhost")
// are not addresses and give false.
bool IsLoopbackPeer(const std::string& Address);

// Failed logins per peer (its address, or TPeer::LockOutKey): kMaxFailures failures within
// kWindow lock it out for kLockOut. At most kMaxAddresses addresses are remembered; when a new one comes
// while full, the one seen longest ago is forgotten.
class TLoginThrottle {
 public:
  using TClock = std::chrono::steady_clock;
  using TNow = std::function<TClock::time_point()>;

  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::minutes kWindow{5};
  static constexpr std::chrono::minutes kLockOut{5};
  static constexpr std::size_t kMaxAddresses = 4096;

  explicit TLoginThrottle(TNow Now = [] { return TClock::now(); });

  bool IsLockedOut(const std::string& Address);
  // Counts a failure; true when it starts a lock-out (the caller logs that once).
  bool RecordFailure(const std::string& Address);
  void Reset();

 private:
  struct TEntry {
    std::vector<TClock::time_point> Failures;  // within the window, oldest first
    TClock::time_point LockedUntil{};
    TClock::time_point LastSeen{};
  };
  void Prune(TClock::time_point Now);

  TNow FNow;
  std::mutex FLock;
  std::unordered_map<std::string, TEntry> FEntries;
};

}  // namespace orv

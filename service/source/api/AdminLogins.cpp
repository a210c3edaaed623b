/*
 * Provides the login protection helpers. Secrets are compared by hashing both with SHA-256 and
 * comparing the digests with CRYPTO_memcmp. Textual peer addresses are tested for loopback in
 * IPv4, IPv6 and IPv4-mapped form. TLoginThrottle keeps failure times per address within a sliding
 * window and locks an address out once kMaxFailures accumulate. Under FLock it prunes expired data
 * on every call and uses the injected clock.
 */
#include "api/AdminLogins.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <algorithm>

namespace orv {

namespace {

void Digest(std::string_view Text, unsigned char (&Out)[SHA256_DIGEST_LENGTH]) {
  SHA256(reinterpret_cast<const unsigned char*>(Text.data()), Text.size(), Out);
}

}  // namespace

bool ConstantTimeEquals(std::string_view A, std::string_view B) {
  unsigned char DigestA[SHA256_DIGEST_LENGTH];
  unsigned char DigestB[SHA256_DIGEST_LENGTH];
  Digest(A, DigestA);
  Digest(B, DigestB);
  // The digests hide the lengths; the lengths are still compared so that a collision
  // could never pass.
  const bool SameDigest = CRYPTO_memcmp(DigestA, DigestB, sizeof DigestA) == 0;
  // The bitwise & evaluates both conditions.
  return SameDigest & (A.size() == B.size());
}

bool IsLoopbackPeer(const std::string& Address) {
  std::string Text = Address;
  // Strips brackets, so "[::1]" becomes "::1".
  if (Text.size() > 2 && Text.front() == '[' && Text.back() == ']')
    Text = Text.substr(1, Text.size() - 2);
  in_addr V4{};
  // Any 127.x.x.x address counts, for example 127.0.0.2.
  if (inet_pton(AF_INET, Text.c_str(), &V4) == 1) return (ntohl(V4.s_addr) >> 24) == 127;
  in6_addr V6{};
  if (inet_pton(AF_INET6, Text.c_str(), &V6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&V6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&V6) && V6.s6_addr[12] == 127;
}

TLoginThrottle::TLoginThrottle(TNow Now) : FNow(std::move(Now)) {}

// Removes failures older than kWindow, then removes entries with no failures and no active lock.
void TLoginThrottle::Prune(TClock::time_point Now) {
  for (auto It = FEntries.begin(); It != FEntries.end();) {
    auto& Failures = It->second.Failures;
    Failures.erase(std::remove_if(Failures.begin(), Failures.end(),
                                  [&](TClock::time_point At) { return Now - At >= kWindow; }),
                   Failures.end());
    if (Failures.empty() && It->second.LockedUntil <= Now)
      It = FEntries.erase(It);
    else
      ++It;
  }
}

bool TLoginThrottle::IsLockedOut(const std::string& Address) {
  std::lock_guard Guard(FLock);
  const auto Now = FNow();
  Prune(Now);
  const auto It = FEntries.find(Address);
  return It != FEntries.end() && It->second.LockedUntil > Now;
}

// Returns true only for the failure that starts a lockout. Failures during a lockout only refresh
// LastSeen. When the table is full, the entry with the oldest LastSeen is evicted. Clearing
// Failures at lockout makes counting restart at zero once the lock expires.
bool TLoginThrottle::RecordFailure(const std::string& Address) {
  std::lock_guard Guard(FLock);
  const auto Now = FNow();
  Prune(Now);
  auto It = FEntries.find(Address);
  if (It == FEntries.end()) {
    if (FEntries.size() >= kMaxAddresses) {
      const auto Oldest = std::min_element(
          FEntries.begin(), FEntries.end(),
          [](const auto& L, const auto& R) { return L.second.LastSeen < R.second.LastSeen; });
      FEntries.erase(Oldest);
    }
    It = FEntries.emplace(Address, TEntry{}).first;
  }
  TEntry& Entry = It->second;
  Entry.LastSeen = Now;
  if (Entry.LockedUntil > Now) return false;
  Entry.Failures.push_back(Now);
  if (static_cast<int>(Entry.Failures.size()) < kMaxFailures) return false;
  Entry.Failures.clear();
  Entry.LockedUntil = Now + kLockOut;
  return true;
}

void TLoginThrottle::Reset() {
  std::lock_guard Guard(FLock);
  FEntries.clear();
}

}  // namespace orv

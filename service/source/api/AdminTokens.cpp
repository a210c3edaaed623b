/*
 * Keeps the logged-in sessions of the administration, access and prompt gates as token lists in
 * one process-wide state. A login parses the body, refuses a peer that its throttle has locked
 * out, compares the secret in constant time, and only then adds a token. Every list access goes
 * through the one shared mutex. A token stays valid until logout, a reset or eviction by newer
 * logins. MaskSecret and IsMaskedValue let the settings show a secret without revealing it.
 */
#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "api/AdminLogins.h"
#include "api/PromptAccess.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"

namespace orv {

namespace {

// Tokens never expire, so each list keeps only its newest logins: a client that logs in
// over and over cannot grow the process without bound.
constexpr size_t kMaxTokensPerList = 1000;
constexpr const char* kLockedOutText = "Too many failed logins; try again in 5 minutes";
constexpr const char* kBuiltInPasswordText =
    "The built-in password works only on the server itself; change it there";

using TTokenList = std::vector<std::string>;

// Lock guards the three lists; the two throttles are used without it.
struct TTokenState {
  std::mutex Lock;
  TTokenList Admin;
  TTokenList Access;
  TTokenList Prompt;
  TLoginThrottle AdminThrottle;
  TLoginThrottle AccessThrottle;
};

TTokenState& Tokens() {
  static TTokenState State;
  return State;
}

// Lookups and removals compare this trimmed, upper-cased form, so a token sent with surrounding
// blanks or in lower case still matches.
std::string NormalToken(const std::string& Token) { return UpperAscii(TrimBlanks(Token)); }

bool ListHolds(TTokenList& List, const std::string& Token) {
  const std::string Wanted = NormalToken(Token);
  if (Wanted.empty()) return false;
  std::lock_guard Guard(Tokens().Lock);
  return std::find(List.begin(), List.end(), Wanted) != List.end();
}

std::string AddToken(TTokenList& List) {
  std::string Token = NewGuidString();
  std::lock_guard Guard(Tokens().Lock);
  // At the cap the oldest token goes first: with 1000 tokens held, the 1001st login drops the
  // first login's token.
  if (List.size() >= kMaxTokensPerList) List.erase(List.begin());
  List.push_back(Token);
  return Token;
}

void RemoveToken(TTokenList& List, const std::string& Token) {
  const std::string Wanted = NormalToken(Token);
  std::lock_guard Guard(Tokens().Lock);
  const auto It = std::find(List.begin(), List.end(), Wanted);
  if (It != List.end()) List.erase(It);
}

std::string TokenJson(const std::string& Token) {
  return ToAsciiJson(nlohmann::ordered_json{{"token", Token}});
}

// Counts a failed login of Peer and logs the lock-out it may start.
void CountFailure(TLoginThrottle& Throttle, const char* Who, const std::string& Peer) {
  if (Throttle.RecordFailure(Peer))
    LogFmt("%s: logins from %s refused for 5 minutes after 5 failed attempts", Who, Peer);
}

}  // namespace

bool IsAdminTokenValid(const std::string& Token) { return ListHolds(Tokens().Admin, Token); }

bool IsPromptTokenValid(const std::string& Token) { return ListHolds(Tokens().Prompt, Token); }

bool IsAccessTokenValid(const std::string& Token) { return ListHolds(Tokens().Access, Token); }

bool IsAccessGateEnabled() { return !AccessCode().empty(); }

std::string AdminLogin(const std::string& Body, const TPeer& Peer) {
  nlohmann::ordered_json Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  TLoginThrottle& Throttle = Tokens().AdminThrottle;
  // A locked-out peer is refused before the password is compared, so guesses made during the
  // lock-out are neither checked nor counted.
  if (Throttle.IsLockedOut(Peer.LockOutKey())) return AdminErrorJson(kLockedOutText);
  const std::string Password = AdminPassword();
  // An empty configured password would let anybody in: it never matches.
  if (Password.empty() || !ConstantTimeEquals(MemberText(Request, "password"), Password)) {
    CountFailure(Throttle, "Admin", Peer.LockOutKey());
    return AdminErrorJson("Invalid password");
  }
  // The built-in password is accepted only from this machine; from anywhere else it is refused
  // even though it matched.
  if (IsBuiltInAdminPassword(Password) && !Peer.IsThisMachine()) {
    // A failure like any other, so that nobody can ask without end whether the built-in
    // password is still in place.
    CountFailure(Throttle, "Admin", Peer.LockOutKey());
    return AdminErrorJson(kBuiltInPasswordText);
  }
  return TokenJson(AddToken(Tokens().Admin));
}

std::string AdminLogout(const std::string& Token) {
  RemoveToken(Tokens().Admin, Token);
  return "{}";
}

std::string UnlockPrompts(const std::string& Body) {
  nlohmann::ordered_json Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  if (!CheckPromptAccessCode(MemberText(Request, "code")))
    return AdminErrorJson("Invalid prompt access code");
  return TokenJson(AddToken(Tokens().Prompt));
}

std::string AccessLogin(const std::string& Body, const TPeer& Peer) {
  nlohmann::ordered_json Request;
  if (!ParseAdminBody(Body, Request)) return AdminErrorJson("Invalid JSON");
  TLoginThrottle& Throttle = Tokens().AccessThrottle;
  if (Throttle.IsLockedOut(Peer.LockOutKey())) return AdminErrorJson(kLockedOutText);
  const std::string Code = AccessCode();
  // As with the admin password, an empty configured code never matches, so with no code set nobody
  // logs in here; IsAccessGateEnabled reports that same empty code as the gate being off.
  if (Code.empty() || !ConstantTimeEquals(MemberText(Request, "code"), Code)) {
    CountFailure(Throttle, "Access", Peer.LockOutKey());
    return AdminErrorJson("Invalid access code");
  }
  return TokenJson(AddToken(Tokens().Access));
}

std::string AccessLogout(const std::string& Token) {
  RemoveToken(Tokens().Access, Token);
  return "{}";
}

// Every admin token except KeepToken (normalised) is dropped; when KeepToken is not in the list,
// none is left.
void KeepOnlyAdminToken(const std::string& KeepToken) {
  const std::string Kept = NormalToken(KeepToken);
  std::lock_guard Guard(Tokens().Lock);
  std::erase_if(Tokens().Admin, [&](const std::string& Token) { return Token != Kept; });
}

void ClearAccessTokens() {
  std::lock_guard Guard(Tokens().Lock);
  Tokens().Access.clear();
}

// The lists are cleared inside the braces, so the throttles are reset only after the shared lock
// has been released.
void ResetAdminAccess() {
  {
    std::lock_guard Guard(Tokens().Lock);
    Tokens().Admin.clear();
    Tokens().Access.clear();
    Tokens().Prompt.clear();
  }
  Tokens().AdminThrottle.Reset();
  Tokens().AccessThrottle.Reset();
}

std::string AdminErrorJson(const std::string& Text) {
  return ToAsciiJson(nlohmann::ordered_json{{"error", Text}});
}

std::string MaskSecret(const std::string& Value) {
  // Counted in characters, so that the last four are never cut inside a UTF-8 sequence.
  size_t Characters = 0;
  // Counts each byte that is not a UTF-8 continuation byte (10xxxxxx), which is one per character.
  for (unsigned char Byte : Value) Characters += (Byte & 0xC0) != 0x80;
  // Fewer than 16 characters are masked entirely: a 10-character value gives 10 asterisks and
  // reveals nothing.
  if (Characters < 16) return std::string(Characters, '*');
  size_t Start = Value.size();
  // Walks back from the end until four lead bytes have been passed; a 20-character ASCII value
  // gives 16 asterisks followed by its last 4 characters.
  for (int Kept = 0; Kept < 4;) {
    --Start;
    if ((static_cast<unsigned char>(Value[Start]) & 0xC0) != 0x80) ++Kept;
  }
  return std::string(Characters - 4, '*') + Value.substr(Start);
}

// Relies on MaskSecret's output beginning with '*' for any non-empty value; an empty value is not
// taken as masked.
bool IsMaskedValue(const std::string& Value) { return !Value.empty() && Value.front() == '*'; }

}  // namespace orv

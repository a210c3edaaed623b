#pragma once
// The administration API's front: the dispatcher of the "/admin/" routes, the three token
// lists (administration logins, viewer access, prompt unlock) and their logins.
//
// Tokens are new GUID texts (36 characters) without expiry; nothing is persisted, so a
// restart logs everybody out. Lookups trim the token and ignore letter case. One lock
// guards the three lists, held by each check, append and delete for its own step only.
// Every routine here is thread-safe.
//
// Logins: passwords and codes are compared in constant time. After 5 failed logins from
// one address within 5 minutes, that address is refused for 5 minutes (separately for
// "/admin/login" and "/access/login"), whatever it sends; a loopback peer that is not this
// machine is counted apart from this machine (TPeer::LockOutKey). An empty administration
// password never logs in; while the password is the built-in one, only this machine may
// log in (TPeer), and the refusal to another machine counts as a failed login.

#include <optional>
#include <string>

#include "api/RequestPeer.h"

namespace orv {

struct TAdminAnswer {
  std::string Response;  // a JSON text, sent as application/json
  int Status = 200;
  std::string Failure;   // what a route raised (status 500); empty otherwise
};

// Runs the "/admin/" route Path. AdminToken and PromptToken are the "X-Admin-Token" and
// "X-Prompt-Token" header values (empty when absent); Peer is the client.
// Statuses: 200 (a route's refusal too, in the body), 401 (failed login, missing or unknown
// administration token), 403 (prompt routes without a prompt token, a wrong unlock code),
// 404 (no such route), 500 (a failure raised by a route, in Failure, and logged as "Admin
// API error on %s: %s" unless LogFailure is false: then the caller decides whether to).
TAdminAnswer HandleAdminRequest(const std::string& Path, const std::string& Body,
                                const std::string& AdminToken, const std::string& PromptToken,
                                const TPeer& Peer, bool LogFailure = true);

// The answer HandleAdminRequest gives Path on the tokens alone, so that the HTTP server can
// answer it from the request's head without reading the body: 401 {"error":"Unauthorized"}
// without a valid administration token (every path but "/admin/login"), 403 {"error":
// "Prompt access locked"} for a prompt route without a valid prompt token. Nothing when
// the route is to run.
std::optional<TAdminAnswer> AdminTokenRefusal(const std::string& Path,
                                              const std::string& AdminToken,
                                              const std::string& PromptToken);

// "/access/login" and "/access/logout" of the viewer's access gate. AccessLogin raises
// for a body that is JSON but not an object.
std::string AccessLogin(const std::string& Body, const TPeer& Peer);
std::string AccessLogout(const std::string& Token);
// True while [access] code is not empty.
bool IsAccessGateEnabled();
bool IsAccessTokenValid(const std::string& Token);

// ---- Administration and prompt tokens ----

bool IsAdminTokenValid(const std::string& Token);
bool IsPromptTokenValid(const std::string& Token);
// "/admin/login": {"password"} -> {"token"} or {"error"}.
std::string AdminLogin(const std::string& Body, const TPeer& Peer);
// "/admin/logout": removes Token when listed; "{}".
std::string AdminLogout(const std::string& Token);
// "/admin/prompts/unlock": {"code"} -> {"token"} or {"error"}.
std::string UnlockPrompts(const std::string& Body);
// Removes every administration token but KeepToken (a password change).
void KeepOnlyAdminToken(const std::string& KeepToken);
// Removes every viewer access token (the access code changed).
void ClearAccessTokens();
// Empties the three lists and forgets every failed login (tests; a fresh start).
void ResetAdminAccess();

// ---- Texts shared by the routes ----

// {"error": Text}.
std::string AdminErrorJson(const std::string& Text);
// A secret for display: "" for an empty value; a value of 16 characters or more as
// asterisks followed by its last 4 characters (length unchanged); a shorter one as all
// asterisks.
std::string MaskSecret(const std::string& Value);
// True when Value is not empty and begins with "*": a masked value sent back, which
// keeps the stored secret.
bool IsMaskedValue(const std::string& Value);

}  // namespace orv

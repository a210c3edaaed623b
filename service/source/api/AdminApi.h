#pragma once
// The administration API's front: the dispatcher of the "/admin/" routes, the three token
// lists (administration logins, viewer access, prompt unlock) and their logins.

#include <string>

namespace orv {

struct TAdminAnswer {
  std::string Response;  // a JSON text, sent as application/json
  int Status = 200;
};

// Runs the "/admin/" route Path. AdminToken and PromptToken are the "X-Admin-Token" and
// "X-Prompt-Token" header values (empty when absent); Peer is the client's IP address.
TAdminAnswer HandleAdminRequest(const std::string& Path, const std::string& Body,
                                const std::string& AdminToken, const std::string& PromptToken,
                                const std::string& Peer);

// "/access/login" and "/access/logout" of the viewer's access gate.
std::string AccessLogin(const std::string& Body, const std::string& Peer);
std::string AccessLogout(const std::string& Token);
// True while [access] code is not empty.
bool IsAccessGateEnabled();
bool IsAccessTokenValid(const std::string& Token);

}  // namespace orv

#include "api/AdminApi.h"

namespace orv {

// Until the administration routes and the token lists are built, every route answers as
// one without a valid token, and no access token can be had.
TAdminAnswer HandleAdminRequest(const std::string&, const std::string&, const std::string&,
                                const std::string&, const std::string&) {
  return {R"({"error":"Unauthorized"})", 401};
}

std::string AccessLogin(const std::string&, const std::string&) {
  return R"({"error":"Invalid access code"})";
}

std::string AccessLogout(const std::string&) { return "{}"; }

bool IsAccessGateEnabled() { return false; }

bool IsAccessTokenValid(const std::string&) { return false; }

}  // namespace orv

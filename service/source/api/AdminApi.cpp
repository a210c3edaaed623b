/*
 * Routes each "/admin/" request to its handler and turns the outcome into a JSON body with an HTTP
 * status. HandleAdminRequest wraps Dispatch so that anything a route raises becomes a 500 answer.
 * Dispatch answers "/admin/login" before any token check, then asks AdminTokenRefusal whether the
 * tokens allow the path, then scans kAdminRoutes for an exact match. The route table and the list
 * of prompt-locked paths are constant, so the file keeps no state of its own; tokens and logins
 * live behind the functions it calls.
 */
#include "api/AdminApi.h"

#include <array>
#include <exception>
#include <optional>
#include <string_view>

#include "api/AdminConfig.h"
#include "api/AdminControlRoutes.h"
#include "api/AdminFax.h"
#include "api/AdminLogins.h"
#include "api/AdminLogTail.h"
#include "api/AdminNotify.h"
#include "api/AdminOverrideRoutes.h"
#include "api/AdminPromptRoutes.h"
#include "api/AdminRoutes.h"
#include "api/AdminStats.h"
#include "core/Logging.h"

namespace orv {

namespace {

// One table entry: the exact path, and the handler that receives the whole call and returns the
// JSON text to send.
struct TAdminRoute {
  // Compared with the request path by plain equality, so "/admin/stats/" or another letter case
  // finds no route and ends in 404.
  std::string_view Path;
  // Handlers return only the body and Dispatch chooses the status, so a handler's {"error":...}
  // still goes out as 200 except on the unlock route.
  TAdminRouteRun Run;
};

// Every route that needs only a valid administration token (and, for the prompt routes,
// a prompt token). Paths are compared exactly.
const TAdminRoute kAdminRoutes[] = {
    {"/admin/logout", [](const TAdminCall& Call) { return AdminLogout(Call.AdminToken); }},
    {"/admin/prompts/unlock", [](const TAdminCall& Call) { return UnlockPrompts(Call.Body); }},
    {"/admin/password/change",
     [](const TAdminCall& Call) { return ChangeAdminPassword(Call.Body, Call.AdminToken); }},
    {"/admin/config/get", [](const TAdminCall&) { return GetAdminConfigJson(); }},
    {"/admin/config/set",
     [](const TAdminCall& Call) {
       // The requester's address and whether it is this machine go to SetAdminConfig, which
       // refuses some changes from other machines.
       return SetAdminConfig(Call.Body, {Call.Peer.Address(), Call.Peer.IsThisMachine()});
     }},
    {"/admin/prompts/list", [](const TAdminCall& Call) { return AdminPromptsList(Call.Body); }},
    {"/admin/prompts/get", [](const TAdminCall& Call) { return AdminPromptsGet(Call.Body); }},
    {"/admin/prompts/set", [](const TAdminCall& Call) { return AdminPromptsSet(Call.Body); }},
    {"/admin/ocr/rerun", [](const TAdminCall& Call) { return HandleOcrRerun(Call.Body); }},
    {"/admin/overrides/list", [](const TAdminCall& Call) { return AdminOverridesList(Call.Body); }},
    {"/admin/overrides/get", [](const TAdminCall& Call) { return AdminOverridesGet(Call.Body); }},
    {"/admin/overrides/save", [](const TAdminCall& Call) { return AdminOverridesSave(Call.Body); }},
    {"/admin/overrides/inactivate",
     [](const TAdminCall& Call) { return AdminOverridesInactivate(Call.Body); }},
    {"/admin/overrides/delete", [](const TAdminCall& Call) { return AdminOverridesDelete(Call.Body); }},
    {"/admin/overrides/hits", [](const TAdminCall& Call) { return AdminOverridesHits(Call.Body); }},
    {"/admin/overrides/suggestions",
     [](const TAdminCall& Call) { return AdminOverridesSuggestions(Call.Body); }},
    {"/admin/overrides/kroll/search",
     [](const TAdminCall& Call) { return SearchKrollForOverride(Call.Body); }},
    {"/admin/overrides/kroll/interchangeables",
     [](const TAdminCall& Call) { return SearchKrollInterchangeablesForOverride(Call.Body); }},
    {"/admin/notify/get", [](const TAdminCall&) { return GetNotifyJson(); }},
    {"/admin/notify/set", [](const TAdminCall& Call) { return SetNotify(Call.Body); }},
    {"/admin/notify/test", [](const TAdminCall&) { return SendTestNotification(); }},
    {"/admin/notify/test-crash", [](const TAdminCall&) { return RaiseTestCrash(); }},
    {"/admin/fax/get", [](const TAdminCall&) { return GetFaxJson(); }},
    {"/admin/fax/set", [](const TAdminCall& Call) { return SetFax(Call.Body); }},
    {"/admin/fax/restart", [](const TAdminCall& Call) { return RestartFax(Call.Body); }},
    {"/admin/fax/start", [](const TAdminCall& Call) { return StartFax(Call.Body); }},
    {"/admin/fax/stop", [](const TAdminCall& Call) { return StopFax(Call.Body); }},
    {"/admin/fax/test", [](const TAdminCall& Call) { return TestFax(Call.Body); }},
    {"/admin/log/tail", [](const TAdminCall& Call) { return TailServiceLog(Call.Body); }},
    {"/admin/stats", [](const TAdminCall&) { return GetAdminStatsJson(); }},
    {"/admin/control/status", [](const TAdminCall&) { return AdminControlStatus(); }},
    {"/admin/control/check", [](const TAdminCall&) { return AdminControlCheck(); }},
    {"/admin/control/apply", [](const TAdminCall&) { return AdminControlApply(); }},
    {"/admin/control/reapply-prompts", [](const TAdminCall&) { return AdminControlReapplyPrompts(); }},
    {"/admin/control/history", [](const TAdminCall& Call) { return AdminControlHistory(Call.Body); }},
    {"/admin/control/enable", [](const TAdminCall& Call) { return AdminControlEnable(Call.Body); }},
    {"/admin/control/endpoint/get", [](const TAdminCall&) { return AdminControlEndpointGet(); }},
    {"/admin/control/endpoint/set",
     [](const TAdminCall& Call) { return AdminControlEndpointSet(Call.Body, Call.Peer); }},
    {"/admin/control/key/get", [](const TAdminCall&) { return AdminControlKeyGet(); }},
    {"/admin/control/key/set", [](const TAdminCall& Call) { return AdminControlKeySet(Call.Body, Call.Peer); }},
    {"/admin/control/key/reset", [](const TAdminCall& Call) { return AdminControlKeyReset(Call.Peer); }},
    {"/admin/llama/status", [](const TAdminCall&) { return AdminLlamaStatus(); }},
    {"/admin/llama/start", [](const TAdminCall&) { return AdminLlamaStart(); }},
    {"/admin/llama/stop", [](const TAdminCall&) { return AdminLlamaStop(); }},
    {"/admin/proxy/get", [](const TAdminCall&) { return AdminProxyGet(); }},
    {"/admin/proxy/set", [](const TAdminCall& Call) { return AdminProxySet(Call.Body); }},
    {"/admin/proxy/keys/add", [](const TAdminCall& Call) { return AdminProxyKeyAdd(Call.Body); }},
    {"/admin/proxy/keys/remove", [](const TAdminCall& Call) { return AdminProxyKeyRemove(Call.Body); }},
    {"/admin/proxy/keys/update", [](const TAdminCall& Call) { return AdminProxyKeyUpdate(Call.Body); }},
    {"/admin/inference/queue", [](const TAdminCall&) { return AdminInferenceQueue(); }},
};

// Routes that show or change prompts: refused before they run unless a prompt token
// comes along.
constexpr std::array<std::string_view, 3> kPromptLockedPaths = {
    "/admin/prompts/list", "/admin/prompts/get", "/admin/prompts/set"};

// A response counts as refused when the quoted word "error" appears anywhere in it, as key or
// value: {"token":"..."} is not refused, {"error":"Wrong password"} is.
bool IsRefusal(const std::string& Response) {
  return Response.find("\"error\"") != std::string::npos;
}

// The order of steps matters: login must be reachable without a token, and the token checks run
// before the table so that no handler runs for an unauthorized caller.
TAdminAnswer Dispatch(const std::string& Path, const std::string& Body,
                      const std::string& AdminToken, const std::string& PromptToken,
                      const TPeer& Peer) {
  // Login is the one path that issues an administration token, so it cannot require one; a refused
  // login answers 401, a granted one 200.
  if (Path == "/admin/login") {
    std::string Response = AdminLogin(Body, Peer);
    const int Status = IsRefusal(Response) ? 401 : 200;
    return {std::move(Response), Status, {}};
  }
  // Gives 401 for a missing or unknown administration token and 403 for a prompt route without a
  // prompt token, the same answer the HTTP server can give from the request head alone.
  if (std::optional<TAdminAnswer> Refusal = AdminTokenRefusal(Path, AdminToken, PromptToken))
    return std::move(*Refusal);
  // A linear scan in table order; the first entry whose path equals Path runs, once.
  for (const TAdminRoute& Route : kAdminRoutes) {
    if (Route.Path != Path) continue;
    std::string Response = Route.Run(TAdminCall{Path, Body, AdminToken, PromptToken, Peer});
    // Only a refused unlock code becomes 403; any other route reports its refusal in the body with
    // status 200, e.g. a wrong current password on "/admin/password/change".
    const int Status = Path == "/admin/prompts/unlock" && IsRefusal(Response) ? 403 : 200;
    return {std::move(Response), Status, {}};
  }
  // Reached only with a valid administration token, so only a logged-in administrator learns that
  // a path does not exist.
  return {AdminErrorJson("Not found"), 404, {}};
}

}  // namespace

// Looks at the tokens only, never the body, so its answer for a path matches what Dispatch gives
// before running the route.
std::optional<TAdminAnswer> AdminTokenRefusal(const std::string& Path,
                                              const std::string& AdminToken,
                                              const std::string& PromptToken) {
  // Login is exempt here too, so a caller that checks the head first never refuses a login for
  // lacking a token.
  if (Path == "/admin/login") return std::nullopt;
  if (!IsAdminTokenValid(AdminToken)) return TAdminAnswer{AdminErrorJson("Unauthorized"), 401, {}};
  // The prompt token is checked only after the administration token, so a request lacking both
  // gets 401, not 403.
  for (const std::string_view Locked : kPromptLockedPaths)
    if (Path == Locked && !IsPromptTokenValid(PromptToken))
      return TAdminAnswer{AdminErrorJson("Prompt access locked"), 403, {}};
  return std::nullopt;
}

// Every escape from Dispatch, including the runtime_error ParseAdminBody raises for a body that is
// JSON but not an object, becomes a 500 answer here.
TAdminAnswer HandleAdminRequest(const std::string& Path, const std::string& Body,
                                const std::string& AdminToken, const std::string& PromptToken,
                                const TPeer& Peer, bool LogFailure) {
  // Filled only on the exception paths; a normal Dispatch result returns from inside the try and
  // skips the logging below.
  std::string Failure;
  try {
    return Dispatch(Path, Body, AdminToken, PromptToken, Peer);
  } catch (const std::exception& Error) {
    Failure = Error.what();
  } catch (...) {
    // A thrown value that is not a std::exception carries no message, so this fixed text appears
    // in both the log line and the answer.
    Failure = "unknown failure";
  }
  if (LogFailure) LogFmt("Admin API error on %s: %s", Path, Failure);
  // The failure text is both the client's JSON error and the Failure field, so a caller that
  // passed LogFailure false can log it itself.
  return {AdminErrorJson(Failure), 500, Failure};
}

}  // namespace orv

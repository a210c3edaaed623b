/*
 * Serves the administration routes for the control plane, the model server, and the inference
 * proxy with its queue. Bodies are read in one of two ways: leniently through BodyObject, where a
 * missing or broken body reads as no members, or strictly through ParseAdminBody, which answers
 * "Invalid JSON". Control-plane changes answer with the subsystem's current JSON plus "ok" and a
 * problem member, added by WithOutcome. Changes to the gateway address and to the signing key are
 * refused unless the peer is this machine. Proxy API keys are stored as "key=label" lines and
 * edited inside EditProxyApiKeys callbacks.
 */
#include "api/AdminControlRoutes.h"

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <vector>

#include "api/AdminApi.h"
#include "api/AdminBody.h"
#include "api/AdminLogins.h"
#include "controlplane/ControlPlaneAdmin.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaHealthMonitor.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// The proxy timeout in milliseconds: 1 s to 10 minutes.
constexpr int64_t kProxyTimeoutMinMs = 1000;
// Timeout bounds used by AdminProxySet: a sent 500 becomes 1000, and 900000 becomes 600000.
constexpr int64_t kProxyTimeoutMaxMs = 600000;

// RequestAnswer reports this whenever a control-plane request returns false.
const char* const kNotRunning = "the control plane is not running on this site";
const char* const kKeyOnServerOnly = "the signing key can only be changed on the server itself";

// A body that parses to an object, else nothing (an empty or broken body counts as none).
bool BodyObject(const std::string& Body, TJson& Object) {
  // Anything that is not an object returns false and leaves Object as it was.
  const TJson Parsed = ParseJsonText(Body);
  if (!Parsed.is_object()) return false;
  Object = Parsed;
  return true;
}

// {"ok":true}, or {"ok":false,"error":...} carrying the not-running text.
std::string RequestAnswer(bool Ok) {
  TJson Answer;
  Answer["ok"] = Ok;
  if (!Ok) Answer["error"] = kNotRunning;
  return ToAsciiJson(Answer);
}

// The operation's JSON as it now stands with "ok" and the problem member appended.
std::string WithOutcome(const std::string& Json, bool Ok, const char* Member,
                        const std::string& Problem) {
  // A non-object starts an empty object, so "ok" and the problem member are still answered.
  TJson Answer = ParseJsonText(Json);
  if (!Answer.is_object()) Answer = TJson::object();
  Answer["ok"] = Ok;
  // Overwrites a member of the same name that the operation's JSON already holds.
  Answer[Member] = Problem;
  return ToAsciiJson(Answer);
}

// "key" and "label" of a key route; empty texts when absent.
struct TKeyBody {
  std::string Key, Label;
};

// "name=value" split at the first "=".
std::string LineName(const std::string& Line) { return Line.substr(0, Line.find('=')); }
// "k1=a=b" gives name "k1" and value "a=b". A line without "=" gives the whole line as name and an
// empty value.
std::string LineValue(const std::string& Line) {
  const size_t Equals = Line.find('=');
  return Equals == std::string::npos ? std::string() : Line.substr(Equals + 1);
}

// The stored list is joined with "," and each line split at its first "=": a key or label
// holding either would come back different after a restart.
bool HoldsListSeparator(const std::string& Text) {
  // For example, label "a,b" or key "x=y" is refused by ReadKeyBody.
  return Text.find(',') != std::string::npos || Text.find('=') != std::string::npos;
}

int ClampToInt(int64_t Value, int64_t Low, int64_t High) {
  // Clamps in 64 bits first, so the narrowing cast cannot overflow.
  return static_cast<int>(std::clamp(Value, Low, High));
}

}  // namespace

// ---- Control plane ----

std::string AdminControlStatus() { return GetControlPlaneStatusJson(); }
std::string AdminControlCheck() { return RequestAnswer(RequestControlPlaneCheck()); }
std::string AdminControlApply() { return RequestAnswer(RequestBundleApply()); }
std::string AdminControlReapplyPrompts() { return RequestAnswer(RequestPromptReapply()); }

std::string AdminControlHistory(const std::string& Body) {
  // The default of 200 also replaces any "limit" that is not read as an integer.
  int64_t Limit = 200;
  TJson Object;
  if (BodyObject(Body, Object)) {
    const auto Found = Object.find("limit");
    if (Found != Object.end() && !ReadIntegerValue(*Found, Limit)) Limit = 200;
  }
  TDatabaseModel* Store = DatabaseModel();
  // Throws rather than answering JSON, so the caller must handle the exception.
  if (!Store) throw std::runtime_error("the store is not open");
  // Only clamped to the int range: a zero or negative limit is passed to the store unchanged.
  return Store->GetControlPlaneHistoryJson(ClampToInt(Limit, INT32_MIN, INT32_MAX));
}

std::string AdminControlEnable(const std::string& Body) {
  // Only a JSON boolean true enables. The string "true", a missing member or a broken body all
  // disable.
  bool On = false;
  TJson Object;
  if (BodyObject(Body, Object)) {
    const auto Found = Object.find("enabled");
    On = Found != Object.end() && Found->is_boolean() && Found->get<bool>();
  }
  std::string Problem;
  const bool Ok = SetControlPlaneEnabled(On, Problem);
  return WithOutcome(GetControlPlaneStatusJson(), Ok, "problem", Problem);
}

std::string AdminControlEndpointGet() { return GetControlPlaneEndpointJson(); }

std::string AdminControlEndpointSet(const std::string& Body, const TPeer& Peer) {
  std::string Url, ApiKey;
  bool UrlGiven = false, ApiKeyGiven = false;
  TJson Object;
  if (BodyObject(Body, Object)) {
    if (Object.contains("url")) {
      UrlGiven = true;
      Url = MemberText(Object, "url");
    }
    if (Object.contains("api_key")) {
      ApiKey = MemberText(Object, "api_key");
      // A masked api_key, as the endpoint get shows it, counts as not sent, so the stored key
      // stays.
      ApiKeyGiven = !IsMaskedValue(ApiKey);
    }
  }
  if (UrlGiven) {
    // The address as endpoint/get showed it (passwords masked) keeps the stored one.
    const std::string Stored(TrimBlanks(GatewayUrl()));
    const std::string Sent(TrimBlanks(Url));
    // When the sent address equals the stored one with its passwords masked, it is swapped back
    // for the stored address. A different address that still holds a masked password is refused
    // below.
    if (Sent != Stored && Sent == MaskUrlListPasswords(Stored)) {
      Url = Stored;
    } else if (Sent != Stored && ListHoldsMaskedUrlPassword(Sent)) {
      return WithOutcome(GetControlPlaneEndpointJson(), false, "problem", kMaskedUrlPasswordRefusal);
    }
  }
  // Only a real change is refused from a remote peer. Sending the stored address again, trimmed,
  // passes.
  if (UrlGiven && TrimBlanks(Url) != TrimBlanks(GatewayUrl()) && !Peer.IsThisMachine()) {
    LogFmt("Admin: gateway address change from %s refused: only on the server itself", Peer.Address());
    return WithOutcome(GetControlPlaneEndpointJson(), false, "problem", kGatewayUrlOnServerOnly);
  }
  std::string Problem;
  // The Given flags tell an absent member apart from an empty one, so an omitted url or api_key
  // can be left untouched.
  const bool Ok = SetControlPlaneEndpoint(Url, UrlGiven, ApiKey, ApiKeyGiven, Problem);
  return WithOutcome(GetControlPlaneEndpointJson(), Ok, "problem", Problem);
}

std::string AdminControlKeyGet() { return GetPublicKeyStatusJson(); }

std::string AdminControlKeySet(const std::string& Body, const TPeer& Peer) {
  // Checked before the body is read, so a remote peer learns nothing about the pem it sent.
  if (!Peer.IsThisMachine()) {
    LogFmt("Admin: signing key change from %s refused: only on the server itself", Peer.Address());
    return WithOutcome(GetPublicKeyStatusJson(), false, "save_error", kKeyOnServerOnly);
  }
  TJson Object;
  // A missing pem or a broken body passes an empty text, and SetPublicKey decides what that means.
  const std::string Pem = BodyObject(Body, Object) ? MemberText(Object, "pem") : std::string();
  std::string Error;
  const bool Ok = SetPublicKey(Pem, Error);
  return WithOutcome(GetPublicKeyStatusJson(), Ok, "save_error", Error);
}

std::string AdminControlKeyReset(const TPeer& Peer) {
  if (!Peer.IsThisMachine()) {
    LogFmt("Admin: signing key reset from %s refused: only on the server itself", Peer.Address());
    return WithOutcome(GetPublicKeyStatusJson(), false, "save_error", kKeyOnServerOnly);
  }
  std::string Error;
  const bool Ok = ResetPublicKey(Error);
  return WithOutcome(GetPublicKeyStatusJson(), Ok, "save_error", Error);
}

// ---- Model server ----

std::string AdminLlamaStatus() {
  const TLlamaHealthSnapshot Health = GetHealthSnapshot();
  TJson Status;
  // "remote" whenever an inference URL is configured, whether or not a local server is running.
  Status["mode"] = InferenceUrlConfigured() ? "remote" : "local";
  Status["running"] = IsLlamaServerRunning();
  // The URL's password is masked before it leaves the service.
  Status["url"] = MaskUrlPassword(GetBackendUrl());
  Status["monitor_configured"] = Health.Configured;
  Status["reachable"] = Health.Reachable;
  Status["last_check_at"] = FormatHealthTimestamp(Health.LastCheckAt);
  Status["last_success_at"] = FormatHealthTimestamp(Health.LastSuccessAt);
  Status["last_error"] = Health.LastError;
  Status["consecutive_failures"] = Health.ConsecutiveFailures;
  return ToAsciiJson(Status);
}

std::string AdminLlamaStart() {
  Log("Admin: starting llama-server...");
  TJson Answer;
  Answer["ok"] = StartLlamaServer();
  return ToAsciiJson(Answer);
}

std::string AdminLlamaStop() {
  Log("Admin: stopping llama-server...");
  // Answers "{}" with no outcome reported, unlike start.
  StopLlamaServer();
  return "{}";
}

// ---- Inference proxy and queue ----

std::string AdminProxyGet() {
  const TInferenceProxySettings Proxy = GetInferenceProxySettings();
  TJson Answer;
  Answer["enabled"] = Proxy.Enabled;
  Answer["max_queue_size"] = Proxy.MaxQueueSize;
  Answer["timeout"] = Proxy.TimeoutMs;
  Answer["run_capacity"] = Proxy.RunCapacity;
  TJson Keys = TJson::array();
  for (const std::string& Line : GetProxyApiKeys())
    Keys.push_back({{"key", LineName(Line)}, {"label", LineValue(Line)}});
  Answer["keys"] = std::move(Keys);
  return ToAsciiJson(Answer);
}

std::string AdminProxySet(const std::string& Body) {
  TJson Object;
  // Strict parse: a body that is not an object is answered with an error, and nothing changes.
  if (!ParseAdminBody(Body, Object)) return AdminErrorJson("Invalid JSON");
  std::optional<bool> Enabled;
  std::optional<int> MaxQueueSize, TimeoutMs, RunCapacity;
  int64_t Number = 0;
  if (const auto Found = Object.find("enabled"); Found != Object.end())
    Enabled = IsTrueValue(*Found);
  // A member that is not read as an integer is ignored, and the setting keeps its value. Sizes are
  // raised to at least 1.
  if (const auto Found = Object.find("max_queue_size");
      Found != Object.end() && ReadIntegerValue(*Found, Number))
    MaxQueueSize = ClampToInt(Number, 1, INT32_MAX);
  if (const auto Found = Object.find("timeout");
      Found != Object.end() && ReadIntegerValue(*Found, Number))
    TimeoutMs = ClampToInt(Number, kProxyTimeoutMinMs, kProxyTimeoutMaxMs);
  auto Capacity = Object.find("run_capacity");
  // "parallel_slots" is consulted only when "run_capacity" is absent.
  if (Capacity == Object.end()) Capacity = Object.find("parallel_slots");
  if (Capacity != Object.end() && ReadIntegerValue(*Capacity, Number))
    RunCapacity = ClampToInt(Number, 1, INT32_MAX);
  TInferenceProxySettings Proxy;
  // Only the members that were sent are written. Proxy copies the result under the update for the
  // log line.
  UpdateInferenceProxySettings([&](TInferenceProxySettings& Settings) {
    if (Enabled) Settings.Enabled = *Enabled;
    if (MaxQueueSize) Settings.MaxQueueSize = *MaxQueueSize;
    if (TimeoutMs) Settings.TimeoutMs = *TimeoutMs;
    if (RunCapacity) Settings.RunCapacity = *RunCapacity;
    Proxy = Settings;
  });
  // The running queue gets a new limit at once, but only when one was sent and a queue exists.
  if (MaxQueueSize)
    if (const auto Queue = GetInferenceQueue()) Queue->SetMaxQueueSize(*MaxQueueSize);
  // Saves even when no member was recognised.
  SaveInferenceProxySettings();
  LogFmt("Admin: proxy settings updated (enabled=%s, max_queue=%d, timeout=%d, run_capacity=%d)",
         Proxy.Enabled ? "True" : "False", Proxy.MaxQueueSize, Proxy.TimeoutMs, Proxy.RunCapacity);
  return "{}";
}

namespace {

// Parses a key route's body; an error answer in Refusal when it is not acceptable.
bool ReadKeyBody(const std::string& Body, bool NeedLabel, TKeyBody& Read, std::string& Refusal) {
  TJson Object;
  if (!ParseAdminBody(Body, Object)) {
    Refusal = AdminErrorJson("Invalid JSON");
    return false;
  }
  Read.Key = MemberText(Object, "key");
  Read.Label = MemberText(Object, "label");
  // Checks run in this order, and the first failure becomes the answer. Label checks apply only
  // when NeedLabel is set, so removal needs only the key.
  if (Read.Key.empty())
    Refusal = AdminErrorJson("key is required");
  else if (NeedLabel && Read.Label.empty())
    Refusal = AdminErrorJson("label is required");
  else if (HoldsListSeparator(Read.Key) || (NeedLabel && HoldsListSeparator(Read.Label)))
    Refusal = AdminErrorJson("a key or label may not contain \",\" or \"=\"");
  else if (HoldsControlCharacter(Read.Key) || (NeedLabel && HoldsControlCharacter(Read.Label)))
    Refusal = AdminErrorJson("a key or label may not contain control characters");
  // An empty Refusal means the body passed every check.
  return Refusal.empty();
}

}  // namespace

std::string AdminProxyKeyAdd(const std::string& Body) {
  TKeyBody Read;
  std::string Refusal;
  if (!ReadKeyBody(Body, true, Read, Refusal)) return Refusal;
  // Returning false from the callback reports a duplicate key, which is answered as "Key already
  // exists".
  const bool Added = EditProxyApiKeys([&](std::vector<std::string>& Keys) {
    for (const std::string& Line : Keys)
      if (LineName(Line) == Read.Key) return false;
    // Safe to join because ReadKeyBody refused "," and "=" in both parts.
    Keys.push_back(Read.Key + "=" + Read.Label);
    return true;
  });
  if (!Added) return AdminErrorJson("Key already exists");
  // Only the label is logged, never the key itself.
  LogFmt("Admin: proxy API key added (label=\"%s\")", Read.Label);
  return "{}";
}

std::string AdminProxyKeyRemove(const std::string& Body) {
  TKeyBody Read;
  std::string Refusal;
  if (!ReadKeyBody(Body, false, Read, Refusal)) return Refusal;
  const bool Removed = EditProxyApiKeys([&](std::vector<std::string>& Keys) {
    // Walks backwards, so only the last line with this key is removed. std::next(Line).base() is
    // the forward iterator to that same element.
    for (auto Line = Keys.rbegin(); Line != Keys.rend(); ++Line) {
      if (LineName(*Line) != Read.Key) continue;
      Keys.erase(std::next(Line).base());
      return true;
    }
    return false;
  });
  if (!Removed) return AdminErrorJson("Key not found");
  Log("Admin: proxy API key removed");
  return "{}";
}

std::string AdminProxyKeyUpdate(const std::string& Body) {
  TKeyBody Read;
  std::string Refusal;
  if (!ReadKeyBody(Body, true, Read, Refusal)) return Refusal;
  const bool Updated = EditProxyApiKeys([&](std::vector<std::string>& Keys) {
    // Only the first line with the key is rewritten, and it keeps its position in the list.
    for (std::string& Line : Keys) {
      if (LineName(Line) != Read.Key) continue;
      Line = Read.Key + "=" + Read.Label;
      return true;
    }
    return false;
  });
  if (!Updated) return AdminErrorJson("Key not found");
  LogFmt("Admin: proxy API key label updated (label=\"%s\")", Read.Label);
  return "{}";
}

std::string AdminInferenceQueue() {
  TJson Answer;
  // Without a queue every count is 0 and items is an empty array.
  if (const auto Queue = GetInferenceQueue()) {
    TJson Items = ParseJsonText(Queue->GetQueueJSON());
    // Queue JSON that does not parse to an array is answered as an empty list.
    Answer["items"] = Items.is_array() ? Items : TJson::array();
    Answer["total"] = Queue->GetTotalCount();
    Answer["processing"] = Queue->GetActiveCount();
    Answer["queued"] = Queue->GetQueuedCount();
    Answer["max_size"] = Queue->GetMaxQueueSize();
  } else {
    Answer["items"] = TJson::array();
    Answer["total"] = 0;
    Answer["processing"] = 0;
    Answer["queued"] = 0;
    Answer["max_size"] = 0;
  }
  Answer["proxy_enabled"] = GetInferenceProxySettings().Enabled;
  // The number of stored key lines, not a count of distinct keys.
  Answer["api_key_count"] = GetProxyApiKeys().size();
  return ToAsciiJson(Answer);
}

}  // namespace orv

/*
 * Chooses which gateway node the control plane talks to each cycle and makes the requests sent to
 * it. The preferred node is derived from a hash of the store settings and written to the
 * configuration the first time it is needed; nodes that fail go into a per-process failed set and
 * come back out when restored, and selection falls back in list order. The failed set and the
 * selected node with its start time are shared state guarded by one mutex, and the set compares
 * nodes ignoring ASCII case. Every request first passes CheckGatewayUrl and carries a bearer
 * header from GetControlPlaneApiKey.
 */
#include "controlplane/GatewayNodes.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

#include "controlplane/ControlPlane.h"
#include "core/AppVersion.h"
#include "core/AsyncHttp.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "kroll/KrollBackend.h"
#include "recognition/TavikBackend.h"

namespace orv {

namespace {

// Guards the failed-node set, the selection and the preferred node while one is chosen.
std::mutex GNodeLock;
// Holds no duplicates: DropGatewayNode checks membership, ignoring case, before adding.
std::vector<std::string> GFailedNodes;
std::string GSelectedNode;
// Stays at the zero time until the first NoteSelectedNode; the site report omits "selected_since"
// while it is zero.
TDateTime GSelectedSince{};

bool SameNode(std::string_view A, std::string_view B) { return LowerAscii(A) == LowerAscii(B); }

bool InList(const std::vector<std::string>& List, std::string_view Node) {
  return std::any_of(List.begin(), List.end(),
                     [&](const std::string& Item) { return SameNode(Item, Node); });
}

// The Locked suffix means the caller must already hold GNodeLock.
bool IsFailedLocked(std::string_view Node) { return InList(GFailedNodes, Node); }

}  // namespace

// The first 7 hex digits of the digest give a seed below 2^28; one generator step wraps modulo
// 2^32, and (State * Count) >> 32 scales it into 0..Count-1. For example State 0xC0000000 with
// Count 4 gives 12884901888 >> 32 = 3. The "|" separator keeps the two values apart in the hashed
// text. Count must be above 0, because 0 would yield index 0.
size_t PreferredNodeIndex(std::string_view StoreTelephone, std::string_view SCode, size_t Count) {
  const std::string Digest = Sha256Hex(std::string(StoreTelephone) + "|" + std::string(SCode));
  const uint32_t Seed = static_cast<uint32_t>(std::stoul(Digest.substr(0, 7), nullptr, 16));
  const uint32_t State = Seed * 134775813u + 1u;
  return static_cast<size_t>((static_cast<uint64_t>(State) * Count) >> 32);
}

// Reads the node list and the store settings afresh on each call.
std::string PickPreferredGatewayNode() {
  const std::vector<std::string> Nodes = GatewayNodes();
  if (Nodes.empty()) return {};
  const TUplinkSettings Store = GetUplinkSettings();
  return Nodes[PreferredNodeIndex(Store.StoreTelephone, Store.SCode, Nodes.size())];
}

// The lock is held for the whole choice, including writing the preferred node to the
// configuration, so two threads cannot each pick and save a node at the same time.
std::string SelectGatewayNode() {
  std::lock_guard Lock(GNodeLock);
  const std::vector<std::string> Nodes = GatewayNodes();
  if (Nodes.empty()) return {};
  std::string Preferred = PreferredNode();
  if (Preferred.empty()) {
    Preferred = PickPreferredGatewayNode();
    try {
      // A failed save is only logged; the node just picked is still used for this cycle.
      SetPreferredNode(Preferred);
    } catch (const std::exception& Error) {
      LogFmt("Control plane: the preferred gateway node could not be saved: %s", Error.what());
    }
    LogFmt("Control plane: preferred gateway node set to %s", Preferred);
  }
  if (!IsFailedLocked(Preferred)) return Preferred;
  for (const std::string& Node : Nodes) {
    if (!IsFailedLocked(Node)) return Node;
  }
  // When every node has failed, the failures are forgotten so each node gets another try: with two
  // nodes both dropped, the set is emptied and the preferred node is returned.
  GFailedNodes.clear();
  return Preferred;
}

// The start time changes only when the node text differs from the last one noted, so noting the
// same node each cycle keeps its original time.
void NoteSelectedNode(const std::string& Node) {
  if (Node.empty()) return;
  std::lock_guard Lock(GNodeLock);
  if (Node == GSelectedNode) return;
  GSelectedNode = Node;
  GSelectedSince = ControlPlaneNow();
}

// Logging happens after the lock is released; a node already in the set, compared ignoring case,
// returns without a log line, so a node that keeps failing is logged once until it is restored.
void DropGatewayNode(const std::string& Node, const std::string& Reason) {
  if (Node.empty()) return;
  {
    std::lock_guard Lock(GNodeLock);
    if (IsFailedLocked(Node)) return;
    GFailedNodes.push_back(Node);
  }
  LogFmt("Control plane: node %s dropped from the candidate set (%s)", Node, Reason);
}

// Logs only when the node really was in the failed set.
void RestoreGatewayNode(const std::string& Node) {
  if (Node.empty()) return;
  {
    std::lock_guard Lock(GNodeLock);
    auto Found = std::find_if(GFailedNodes.begin(), GFailedNodes.end(),
                              [&](const std::string& Item) { return SameNode(Item, Node); });
    if (Found == GFailedNodes.end()) return;
    GFailedNodes.erase(Found);
  }
  LogFmt("Control plane: node %s is answering again", Node);
}

// Reloading under GNodeLock keeps a selection from running against a half-reset state.
void ResetGatewayNodes() {
  std::lock_guard Lock(GNodeLock);
  ReloadGatewayNodes();
  GFailedNodes.clear();
  GSelectedNode.clear();
  GSelectedSince = TDateTime{};
}

std::vector<TGatewayNodeView> GatewayNodeViews() {
  std::lock_guard Lock(GNodeLock);
  const std::string Preferred = PreferredNode();
  std::vector<TGatewayNodeView> Views;
  for (const std::string& Node : GatewayNodes())
    Views.push_back({Node, !IsFailedLocked(Node), Node == Preferred});
  return Views;
}

std::string SelectedGatewayNode(TDateTime& Since) {
  std::lock_guard Lock(GNodeLock);
  Since = GSelectedSince;
  return GSelectedNode;
}

// The control-plane key wins; the inference key is used only when it is configured rather than
// derived, and both outputs are cleared when neither applies.
void GetControlPlaneApiKey(std::string& Key, std::string& Source) {
  Key = GetControlPlaneSettings().ApiKey;
  if (!Key.empty()) {
    Source = "control_plane";
    return;
  }
  if (!InferenceApiKeyDerived()) {
    Key = GetBackendKey();
    if (!Key.empty()) {
      Source = "inference";
      return;
    }
  }
  Key.clear();
  Source.clear();
}

THttpFields GatewayHeaders(const std::string& Key) { return {{"Authorization", "Bearer " + Key}}; }

void CheckGatewayUrl(const std::string& Url) {
  const std::string Lower = LowerAscii(Url);
  if (Lower.starts_with("https://")) return;
  if (Lower.starts_with("http://") && PlainHttpRemoteHost(Url).empty()) return;
  throw std::runtime_error(
      Format("the gateway address %s is refused: only https is accepted, or plain http "
             "to this machine",
             Url));
}

// The address is checked before the request, so a refused address raises before anything is sent.
THttpJsonReply PollGatewayManifest(const std::string& Node, const std::string& Key,
                                   const std::string& AppliedList, const THttpAbort& Abort) {
  CheckGatewayUrl(Node);
  THttpFields Query = {{"service_version", GetAppVersion()}};
  if (!AppliedList.empty()) Query.emplace_back("bundles", AppliedList);
  int StatusCode = 0;
  return HttpGetJson(Node + "/api/v1/site/manifest", GatewayHeaders(Key), Query, StatusCode, Abort);
}

// The checks run in order: declared size against the limit, then the request with the reply capped
// at the same limit, then an exact 200 status, the length and the hash. A DeclaredSize of 0 or
// less skips the length check but not the hash check. Bytes is filled only after every check
// passes.
bool DownloadArtifact(const std::string& Node, const std::string& Key, const std::string& Sha256,
                      int64_t DeclaredSize, std::string& Bytes, std::string& Error,
                      const THttpAbort& Abort) {
  Bytes.clear();
  Error.clear();
  if (DeclaredSize > kArtifactLimitBytes) {
    Error = Format("the manifest declares %s as %d bytes, past the %d byte limit", Sha256,
                   DeclaredSize, kArtifactLimitBytes);
    return false;
  }
  THttpResponse Response;
  try {
    CheckGatewayUrl(Node);
    THttpRequest Request;
    Request.Url = Node + "/api/v1/artifact/" + Sha256;
    Request.Headers = GatewayHeaders(Key);
    // A ten-minute read timeout, to allow for artifacts up to 256 MiB.
    Request.ReadTimeoutMs = 600000;
    Request.MaxReplyBytes = kArtifactLimitBytes;
    Request.Abort = Abort;
    Response = HttpRequest(Request);
  } catch (const EHttpTooLarge&) {
    Error = Format("artifact %s went past the %d byte limit and was abandoned", Sha256,
                   kArtifactLimitBytes);
    return false;
  } catch (const std::exception& Failure) {
    Error = Format("downloading %s failed: %s", Sha256, Failure.what());
    return false;
  }
  if (Response.StatusCode != 200) {
    Error = Format("downloading %s returned HTTP %d", Sha256, Response.StatusCode);
    return false;
  }
  const int64_t Received = static_cast<int64_t>(Response.Body.size());
  if (DeclaredSize > 0 && Received != DeclaredSize) {
    Error = Format("artifact %s is %d bytes, the manifest says %d", Sha256, Received, DeclaredSize);
    return false;
  }
  const std::string Computed = Sha256Hex(Response.Body);
  if (Computed != LowerAscii(Sha256)) {
    Error = Format("artifact hash mismatch: expected %s, got %s", Sha256, Computed);
    return false;
  }
  Bytes = std::move(Response.Body);
  return true;
}

}  // namespace orv

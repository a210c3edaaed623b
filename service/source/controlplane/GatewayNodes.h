#pragma once
// The control-plane gateway's interchangeable nodes and the requests sent to them: which
// node to use and when to fall over to another, the bearer key, the manifest poll and the
// artifact download with its size and hash checks.
//
// The node list itself is built by the configuration loader (core/IniUtils.h). The node
// lock guards the failed-node set and the selected node; it is never held together with
// the control state's lock. Every routine here is thread-safe; the monitor thread makes
// the requests.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "intake/HttpJson.h"
#include "platform/DateTime.h"

namespace orv {

// The largest artifact accepted, declared or received: 256 MiB.
inline constexpr int64_t kArtifactLimitBytes = 268435456;

// ---- Node choice ----

// The index (0-based, below Count) of this store's preferred node among Count nodes:
// the first draw of a private 32-bit linear congruential generator seeded from the
// SHA-256 of "<telephone>|<scode>". The same store always gets the same index. Count > 0.
size_t PreferredNodeIndex(std::string_view StoreTelephone, std::string_view SCode, size_t Count);
// The node at that index for the [kroll] store settings; empty when there is no node.
std::string PickPreferredGatewayNode();
// The node for this cycle: the preferred one (chosen and written to the configuration
// the first time) unless it failed, else the first node in list order that did not fail;
// when every node failed the failures are forgotten and the preferred node is used.
// Empty when there is no node.
std::string SelectGatewayNode();
// Remembers the node in use and, when it changed, since when (UTC).
void NoteSelectedNode(const std::string& Node);
// Moves a node into the failed-node set (logged once, with Reason) or out of it.
void DropGatewayNode(const std::string& Node, const std::string& Reason);
void RestoreGatewayNode(const std::string& Node);
// Rebuilds the node list from the configuration file; forgets failures and the selection.
void ResetGatewayNodes();

// One node as the site report shows it.
struct TGatewayNodeView {
  std::string Url;
  bool Healthy = true;  // not in the failed-node set
  bool Preferred = false;
};
std::vector<TGatewayNodeView> GatewayNodeViews();
// The selected node and the UTC time it became the selected one (zero when none).
std::string SelectedGatewayNode(TDateTime& Since);

// ---- Requests ----

// The bearer key: [control_plane] api_key (Source "control_plane"), else a configured
// (not derived) [inference] api_key (Source "inference"); both empty when neither.
void GetControlPlaneApiKey(std::string& Key, std::string& Source);
// The one header "Authorization: Bearer <key>".
THttpFields GatewayHeaders(const std::string& Key);
// Raises std::runtime_error unless Url is https, or plain http to this machine (a
// loopback host): keys and bundles never cross the network unencrypted.
void CheckGatewayUrl(const std::string& Url);

// GET Node + "/api/v1/site/manifest" with "service_version" and, when AppliedList is not
// empty, "bundles". Returns the reply object, or nullopt when the body is not JSON;
// raises for a refused address, a transport error, a status outside 200..299 (EHttpError),
// JSON that is not an object, or when one of Abort's events is set.
THttpJsonReply PollGatewayManifest(const std::string& Node, const std::string& Key,
                                   const std::string& AppliedList, const THttpAbort& Abort);

// GET Node + "/api/v1/artifact/" + Sha256 into Bytes, refused before the request when
// DeclaredSize is past the limit and abandoned when more than the limit arrives. A
// DeclaredSize above 0 must match the bytes received, and their SHA-256 must match Sha256
// (letter case ignored). False with Error (and Bytes empty) on any failure, an abort
// included; never raises.
bool DownloadArtifact(const std::string& Node, const std::string& Key, const std::string& Sha256,
                      int64_t DeclaredSize, std::string& Bytes, std::string& Error,
                      const THttpAbort& Abort);


}  // namespace orv

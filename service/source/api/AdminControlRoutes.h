#pragma once
// The administration routes of the control plane, the local model server, the inference
// proxy settings with their key list, and the inference queue. Each takes the request body
// (and the peer where a change is reserved to the server itself) and returns the
// JSON text answered with status 200; a raised failure becomes status 500 at the
// dispatcher. Any HTTP server thread may call them.
//
// The signing key and the gateway address are the trust anchors of every bundle: setting
// or resetting the key, and changing the address, are served only to this machine (TPeer::IsThisMachine).

#include <string>

#include "api/RequestPeer.h"

namespace orv {

// The refusal of a gateway address change from a peer that is not this machine (also the
// model-server address's while the gateway nodes follow it).
inline constexpr const char* kGatewayUrlOnServerOnly =
    "the gateway address can only be changed on the server itself";

// ---- Control plane ----
std::string AdminControlStatus();
std::string AdminControlCheck();
std::string AdminControlApply();
std::string AdminControlReapplyPrompts();
// {"limit"}: 200 by default; the store bounds it.
std::string AdminControlHistory(const std::string& Body);
// {"enabled"}: anything but JSON true switches the control plane off.
std::string AdminControlEnable(const std::string& Body);
std::string AdminControlEndpointGet();
// {"url", "api_key"}: a masked key sent back keeps the stored key.
std::string AdminControlEndpointSet(const std::string& Body, const TPeer& Peer);
std::string AdminControlKeyGet();
// {"pem"}.
std::string AdminControlKeySet(const std::string& Body, const TPeer& Peer);
std::string AdminControlKeyReset(const TPeer& Peer);

// ---- Model server ----
std::string AdminLlamaStatus();
// Blocks until the server is ready or its start-up time-out passed.
std::string AdminLlamaStart();
std::string AdminLlamaStop();

// ---- Inference proxy and queue ----
std::string AdminProxyGet();
std::string AdminProxySet(const std::string& Body);
std::string AdminProxyKeyAdd(const std::string& Body);
std::string AdminProxyKeyRemove(const std::string& Body);
std::string AdminProxyKeyUpdate(const std::string& Body);
std::string AdminInferenceQueue();

}  // namespace orv

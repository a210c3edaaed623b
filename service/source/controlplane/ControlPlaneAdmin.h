#pragma once
// The operations behind the control-plane pages of the administration panel: the status
// and endpoint views, switching the control plane on and off, changing the gateway address
// and key, asking the monitor for a check, an apply or a prompt reapply, and the signing
// public key (its status, setting and resetting).
//
// Called on HTTP server threads, concurrently with the monitor and with each other. The
// configuration file is written first and the running value changed after, so a failed
// write leaves the running value as it was. openssl runs and file work happen outside
// every lock, each key operation in a private temporary folder of its own. Expected
// failures come back as one text; none raises.

#include <string>

namespace orv {

// {"enabled", "switched_on", "running", "node_count", "reason", "state", "node",
// "last_error", "auto_apply", "prompt_outcomes", "last_poll_at", "last_success_at",
// "service_version", "bundles"}.
std::string GetControlPlaneStatusJson();

// Writes [control_plane] enabled, then switches the running flag; on: starts (and wakes)
// the monitor. False with Error when the setting cannot be saved or the monitor is not
// started.
bool SetControlPlaneEnabled(bool On, std::string& Error);

// {"url", "nodes", "nodes_source", "preferred_node", "inference_nodes", "api_key" (masked),
// "api_key_set", "api_key_source", "api_key_effective" (masked)}.
std::string GetControlPlaneEndpointJson();

// Changes what is given: the gateway address (a list of https URLs separated by "," or
// ";", or http to a loopback host; empty clears it) and the API key (empty clears it).
// False with Error for a refused URL (nothing written) or a failed write; true with Error
// set when saved but the monitor could not be started.
bool SetControlPlaneEndpoint(const std::string& Url, bool UrlGiven, const std::string& ApiKey,
                             bool ApiKeyGiven, std::string& Error);

// True, with the monitor woken, only while a monitor runs and the control plane is
// switched on; false changes nothing.
bool RequestControlPlaneCheck();
bool RequestBundleApply();
bool RequestPromptReapply();

// {"path", "default_path", "source" ("site", "installer" or "built-in"), "exists", "valid",
// "algorithm", "fingerprint_sha256", "pem", "error"}.
std::string GetPublicKeyStatusJson();

// Installs a pasted Ed25519 public key (PEM, or the 44-character Base64 of the raw key) as
// the site key file, normalised by openssl, and points [control_plane] public_key at it.
// A private key is refused and never written anywhere.
bool SetPublicKey(const std::string& Pasted, std::string& Error);

// Empties [control_plane] public_key and removes the site key file: the installer's key
// file is used again, or the built-in key while that file is absent.
bool ResetPublicKey(std::string& Error);

// openssl reads the file as a public key whose first description line names Ed25519.
// Algorithm gets that line.
bool CheckEd25519PublicKey(const std::string& Path, std::string& Algorithm, std::string& Error);

// "" stays ""; up to 8 characters all "*"; longer: "*" for all but the last 4 characters.
std::string MaskControlPlaneKey(const std::string& Key);

// Lower-case hex SHA-256 of the DER bytes between the PEM begin and end lines; empty when
// nothing decodes.
std::string PemFingerprint(const std::string& Pem);

}  // namespace orv

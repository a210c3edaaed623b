#pragma once
// The Pellwire relay transport of the uplink, and its [kroll] relay settings.

#include <string>

namespace orv {

// [kroll] relay settings; read and replaced as whole snapshots (thread-safe).
struct TRelaySettings {
  // The relay's endpoint; empty = relay not configured.
  std::string Url;
  // Kept for the administration side; the transport does not use it.
  std::string LookupUrl;
  std::string AuthHeader = "X-Pellwire-Key";
  std::string AuthValue;
};
TRelaySettings GetRelaySettings();
void SetRelaySettings(const TRelaySettings& Settings);

}  // namespace orv

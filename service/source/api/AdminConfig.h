#pragma once
// The administration routes that read and change the service's settings while it runs:
// "/admin/config/get", "/admin/config/set" and "/admin/password/change". A change reaches
// the running service through its shared settings at once and is written into
// orvanta.ini (secrets encrypted) so that it survives a restart.
//
// What the set route refuses (logged as "Admin: %s refused: %s" and answered as one
// {"error"} naming every refused key, while the other members are still applied): a text
// holding a control character (checked before anything changes), ImageMagick params off
// the allow-list, a log path inside the viewer's web root, a port outside 1..65535, an
// https_port equal to [viewer_web] port.
// A URL sent back as get showed it (its password masked) keeps the stored URL; a masked
// password with another address is refused. From a peer that is not this machine, a change
// of llama_url is refused while [control_plane] url is empty (the gateway address then
// follows it), and so is one to plain http on a host that is not loopback.
// Program paths (tesseract_path, imagemagick_path) are never changed over HTTP: a
// different value is only logged.
//
// Thread-safe: set requests are applied one at a time; get reads each value as it goes.

#include <string>

namespace orv {

// Who sends a set request: the peer's address (for the log) and whether the request counts
// as coming from this machine.
struct TConfigRequester {
  std::string Address;
  bool ThisMachine = false;
};

// The flat object of the settings an administrator may see (56 keys), secrets masked, and
// the password of every URL masked as the log masks it.
std::string GetAdminConfigJson();
// Applies the members of Body in their order; "{}", {"error":"Invalid JSON"}, or the
// refusals as above.
std::string SetAdminConfig(const std::string& Body, const TConfigRequester& From);
// {"old", "new"}: "{}" or {"error"}. On success every other administration token but
// CallerToken is removed.
std::string ChangeAdminPassword(const std::string& Body, const std::string& CallerToken);

}  // namespace orv

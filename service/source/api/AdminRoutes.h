#pragma once
// One administration request as the route operations see it. The dispatcher has checked
// the administration token (and the prompt token where needed) before a route runs.

#include <string>

#include "api/RequestPeer.h"

namespace orv {

struct TAdminCall {
  const std::string& Path;
  const std::string& Body;
  const std::string& AdminToken;
  const std::string& PromptToken;
  const TPeer& Peer;
};

// A route operation: the JSON text answered with status 200. A refusal is a body made
// with AdminErrorJson; a raised failure becomes status 500.
using TAdminRouteRun = std::string (*)(const TAdminCall& Call);

}  // namespace orv

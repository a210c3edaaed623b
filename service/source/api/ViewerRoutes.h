#pragma once
// The viewer's JSON POST routes ("/data", "/getdetail", "/insert", ...): each takes the
// request body as a JSON object and answers a JSON object; a failure raises with an English
// message, which the server answers with 503 and {"Error": message}.

#include <nlohmann/json.hpp>
#include <string>

namespace orv {

// True when Path (compared exactly) is one of the viewer's POST routes.
bool IsViewerRoute(const std::string& Path);

// Runs the viewer route Path on Request. Raises on failure.
nlohmann::ordered_json RunViewerRoute(const std::string& Path, const nlohmann::ordered_json& Request);

}  // namespace orv

#include "api/ViewerRoutes.h"

#include <stdexcept>

namespace orv {

bool IsViewerRoute(const std::string&) { return false; }

nlohmann::ordered_json RunViewerRoute(const std::string& Path, const nlohmann::ordered_json&) {
  throw std::runtime_error("Unknown route " + Path);
}

}  // namespace orv

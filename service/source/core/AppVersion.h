#pragma once
// The service's version text. Any thread.

#include <string>

namespace orv {

// "major.minor.patch": 0.9.0.
std::string GetAppVersion();

}  // namespace orv

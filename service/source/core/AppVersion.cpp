/*
 * Formats the three compile-time numbers below as major.minor.patch, anew on each call.
 */
#include "core/AppVersion.h"

#include "core/StrFormat.h"

namespace orv {

namespace {
constexpr int VersionMajor = 0;
constexpr int VersionMinor = 9;
constexpr int VersionPatch = 0;
}  // namespace

std::string GetAppVersion() { return Format("%d.%d.%d", VersionMajor, VersionMinor, VersionPatch); }

}  // namespace orv

#pragma once
// Moving a file without ever replacing one that is already there (Linux's rename would
// replace it silently). Safe on any thread.

#include <string>

namespace orv {

// Renames From to To. Returns false, leaving both names as they were, when To exists or
// the move fails otherwise.
bool MoveFileNoReplace(const std::string& From, const std::string& To) noexcept;

}  // namespace orv

#pragma once
// Moving a file without ever replacing one that is already there (Linux's rename would
// replace it silently), across file systems too. Safe on any thread.

#include <string>

namespace orv {

// Renames From to To; between file systems, copies it, syncs the copy to disk and then
// removes the original. Raises std::system_error, leaving From in place, when To exists
// or the move fails otherwise.
void MoveFileOrRaise(const std::string& From, const std::string& To);

// The same, answering false instead of raising.
bool MoveFileNoReplace(const std::string& From, const std::string& To) noexcept;

}  // namespace orv

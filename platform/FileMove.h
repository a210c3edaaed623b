#pragma once
// Moving a file without ever replacing one that is already there (Linux's rename would
// replace it silently), across file systems too. Safe on any thread.

#include <string>

namespace orv {

// Renames From to To; between file systems, copies it, syncs the copy to disk and then
// removes the original. Raises std::system_error, leaving From in place, when To exists
// or the move fails otherwise. Between file systems only a regular file is moved: a link
// is never followed (ELOOP) and anything else is refused (EINVAL).
void MoveFileOrRaise(const std::string& From, const std::string& To);

// The same, answering false instead of raising.
bool MoveFileNoReplace(const std::string& From, const std::string& To) noexcept;

// Moves From into Folder under its own name or, when a file of that name is there already
// (it is never replaced), under the first free Name_N.ext, the stem shortened on a
// character boundary where the name would pass 255 bytes. Gives the new path. Raises as
// MoveFileOrRaise.
std::string MoveIntoFolder(const std::string& From, const std::string& Folder);

}  // namespace orv

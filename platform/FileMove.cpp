#include "platform/FileMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace orv {

bool MoveFileNoReplace(const std::string& From, const std::string& To) noexcept {
  if (renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing target.
  if (link(From.c_str(), To.c_str()) != 0) return false;
  if (unlink(From.c_str()) != 0) {
    unlink(To.c_str());
    return false;
  }
  return true;
}

}  // namespace orv

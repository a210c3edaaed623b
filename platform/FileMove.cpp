#include "platform/FileMove.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/UniqueFd.h"

namespace orv {

namespace {

constexpr size_t kMaxFileNameBytes = 255;
constexpr int kMaxNumberedNames = 100000;

[[noreturn]] void Fail(int Error, const std::string& From, const std::string& To) {
  throw std::system_error(Error, std::generic_category(), "Cannot move \"" + From + "\" to \"" + To + "\"");
}

// Between file systems: an exclusive create refuses an existing target; the original
// goes only once the copy is on disk. The source is opened without following a link and
// without waiting on a FIFO, so an entry swapped in after the caller looked at it is
// refused instead of copied.
void CopyThenRemove(const std::string& From, const std::string& To) {
  TUniqueFd Source(open(From.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (Source.Get() < 0) Fail(errno, From, To);
  struct stat Info {};
  if (fstat(Source.Get(), &Info) != 0) Fail(errno, From, To);
  if (!S_ISREG(Info.st_mode)) Fail(EINVAL, From, To);
  TUniqueFd Target(open(To.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, Info.st_mode & 0777));
  if (Target.Get() < 0) Fail(errno, From, To);
  auto Abandon = [&](int Error) {
    unlink(To.c_str());
    Fail(Error, From, To);
  };
  char Buffer[65536];
  for (;;) {
    ssize_t Got = read(Source.Get(), Buffer, sizeof Buffer);
    if (Got < 0 && errno == EINTR) continue;
    if (Got < 0) Abandon(errno);
    if (Got == 0) break;
    for (ssize_t Done = 0; Done < Got;) {
      ssize_t Put = write(Target.Get(), Buffer + Done, static_cast<size_t>(Got - Done));
      if (Put < 0 && errno == EINTR) continue;
      if (Put < 0) Abandon(errno);
      Done += Put;
    }
  }
  if (fsync(Target.Get()) != 0) Abandon(errno);
  if (close(Target.Release()) != 0) Abandon(errno);
  if (unlink(From.c_str()) != 0) Abandon(errno);
}

// Name.ext -> Name_N.ext, the stem shortened (on a character boundary) when the result
// would be longer than a file name may be.
std::string NumberedName(const std::string& Name, int Number) {
  const size_t Dot = Name.rfind('.');
  std::string Stem = Dot == std::string::npos ? Name : Name.substr(0, Dot);
  const std::string Extension = Dot == std::string::npos ? std::string() : Name.substr(Dot);
  const std::string Suffix = "_" + std::to_string(Number);
  const size_t Room =
      kMaxFileNameBytes - std::min(kMaxFileNameBytes, Suffix.size() + Extension.size());
  if (Stem.size() > Room) {
    size_t Cut = Room;
    while (Cut > 0 && (static_cast<unsigned char>(Stem[Cut]) & 0xC0) == 0x80) --Cut;
    Stem.resize(Cut);
  }
  return Stem + Suffix + Extension;
}

}  // namespace

std::string MoveIntoFolder(const std::string& From, const std::string& Folder) {
  const std::string Name = std::filesystem::path(From).filename().string();
  std::string Target = (std::filesystem::path(Folder) / Name).string();
  for (int Number = 1;; ++Number) {
    try {
      MoveFileOrRaise(From, Target);
      return Target;
    } catch (const std::system_error& Error) {
      if (Error.code() != std::errc::file_exists || Number > kMaxNumberedNames) throw;
    }
    Target = (std::filesystem::path(Folder) / NumberedName(Name, Number)).string();
  }
}

void MoveFileOrRaise(const std::string& From, const std::string& To) {
  if (renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return;
  const int Error = errno;
  if (Error == EXDEV) {
    CopyThenRemove(From, To);
    return;
  }
  if (Error != EINVAL && Error != ENOSYS) Fail(Error, From, To);
  // File systems without RENAME_NOREPLACE: a hard link also refuses an existing target.
  if (link(From.c_str(), To.c_str()) != 0) {
    if (errno == EXDEV) {
      CopyThenRemove(From, To);
      return;
    }
    Fail(errno, From, To);
  }
  if (unlink(From.c_str()) != 0) {
    const int UnlinkError = errno;
    unlink(To.c_str());
    Fail(UnlinkError, From, To);
  }
}

bool MoveFileNoReplace(const std::string& From, const std::string& To) noexcept {
  try {
    MoveFileOrRaise(From, To);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace orv

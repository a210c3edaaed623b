/*
 * Creates folders and files restricted to the effective user, and finds or repairs the per-user
 * temporary folder. PrivateTempFolder makes that folder when it is missing, then opens whatever
 * holds its name without following links. It removes a link or file found there and retries, and
 * checks owner and mode through the opened handle. EmptyPrivateTempFolder builds on it to clear
 * the folder's contents.
 */
#include "platform/PrivateFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/UniqueFd.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void Fail(int Error, const char* What, const std::string& Path) {
  throw std::system_error(Error, std::generic_category(), std::string(What) + " \"" + Path + "\"");
}

// Path without trailing separators ("/" stays "/").
std::string WithoutTrailingSlash(std::string Path) {
  while (Path.size() > 1 && Path.back() == '/') Path.pop_back();
  return Path;
}

}  // namespace

void CreatePrivateFolder(const std::string& Path) {
  const std::string Folder = WithoutTrailingSlash(Path);
  std::error_code Missing;
  // The error code only keeps is_directory from raising; a missing path reads as false and falls
  // through to mkdir.
  if (fs::is_directory(Folder, Missing)) return;
  if (const fs::path Parent = fs::path(Folder).parent_path(); !Parent.empty())
    fs::create_directories(Parent);
  if (mkdir(Folder.c_str(), 0700) == 0) return;
  const int Error = errno;
  // Another thread may have made it meanwhile.
  if (Error == EEXIST && fs::is_directory(Folder, Missing)) return;
  Fail(Error, "Cannot create folder", Folder);
}

void CreatePrivateFile(const std::string& Path) {
  // With O_CREAT and O_EXCL, an existing file or symbolic link fails with EEXIST, so neither is
  // followed or changed.
  TUniqueFd File(open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (File.Get() < 0) {
    if (errno == EEXIST) return;
    Fail(errno, "Cannot create file", Path);
  }
  // The umask may have taken bits away; set exactly owner read and write.
  if (fchmod(File.Get(), 0600) != 0) Fail(errno, "Cannot set the mode of", Path);
}

void MakeFilePrivate(const std::string& Path) {
  if (fchmodat(AT_FDCWD, Path.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0)
    Fail(errno, "Cannot set the mode of", Path);
}

std::string PrivateTempFolder(const std::string& Base) {
  const std::string Root =
      WithoutTrailingSlash(Base.empty() ? fs::temp_directory_path().string() : Base);
  // For Base "/tmp/" and euid 1000 this gives "/tmp/orvanta-1000"; a Base of "/" gives
  // "/orvanta-1000" rather than a double slash.
  const std::string Folder = (Root == "/" ? "" : Root) + "/orvanta-" + std::to_string(geteuid());
  // Whatever holds the name is checked through a handle that never follows a link, so
  // what is checked is what the files go into.
  for (int Attempt = 0; Attempt < 3; ++Attempt) {
    if (mkdir(Folder.c_str(), 0700) != 0 && errno != EEXIST)
      Fail(errno, "Cannot create folder", Folder);
    TUniqueFd Handle(open(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (Handle.Get() < 0) {
      const int Error = errno;
      // The name vanished between mkdir and open, so the next attempt makes it again.
      if (Error == ENOENT) continue;
      if (Error != ELOOP && Error != ENOTDIR) Fail(Error, "Cannot open folder", Folder);
      // ELOOP means a symbolic link and ENOTDIR some other non-folder; unlink removes that entry
      // itself, never its target.
      if (unlink(Folder.c_str()) != 0 && errno != ENOENT)
        Fail(errno, "Cannot remove the link or file that holds the name of the temporary folder",
             Folder);
      continue;
    }
    struct stat Info {};
    if (fstat(Handle.Get(), &Info) != 0) Fail(errno, "Cannot read folder", Folder);
    if (Info.st_uid != geteuid()) Fail(EPERM, "Temporary folder belongs to another user:", Folder);
    if ((Info.st_mode & 07777) != 0700 && fchmod(Handle.Get(), 0700) != 0)
      Fail(errno, "Cannot set the mode of", Folder);
    return Folder + "/";
  }
  Fail(EAGAIN, "Temporary folder keeps being replaced:", Folder);
}

int EmptyPrivateTempFolder(const std::string& Base) {
  const std::string Folder = PrivateTempFolder(Base);
  std::vector<fs::path> Entries;
  // Entries are collected first so that removing them does not disturb the running iteration.
  for (const fs::directory_entry& Entry : fs::directory_iterator(Folder))
    Entries.push_back(Entry.path());
  for (const fs::path& Entry : Entries) fs::remove_all(Entry);
  return static_cast<int>(Entries.size());
}

}  // namespace orv

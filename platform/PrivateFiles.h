#pragma once
// Files and folders that hold patient data or secrets: made for the service's own user
// only, whatever the process's umask. Safe on any thread. Failures raise
// std::system_error naming the path.

#include <string>

namespace orv {

// Creates Path as a folder only its owner may use (0700), with any missing parents
// (those get the default mode). A folder already there is left as it is.
void CreatePrivateFolder(const std::string& Path);

// Creates Path as an empty file only its owner may read and write (0600) when nothing is
// there yet; an existing file or link is left as it is.
void CreatePrivateFile(const std::string& Path);

// Sets the file at Path to owner read and write only (0600). A symbolic link there is
// not followed: it raises instead.
void MakeFilePrivate(const std::string& Path);

// The service's own folder for temporary files, "orvanta-<uid>" inside Base (inside the
// system's temporary folder when Base is empty), ending in "/". Made 0700 when missing;
// anything else at that name (a symbolic link, a file) is removed and the folder made
// afresh, never followed; a folder there of ours whose mode lets others in is set back to
// 0700. Raises when the name is held by another user's folder, or Base is not usable.
std::string PrivateTempFolder(const std::string& Base);

// Removes everything inside PrivateTempFolder(Base) (links are removed, not followed);
// Base's other entries are never touched. Gives the number of entries removed.
int EmptyPrivateTempFolder(const std::string& Base);

}  // namespace orv

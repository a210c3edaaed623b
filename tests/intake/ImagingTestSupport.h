#pragma once
// Helpers of the imaging tests: the committed fixtures under tests/fixtures/imaging.

#include <sys/stat.h>

#include <string>

#include "core/MiscUtils.h"

namespace orv::test {

inline std::string FixturePath(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/" + Name;
}

inline TBytes ReadFixture(const std::string& Name) { return ReadFileBytes(FixturePath(Name)); }

// Permission bits of a file (0600 ...), or -1 when it is missing.
inline int FileMode(const std::string& Path) {
  struct stat Info;
  if (::stat(Path.c_str(), &Info) != 0) return -1;
  return static_cast<int>(Info.st_mode & 0777);
}

}  // namespace orv::test

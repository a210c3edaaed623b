#pragma once
// Helpers of the recognition tests: scripted stand-ins for outside programs and the
// committed fixtures.

#include <sys/stat.h>

#include <string>

#include "TestSupport.h"

namespace orv::test {

// A shell script at Dir/Name with Body after its "#!/bin/sh" line, executable; its path.
inline std::string WriteScript(const TTempDir& Dir, const std::string& Name,
                               const std::string& Body) {
  const std::string Path = Dir.File(Name);
  WriteTextFile(Path, "#!/bin/sh\n" + Body + "\n");
  chmod(Path.c_str(), 0755);
  return Path;
}

inline std::string RecognitionFixture(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/recognition/" + Name;
}

inline std::string ImagingFixture(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/" + Name;
}

}  // namespace orv::test

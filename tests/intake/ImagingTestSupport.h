#pragma once
// Helpers of the imaging tests: the committed fixtures under tests/fixtures/imaging.

#include <string>

#include "core/MiscUtils.h"

namespace orv::test {

inline std::string FixturePath(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/" + Name;
}

inline TBytes ReadFixture(const std::string& Name) { return ReadFileBytes(FixturePath(Name)); }

}  // namespace orv::test

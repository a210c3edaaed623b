#include "recognition/PromptLoader.h"

#include <mutex>

namespace orv {

namespace {
std::mutex GLock;
std::string GPromptDir;
}  // namespace

void SetPromptDir(const std::string& Path) {
  std::lock_guard Lock(GLock);
  GPromptDir = Path;
}

std::string GetPromptDir() {
  std::lock_guard Lock(GLock);
  return GPromptDir;
}

}  // namespace orv

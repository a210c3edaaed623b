#include "recognition/PromptLoader.h"

#include <mutex>

#include "recognition/TavikClassPrompts.h"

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

std::string GetVisionPrompt() { return BuildClassVisionPrompt(0); }

std::string GetStructuringPrompt(const std::string& OcrText) {
  return BuildClassStructuringPrompt(0, OcrText);
}

}  // namespace orv

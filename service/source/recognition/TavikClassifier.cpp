#include "recognition/TavikClassifier.h"

#include <filesystem>

#include "recognition/RxClassifier.h"

namespace orv {

TRxClassifyResult ClassifyPage(const std::string& ImageFile) {
  TRxClassifyResult Result;
  std::error_code Error;
  if (!GetClassifierSettings().Enabled) {
    Result.ErrorMessage = "Classifier disabled";
  } else if (!std::filesystem::exists(ImageFile, Error)) {
    Result.ErrorMessage = "Image not found: " + ImageFile;
  } else if (!ClassifierTemplatesPresent()) {
    Result.ErrorMessage =
        "Classifier template bundle/directory not found: " + ClassifierBundlePath() + " or " +
        ClassifierTemplatesDir();
  } else {
    // The template ranking is not part of this build yet: every page is kept.
    Result.ErrorMessage = "Template ranking is not available in this build";
  }
  return Result;
}

}  // namespace orv

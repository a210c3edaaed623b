#pragma once
// The page classifier's verdict on one page.

#include <string>

namespace orv {

struct TRxClassifyResult {
  // A usable verdict: a best class above 0 whose confidence reached the minimum.
  bool Success = false;
  // 1..12, or 0 when the generic prompt is to be used.
  int ClassId = 0;
  std::string Description;
  // The best class's confidence, and the second-ranked class's (0 when none), 0..1.
  double Confidence = 0;
  double RunnerUpConfidence = 0;
  // Why there is no verdict, or the threshold note.
  std::string ErrorMessage;
  // The caller is to use the generic prompt instead of a class prompt.
  bool UseDefaultPrompt = false;
};

// The class verdict for one page image (JPEG, PNG or BMP). Never raises: every problem
// is a verdict with Success false and ErrorMessage. Safe on any thread.
TRxClassifyResult ClassifyPage(const std::string& ImageFile);

}  // namespace orv

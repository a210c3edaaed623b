#pragma once
// The page classifier's verdict on one page: the template ranking corrected by pixel
// tests for layouts the templates alone get wrong (a pale-grey watermark form, the
// vertical marker OSCAR prints down the left edge, an "Rx" glyph top left, methadone
// forms, fax cover sheets).

#include <string>

namespace orv {

class TPageImage;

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
// is a verdict with Success false and ErrorMessage. The image is decoded once for the
// ranking and every pixel test. Safe on any thread.
TRxClassifyResult ClassifyPage(const std::string& ImageFile);

// Pixel tests on one page image. Each answers false for an image it cannot read (with a
// debug line) or one too small to judge. The path forms decode the image themselves; the
// TPageImage forms use (and leave) the page's decoded pixels.
bool IsFaxCoverSheet(const std::string& ImageFile);
bool IsFaxCoverSheet(TPageImage& Page);
bool HasRxSymbol(const std::string& ImageFile);
bool HasRxSymbol(TPageImage& Page);
// An Rx glyph no more than twice as tall as it is wide.
bool HasStandaloneRxSymbol(const std::string& ImageFile);
bool HasStandaloneRxSymbol(TPageImage& Page);
// A reddish tint over the page, or a grid of long ruled lines.
bool IsMethadoneForm(const std::string& ImageFile);
bool IsMethadoneForm(TPageImage& Page);
// A narrow tall block of ink down the left edge.
bool HasOscarMarker(const std::string& ImageFile);
bool HasOscarMarker(TPageImage& Page);
// An Rx glyph without the OSCAR marker, over a body of pale-grey print.
bool HasWatermarkLayout(const std::string& ImageFile);
bool HasWatermarkLayout(TPageImage& Page);

}  // namespace orv

#pragma once
// The ImageMagick page clean-up and its [imagemagick] settings.

#include <string>

namespace orv {

// Read and replaced as whole snapshots (thread-safe).
struct TImageMagickSettings {
  bool Enabled = false;
  std::string Path = "magick";
  std::string Params = "-colorspace Gray -deskew 40% -contrast-stretch 0x12% -median 1 -resize 200% -sharpen 0x1";
};
TImageMagickSettings GetImageMagickSettings();
void SetImageMagickSettings(const TImageMagickSettings& Settings);

}  // namespace orv

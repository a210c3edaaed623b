#pragma once
// The ImageMagick page clean-up and its [imagemagick] settings. ImageMagick runs as a
// child process from an argument vector and rewrites one page image in place; its
// failures are warnings in the service log and leave the page as it was. PreprocessImage
// blocks the calling thread; several scans may run it at once on different files.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace orv {

// Read and replaced as whole snapshots (thread-safe).
struct TImageMagickSettings {
  bool Enabled = false;
  std::string Path = "magick";
  std::string Params =
      "-colorspace Gray -deskew 40% -contrast-stretch 0x12% -median 1 -resize 200% -sharpen 0x1";
};
TImageMagickSettings GetImageMagickSettings();
void SetImageMagickSettings(const TImageMagickSettings& Settings);
// Changes the record in place under its lock, so that two writers never lose each
// other's change. Change must not read or replace this record itself.
void UpdateImageMagickSettings(const std::function<void(TImageMagickSettings&)>& Change);

// [imagemagick] enabled.
bool ImageMagickEnabled();

inline constexpr uint32_t kImageMagickTimeoutMs = 60000;

// [imagemagick] params as separate arguments: split at blanks, a double-quoted group kept
// whole (its quotes dropped); empty or blank params give none.
std::vector<std::string> SplitImageMagickParams(const std::string& Params);

// Whether Params (split as above) is a sequence of allowed clean-up options, each with the
// kind of value it takes: -colorspace (a name of letters and digits); -deskew, -threshold,
// -contrast-stretch, -level, -median, -resize, -sharpen, -density, -blur (a number,
// percentage or geometry: digits and . x , % + - ! < > ^, beginning with a digit or ".");
// -despeckle, -normalize, -enhance (no value). Anything else, such as "@" file
// references, "name:" coder prefixes or output options, is refused with Error saying
// which argument. Empty params pass. Settings from outside the file are checked with it.
bool CheckImageMagickParams(const std::string& Params, std::string& Error);

// Runs "<path> <image> <params...> <image>.imtmp<ext>" and moves the output over the
// image. True when the image was processed, or when ImageMagick is switched off; false
// on any failure (missing image, start failure, TimeoutMs passed, non-zero exit, failed
// replace), with the image unchanged and no temporary output left. Never raises for a
// tool failure. The output is created readable by the owner only (mode 0600).
bool PreprocessImage(const std::string& ImageFile, uint32_t TimeoutMs = kImageMagickTimeoutMs);

}  // namespace orv

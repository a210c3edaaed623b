#pragma once
// The template matcher behind page classification: a page image is reduced to a fixed
// feature vector, compared with labelled templates, and the classes are ranked by the
// mean similarity of their best templates. Templates come from a folder of example
// images or from an RXTPL1 bundle of precomputed features. The live template set is
// shared by every thread and replaced whole by PreloadTemplates.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/MiscUtils.h"
#include "intake/Bitmap.h"

namespace orv {

class EClassifierError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// 64 x 64 normalised inks, then 64 row and 64 column profiles.
inline constexpr size_t kFeatureLength = 4224;
using TFeature = std::vector<double>;

struct TClassTemplate {
  int ClassId = 0;
  std::string FileName;
  std::string Description;
  TFeature Feature;
};
using TClassTemplates = std::vector<TClassTemplate>;

struct TClassMatch {
  int ClassId = 0;
  std::string FileName;
  std::string Description;
  double Confidence = 0;
};

struct TRxFormClassifyMatch {
  int ClassId = 0;
  std::string Description;
  double Confidence = 0;
};

struct TRxFormClassifyResult {
  bool Success = false;
  // The best class's confidence reached the minimum asked for.
  bool Accepted = false;
  int ClassId = 0;
  std::string Description;
  double Confidence = 0;
  std::string ErrorMessage;
  std::vector<TRxFormClassifyMatch> Matches;
};

// One page image, read and decoded on first use and then shared by every test that looks
// at it, so a page is decoded once however many tests it goes through. Not thread-safe:
// one object per page and thread.
class TPageImage {
 public:
  explicit TPageImage(std::string File) : FFile(std::move(File)) {}
  const std::string& File() const { return FFile; }
  // The decoded picture, whatever the extension. Raises the read error or EImageError; a
  // failed decode is not kept, so a later call tries again.
  const TBitmap& Bitmap();

 private:
  std::string FFile;
  std::optional<TBitmap> FBitmap;
};

// The classifier's own name for a class, "Unknown class" outside 1..12.
std::string TemplateClassName(int ClassId);

// The feature of a JPEG, PNG or BMP file (chosen by extension). Raises EClassifierError
// for a missing file or another extension, EImageError when the file does not decode.
TFeature ComputeFeature(const std::string& ImageFile);
// The same for a page that may already be decoded: the file checks above, then its pixels.
TFeature ComputeFeature(TPageImage& Page);
// The feature of a decoded picture.
TFeature ComputeFeature(const TBitmap& Image);
// Cosine similarity over the shorter length, mapped to 0..1; 0 when either is all zero.
double FeatureSimilarity(const TFeature& A, const TFeature& B);

// Classes ranked by the mean confidence of their best K templates, best first (equal
// confidences by class number), at most TopN. TopN and K below 1 count as 1.
std::vector<TClassMatch> ClassifyPath(const std::string& PageFile, const TClassTemplates& Templates,
                                      int TopN, int K);
std::vector<TClassMatch> ClassifyPath(TPageImage& Page, const TClassTemplates& Templates, int TopN,
                                      int K);

// The class a template file name stands for, 0 when the file is not a template:
// "class<digits>..." gives that number, "script2..." and "watermark..." give 11; only
// .jpg, .jpeg, .png and .bmp files (case ignored) count.
int TemplateClassFromFileName(const std::string& FileName);
// Appends the folder's templates (not its subfolders'), writing a default
// "class_descriptions.txt" first when the folder has none. Raises EClassifierError or the
// feature's error.
void LoadTemplatesFromDirectory(const std::string& Folder, TClassTemplates& Templates);

// The bundle's fixed header: magic, seed, checksum, payload length.
inline constexpr size_t kBundleHeaderSize = 18;
// 32-bit FNV-1a.
uint32_t Fnv1a32(const uint8_t* Data, size_t Size, uint32_t Hash = 2166136261u);
// Scrambles or unscrambles (the same operation) a bundle payload in place.
void ScrambleBundlePayload(TBytes& Payload, const std::string& Key, uint32_t Seed);
// Appends the templates of a bundle held in memory. Every length and count is checked
// against the bytes left before anything is read or allocated; raises EClassifierError.
void ParseTemplateBundle(const TBytes& Bundle, const std::string& Key, TClassTemplates& Templates);
void LoadTemplatesFromBundle(const std::string& Path, const std::string& Key,
                             TClassTemplates& Templates);
// The bundle when BundlePath is not empty, else the folder.
void LoadTemplates(const std::string& Folder, const std::string& BundlePath, const std::string& Key,
                   TClassTemplates& Templates);

// Ranks one page against templates loaded for this call only. Never raises.
TRxFormClassifyResult ClassifyImage(const std::string& PageFile, const std::string& Folder,
                                    const std::string& BundlePath, const std::string& Key, int TopN,
                                    double MinConfidence, int K);
TRxFormClassifyResult ClassifyImage(TPageImage& Page, const std::string& Folder,
                                    const std::string& BundlePath, const std::string& Key, int TopN,
                                    double MinConfidence, int K);

// Loads a new template set and makes it the live one. On failure returns false with Error
// set and leaves the live set as it was. Thread-safe: a classification keeps the set it
// started with until it ends, and the swap blocks new ones only for its own moment.
bool PreloadTemplates(const std::string& Folder, const std::string& BundlePath,
                      const std::string& Key, int& Count, std::string& Error);
// The live set exists and holds at least one template.
bool TemplatesPreloaded();
// Ranks one page against the live set. Never raises; safe on any thread (the page is
// decoded and scored outside the set's lock).
TRxFormClassifyResult ClassifyPreloaded(const std::string& PageFile, int TopN, double MinConfidence,
                                        int K);
TRxFormClassifyResult ClassifyPreloaded(TPageImage& Page, int TopN, double MinConfidence, int K);

}  // namespace orv

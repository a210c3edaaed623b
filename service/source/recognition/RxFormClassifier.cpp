/*
 * Classifies a page image by comparing a fixed-length feature vector of it with template features,
 * each tagged with a class number. Templates come from class-named image files in a folder or from
 * a scrambled bundle that already holds features; both loaders append to the caller's list only
 * after every template was read. ClassifyPath scores each template by cosine similarity, averages
 * each class's K best scores and ranks the classes, and BuildResult turns the ranking into a
 * result. A live set swapped whole by PreloadTemplates lets ClassifyPreloaded skip loading per
 * page.
 */
#include "recognition/RxFormClassifier.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "recognition/TavikClassPrompts.h"

namespace orv {

namespace fs = std::filesystem;

namespace {

// Pages are sampled onto a 64 by 64 grid; the feature holds these 4096 cells first, then 64 row
// profile entries and 64 column profile entries.
constexpr int kSide = 64;
constexpr int kCells = kSide * kSide;
// Floor on variances, so an all-blank page or a flat profile divides by a small number rather than
// zero.
constexpr double kMinVariance = 0.000001;
constexpr char kBundleMagic[] = "RXTPL1";
constexpr char kPayloadTag[] = "RX_FEATURE_BUNDLE_V1";
constexpr char kDescriptionsFile[] = "class_descriptions.txt";
const char* const kTruncated = "Classifier bundle is truncated or damaged";

bool IsImageExtension(const std::string& Extension) {
  const std::string Ext = LowerAscii(Extension);
  return Ext == ".jpg" || Ext == ".jpeg" || Ext == ".png" || Ext == ".bmp";
}

// Reads a bundle's little-endian fields, refusing to step past its end.
class TBundleReader {
 public:
  // FLeft counts unread bytes. Take is the only step that advances, so any read past the end
  // throws kTruncated rather than reading outside the buffer.
  TBundleReader(const uint8_t* Data, size_t Size) : FData(Data), FLeft(Size) {}

  size_t Left() const { return FLeft; }
  const uint8_t* Take(size_t Count) {
    if (Count > FLeft) throw EClassifierError(kTruncated);
    const uint8_t* At = FData;
    FData += Count;
    FLeft -= Count;
    return At;
  }
  uint32_t U32() {
    const uint8_t* B = Take(4);
    return static_cast<uint32_t>(B[0]) | static_cast<uint32_t>(B[1]) << 8 |
           static_cast<uint32_t>(B[2]) << 16 | static_cast<uint32_t>(B[3]) << 24;
  }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::string String() {
    const int32_t Length = I32();
    if (Length < 0) throw EClassifierError("Invalid bundle string length");
    const uint8_t* B = Take(static_cast<size_t>(Length));
    return std::string(reinterpret_cast<const char*>(B), static_cast<size_t>(Length));
  }
  double Double() {
    const uint8_t* B = Take(8);
    uint64_t Bits = 0;
    // Builds the bit pattern from the last byte down, reading the eight bytes as little-endian,
    // then copies the bits into the double unchanged.
    for (int I = 7; I >= 0; --I) Bits = Bits << 8 | B[I];
    double Value;
    std::memcpy(&Value, &Bits, sizeof Value);
    return Value;
  }

 private:
  const uint8_t* FData;
  size_t FLeft;
};

// class number -> description, from the folder's description file.
std::map<int, std::string> ReadClassDescriptions(const std::string& Folder) {
  const fs::path File = fs::path(Folder) / kDescriptionsFile;
  std::error_code Error;
  // A missing description file is created with the built-in names for classes 1 to 12, and the
  // file is then read back like any other.
  if (!fs::exists(File, Error)) {
    std::string Text;
    for (int ClassId = 1; ClassId <= 12; ++ClassId)
      Text += Format("%d=%s\n", ClassId, TemplateClassName(ClassId));
    try {
      WritePrivateFile(File.string(), TBytes(Text.begin(), Text.end()));
    } catch (const std::exception&) {
      // A read-only folder still classifies, with the default names.
      return {};
    }
  }
  const TBytes Bytes = ReadFileBytes(File.string());
  std::string Text(Bytes.begin(), Bytes.end());
  // A UTF-8 byte order mark at the start is dropped before the lines are parsed.
  if (Text.rfind("\xEF\xBB\xBF", 0) == 0) Text.erase(0, 3);
  return ParseClassNameLines(Text);
}

std::string TemplateDescription(const std::map<int, std::string>& Descriptions, int ClassId) {
  const auto Found = Descriptions.find(ClassId);
  std::string Description =
      Found != Descriptions.end() ? Found->second : TemplateClassName(ClassId);
  // A class with no name from either source shows its number: class 15 becomes "Class 15".
  if (Description == "Unknown class") Description = Format("Class %d", ClassId);
  return Description;
}

TRxFormClassifyResult BuildResult(const std::vector<TClassMatch>& Ranked, double MinConfidence) {
  TRxFormClassifyResult Result;
  for (const TClassMatch& Match : Ranked)
    Result.Matches.push_back({Match.ClassId, Match.Description, Match.Confidence});
  if (Ranked.empty()) {
    Result.ErrorMessage = "No class match";
    return Result;
  }
  Result.Success = true;
  Result.ClassId = Ranked.front().ClassId;
  Result.Description = Ranked.front().Description;
  Result.Confidence = Ranked.front().Confidence;
  // Success only means some class ranked; Accepted tells whether the top confidence reached
  // MinConfidence, so 0.44 against 0.45 succeeds but is not accepted.
  Result.Accepted = Result.Confidence >= MinConfidence;
  return Result;
}

TRxFormClassifyResult FailedResult(const std::string& Message) {
  TRxFormClassifyResult Result;
  Result.ErrorMessage = Message;
  return Result;
}

// The live template set: replaced whole, never changed in place.
struct TLiveTemplates {
  std::shared_mutex Lock;
  std::shared_ptr<const TClassTemplates> Templates;
};
TLiveTemplates& Live() {
  static TLiveTemplates Instance;
  return Instance;
}

}  // namespace

std::string TemplateClassName(int ClassId) {
  static const char* const kNames[] = {
      "OSCAR prescription",
      "PHN / Rx start-date end-date prescription",
      "Labelled NAME/PHONE/PHN/DOB prescription",
      "Prescription form with College ID / Provider ID / item rows",
      "SIG instructions / route prescription",
      "Discharge prescription / MedRec table",
      "Minor ailment form",
      "Verbal prescription",
      "Additional-instructions prescription",
      "Pharmacy label / renewal-style prescription",
      "Watermark prescription with active drug boxes",
      "Non-prescription admin/cover/refill/worksheet page"};
  return ClassId >= 1 && ClassId <= 12 ? kNames[ClassId - 1] : "Unknown class";
}

TFeature ComputeFeature(const TBitmap& Image) {
  TFeature Feature(kFeatureLength, 0.0);
  double RowSum[kSide] = {};
  double ColSum[kSide] = {};
  double Sum = 0;
  double SumSquares = 0;
  for (int Y = 0; Y < kSide; ++Y) {
    // Nearest-sample scaling: grid row Y reads source row Y * Height / 64, widened to 64 bits
    // against overflow; for a height of 1000, row 63 reads row 984. Images under 64 pixels repeat
    // pixels.
    const int SourceY = static_cast<int>(static_cast<int64_t>(Y) * Image.Height() / kSide);
    for (int X = 0; X < kSide; ++X) {
      const int SourceX = static_cast<int>(static_cast<int64_t>(X) * Image.Width() / kSide);
      const uint8_t* P = Image.Pixel(SourceX, SourceY);
      // Ink is one minus the weighted grey level of the first three channels, 0 on white and 1 on
      // black; values under 0.03 are cleared so faint background adds nothing.
      double Ink = 1.0 - ((0.299 * P[0] + 0.587 * P[1]) + 0.114 * P[2]) / 255.0;
      if (Ink < 0.03) Ink = 0;
      Feature[Y * kSide + X] = Ink;
      RowSum[Y] += Ink;
      ColSum[X] += Ink;
      Sum += Ink;
      SumSquares += Ink * Ink;
    }
  }
  const double Mean = Sum / kCells;
  const double Std = std::sqrt(std::max(SumSquares / kCells - Mean * Mean, kMinVariance));
  // Cells are standardised to zero mean and unit spread, then scaled by 0.45, while profile
  // entries are scaled by 5, so each profile entry weighs far more in the similarity.
  for (int I = 0; I < kCells; ++I) Feature[I] = (Feature[I] - Mean) / Std * 0.45;

  // Standardises the 64 row or column sums among themselves and writes them from Offset on.
  const auto Profile = [&Feature](const double* Sums, size_t Offset) {
    double Total = 0;
    for (int I = 0; I < kSide; ++I) Total += Sums[I];
    const double ProfileMean = Total / kSide;
    double Spread = 0;
    for (int I = 0; I < kSide; ++I) Spread += (Sums[I] - ProfileMean) * (Sums[I] - ProfileMean);
    const double ProfileStd = std::sqrt(std::max(Spread / kSide, kMinVariance));
    for (int I = 0; I < kSide; ++I) Feature[Offset + I] = (Sums[I] - ProfileMean) / ProfileStd * 5;
  };
  Profile(RowSum, kCells);
  Profile(ColSum, kCells + kSide);
  return Feature;
}

const TBitmap& TPageImage::Bitmap() {
  // Decoded on first use and cached, so a TPageImage shared across calls reads and decodes its
  // file once.
  if (!FBitmap) FBitmap.emplace(DecodeImage(ReadFileBytes(FFile)));
  return *FBitmap;
}

TFeature ComputeFeature(TPageImage& Page) {
  std::error_code Error;
  // File and extension are checked before decoding so an unsupported input fails with a readable
  // message; the extension check ignores case.
  if (!fs::is_regular_file(Page.File(), Error))
    throw EClassifierError(Format("Input file not found: %s", Page.File()));
  const std::string Extension = fs::path(Page.File()).extension().string();
  if (!IsImageExtension(Extension))
    throw EClassifierError(Format(
        "Unsupported input type \"%s\". Use JPG, PNG, or BMP. Convert PDFs to page images first.",
        Extension));
  return ComputeFeature(Page.Bitmap());
}

TFeature ComputeFeature(const std::string& ImageFile) {
  TPageImage Page(ImageFile);
  return ComputeFeature(Page);
}

double FeatureSimilarity(const TFeature& A, const TFeature& B) {
  // Only the common prefix of the two vectors is compared. The cosine, from -1 to 1, is mapped
  // onto 0 to 1: a cosine of 0.2 gives 0.6 and orthogonal vectors 0.5; a zero vector gives 0.
  const size_t N = std::min(A.size(), B.size());
  if (N == 0) return 0;
  double Dot = 0, SquaresA = 0, SquaresB = 0;
  for (size_t I = 0; I < N; ++I) {
    Dot += A[I] * B[I];
    SquaresA += A[I] * A[I];
    SquaresB += B[I] * B[I];
  }
  if (!(SquaresA > 0) || !(SquaresB > 0)) return 0;
  const double Similarity = (Dot / (std::sqrt(SquaresA) * std::sqrt(SquaresB)) + 1) / 2;
  // A NaN read from a bundle must not escape as a confidence.
  if (!(Similarity >= 0)) return 0;
  return std::min(Similarity, 1.0);
}

std::vector<TClassMatch> ClassifyPath(const std::string& PageFile, const TClassTemplates& Templates,
                                      int TopN, int K) {
  TPageImage Page(PageFile);
  return ClassifyPath(Page, Templates, TopN, K);
}

std::vector<TClassMatch> ClassifyPath(TPageImage& PageImage, const TClassTemplates& Templates,
                                      int TopN, int K) {
  const TFeature Page = ComputeFeature(PageImage);
  std::vector<TClassMatch> Matches;
  Matches.reserve(Templates.size());
  for (const TClassTemplate& Template : Templates)
    Matches.push_back({Template.ClassId, Template.FileName, Template.Description,
                       FeatureSimilarity(Page, Template.Feature)});
  const auto Better = [](const TClassMatch& A, const TClassMatch& B) {
    return A.Confidence != B.Confidence ? A.Confidence > B.Confidence : A.ClassId < B.ClassId;
  };
  // Highest confidence first, lower class number on ties; the sort is stable, so fully equal
  // matches keep template order.
  std::stable_sort(Matches.begin(), Matches.end(), Better);

  struct TClassScore {
    TClassMatch Representative;
    double Sum = 0;
    int Count = 0;
  };
  const int Best = std::max(K, 1);
  std::map<int, TClassScore> Scores;
  // Because Matches is sorted, each class's first match is its best and becomes the
  // representative, and only its K best scores are summed: 0.8, 0.7 and 0.5 with K 2 average to
  // 0.75.
  for (const TClassMatch& Match : Matches) {
    auto [It, Added] = Scores.try_emplace(Match.ClassId);
    if (Added) It->second.Representative = Match;
    if (It->second.Count < Best) {
      It->second.Sum += Match.Confidence;
      ++It->second.Count;
    }
  }
  std::vector<TClassMatch> Ranked;
  for (auto& [ClassId, Score] : Scores) {
    TClassMatch Match = Score.Representative;
    Match.Confidence = Score.Sum / std::max(Score.Count, 1);
    Ranked.push_back(Match);
  }
  // The map yields classes by number; they are re-ranked by averaged confidence and cut to TopN,
  // at least 1. An empty template list gives an empty ranking, which BuildResult reports as no
  // match.
  std::stable_sort(Ranked.begin(), Ranked.end(), Better);
  if (Ranked.size() > static_cast<size_t>(std::max(TopN, 1))) Ranked.resize(std::max(TopN, 1));
  return Ranked;
}

int TemplateClassFromFileName(const std::string& FileName) {
  const fs::path Path(FileName);
  if (!IsImageExtension(Path.extension().string())) return 0;
  const std::string Stem = LowerAscii(Path.stem().string());
  // "class" followed by digits names that class: "Class07_a.png" gives 7, while "class.png" or
  // "classA.png" give 0, which the folder loader skips.
  if (Stem.rfind("class", 0) == 0) {
    int ClassId = 0;
    for (size_t I = 5; I < Stem.size() && std::isdigit(static_cast<unsigned char>(Stem[I])); ++I) {
      // Absurdly long numbers name no class.
      if (ClassId > 100000) return 0;
      ClassId = ClassId * 10 + (Stem[I] - '0');
    }
    return ClassId;
  }
  if (Stem.rfind("script2", 0) == 0 || Stem.rfind("watermark", 0) == 0) return 11;
  return 0;
}

void LoadTemplatesFromDirectory(const std::string& Folder, TClassTemplates& Templates) {
  std::error_code Error;
  if (Folder.empty() || !fs::is_directory(Folder, Error))
    throw EClassifierError(Format("Template directory not found: %s", Folder));
  const std::map<int, std::string> Descriptions = ReadClassDescriptions(Folder);

  std::vector<std::string> Files;
  for (const fs::directory_entry& Entry : fs::directory_iterator(Folder)) {
    if (!Entry.is_regular_file(Error)) continue;
    if (TemplateClassFromFileName(Entry.path().filename().string()) > 0)
      Files.push_back(Entry.path().string());
  }
  // Sorted case-insensitively with byte order breaking ties, so template order, and with it
  // ClassifyPath's tie order, does not depend on the directory listing order.
  std::sort(Files.begin(), Files.end(), [](const std::string& A, const std::string& B) {
    const std::string LowerA = LowerAscii(A), LowerB = LowerAscii(B);
    return LowerA != LowerB ? LowerA < LowerB : A < B;
  });
  Files.erase(std::unique(Files.begin(), Files.end()), Files.end());

  TClassTemplates Loaded;
  for (const std::string& File : Files) {
    const int ClassId = TemplateClassFromFileName(fs::path(File).filename().string());
    Loaded.push_back(
        {ClassId, File, TemplateDescription(Descriptions, ClassId), ComputeFeature(File)});
  }
  // Templates is extended only after every file loaded, so a throw above leaves it unchanged.
  if (Loaded.empty())
    throw EClassifierError(Format("No supported class templates found in: %s", Folder));
  Templates.insert(Templates.end(), std::make_move_iterator(Loaded.begin()),
                   std::make_move_iterator(Loaded.end()));
}

uint32_t Fnv1a32(const uint8_t* Data, size_t Size, uint32_t Hash) {
  for (size_t I = 0; I < Size; ++I) {
    Hash ^= Data[I];
    Hash *= 16777619u;
  }
  return Hash;
}

// XORs each byte with the top byte of a linear congruential generator seeded by the FNV-1a hash of
// the key, a colon and the seed as eight hex digits; a zero state becomes 1. The same call both
// scrambles and restores a payload.
void ScrambleBundlePayload(TBytes& Payload, const std::string& Key, uint32_t Seed) {
  const std::string Material = Format("%s:%08X", Key, Seed);
  uint32_t State = Fnv1a32(reinterpret_cast<const uint8_t*>(Material.data()), Material.size());
  if (State == 0) State = 1;
  for (uint8_t& Byte : Payload) {
    State = State * 1664525u + 1013904223u;
    Byte ^= static_cast<uint8_t>(State >> 24);
  }
}

void ParseTemplateBundle(const TBytes& Bundle, const std::string& Key, TClassTemplates& Templates) {
  // Layout: six magic bytes, then little-endian seed, checksum and payload length, then the
  // scrambled payload; bytes after the payload are ignored.
  TBundleReader Header(Bundle.data(), Bundle.size());
  if (std::memcmp(Header.Take(6), kBundleMagic, 6) != 0)
    throw EClassifierError("Invalid template bundle header");
  const uint32_t Seed = Header.U32();
  const uint32_t Checksum = Header.U32();
  const uint32_t Length = Header.U32();
  const uint8_t* Scrambled = Header.Take(Length);

  TBytes Payload(Scrambled, Scrambled + Length);
  ScrambleBundlePayload(Payload, Key, Seed);
  // The checksum covers the restored payload, so a wrong key shows up here as a mismatch rather
  // than as misread fields later.
  if (Fnv1a32(Payload.data(), Payload.size()) != Checksum)
    throw EClassifierError("Template bundle key/checksum mismatch");

  TBundleReader Reader(Payload.data(), Payload.size());
  std::string Tag;
  try {
    // Payload: tag, template count, then per template its class number, file name, description,
    // feature length and that many doubles; each string is a 32-bit length followed by its bytes.
    Tag = Reader.String();
  } catch (const EClassifierError&) {
    throw EClassifierError("Invalid template bundle payload");
  }
  if (Tag != kPayloadTag) throw EClassifierError("Invalid template bundle payload");

  TClassTemplates Loaded;
  const int32_t Count = Reader.I32();
  // A zero or negative count reads no template and fails below as an empty bundle.
  for (int32_t I = 0; I < Count; ++I) {
    TClassTemplate Template;
    Template.ClassId = Reader.I32();
    Template.FileName = Reader.String();
    Template.Description = Reader.String();
    const int32_t Length = Reader.I32();
    if (Length <= 0) throw EClassifierError("Invalid feature length in template bundle");
    // Checked before the vector is sized, so a stated length cannot outgrow the file.
    if (static_cast<uint64_t>(Length) * 8 > Reader.Left()) throw EClassifierError(kTruncated);
    Template.Feature.resize(static_cast<size_t>(Length));
    for (double& Value : Template.Feature) Value = Reader.Double();
    Loaded.push_back(std::move(Template));
  }
  if (Loaded.empty()) throw EClassifierError("Template bundle did not contain any templates");
  Templates.insert(Templates.end(), std::make_move_iterator(Loaded.begin()),
                   std::make_move_iterator(Loaded.end()));
}

void LoadTemplatesFromBundle(const std::string& Path, const std::string& Key,
                             TClassTemplates& Templates) {
  std::error_code Error;
  if (Path.empty() || !fs::is_regular_file(Path, Error))
    throw EClassifierError(Format("Template bundle not found: %s", Path));
  ParseTemplateBundle(ReadFileBytes(Path), Key, Templates);
}

void LoadTemplates(const std::string& Folder, const std::string& BundlePath, const std::string& Key,
                   TClassTemplates& Templates) {
  if (!BundlePath.empty())
    LoadTemplatesFromBundle(BundlePath, Key, Templates);
  else
    LoadTemplatesFromDirectory(Folder, Templates);
}

TRxFormClassifyResult ClassifyImage(const std::string& PageFile, const std::string& Folder,
                                    const std::string& BundlePath, const std::string& Key, int TopN,
                                    double MinConfidence, int K) {
  TPageImage Page(PageFile);
  return ClassifyImage(Page, Folder, BundlePath, Key, TopN, MinConfidence, K);
}

TRxFormClassifyResult ClassifyImage(TPageImage& Page, const std::string& Folder,
                                    const std::string& BundlePath, const std::string& Key, int TopN,
                                    double MinConfidence, int K) {
  try {
    // Templates are loaded afresh on each call, and any exception, from loading or from the page,
    // becomes a failed result carrying its message.
    TClassTemplates Templates;
    LoadTemplates(Folder, BundlePath, Key, Templates);
    return BuildResult(ClassifyPath(Page, Templates, TopN, K), MinConfidence);
  } catch (const std::exception& Error) {
    return FailedResult(Error.what());
  }
}

bool PreloadTemplates(const std::string& Folder, const std::string& BundlePath,
                      const std::string& Key, int& Count, std::string& Error) {
  Count = 0;
  Error.clear();
  // The load runs before the lock is taken, so a slow or failed load never blocks classification,
  // and on failure the live set stays as it was.
  std::shared_ptr<const TClassTemplates> Loaded;
  try {
    auto Templates = std::make_shared<TClassTemplates>();
    LoadTemplates(Folder, BundlePath, Key, *Templates);
    Loaded = std::move(Templates);
  } catch (const std::exception& Failure) {
    Error = Failure.what();
    return false;
  }
  std::shared_ptr<const TClassTemplates> Old;
  {
    std::unique_lock Lock(Live().Lock);
    Old = std::move(Live().Templates);
    Live().Templates = Loaded;
  }
  // The old set is freed outside the lock, here or by the last classification still using it.
  Count = static_cast<int>(Loaded->size());
  return true;
}

bool TemplatesPreloaded() {
  std::shared_lock Lock(Live().Lock);
  // False before the first successful preload; both loaders throw rather than return an empty set.
  return Live().Templates && !Live().Templates->empty();
}

TRxFormClassifyResult ClassifyPreloaded(const std::string& PageFile, int TopN, double MinConfidence,
                                        int K) {
  TPageImage Page(PageFile);
  return ClassifyPreloaded(Page, TopN, MinConfidence, K);
}

TRxFormClassifyResult ClassifyPreloaded(TPageImage& Page, int TopN, double MinConfidence, int K) {
  try {
    // The lock only guards taking a reference: the set is never changed in place, so the
    // page is decoded and scored without holding up a swap.
    std::shared_ptr<const TClassTemplates> Templates;
    {
      std::shared_lock Lock(Live().Lock);
      Templates = Live().Templates;
    }
    // Without a preloaded set the page is not even read.
    if (!Templates) return FailedResult("Classifier templates not preloaded");
    return BuildResult(ClassifyPath(Page, *Templates, std::max(TopN, 1), std::max(K, 1)),
                       MinConfidence);
  } catch (const std::exception& Error) {
    return FailedResult(Error.what());
  }
}

}  // namespace orv

/*
 * Tests the template classifier for page images: the feature vector of a page, cosine similarity,
 * ranking classes by the mean of their best templates, class ids read from template file names,
 * and templates loaded from a folder with its description file or from a keyed bundle. It also
 * covers the bundle's error messages and keystream, and a preloaded set that outlives failed
 * reloads while other threads classify. LayoutPage draws three synthetic layouts far apart in
 * feature space, and the fixture saves them into a temporary folder.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "ClassifierTestSupport.h"
#include "recognition/RxFormClassifier.h"

namespace orv {
namespace {

using test::FillBlack;
using test::SavePage;
using test::TemplateAt;
using test::TTempDir;

// Three layouts far apart from each other: a left bar, horizontal rules, a corner block.
TBitmap LayoutPage(int Layout, int Width = 200, int Height = 260) {
  // A white page with black areas for each layout; any other Layout value leaves it white.
  TBitmap Page(Width, Height);
  if (Layout == 0) FillBlack(Page, 10, 20, 20, 200);
  if (Layout == 1)
    for (int Y = 40; Y < 240; Y += 30) FillBlack(Page, 20, Y, 160, 4);
  if (Layout == 2) FillBlack(Page, 120, 10, 70, 80);
  return Page;
}

class RxFormClassifier : public ::testing::Test {
 protected:
  TTempDir Dir;
  std::string Page(int Layout, const std::string& Name = "page.png") {
    return SavePage(LayoutPage(Layout), Dir.File(Name));
  }
};

// The feature holds 4096 ink values, then 64 row-profile values, then column-profile values from
// index 4160; a white page gives all zeros rather than a division by zero.
TEST_F(RxFormClassifier, FeatureIsNormalisedInksAndProfiles) {
  const TFeature White = ComputeFeature(TBitmap(120, 90));
  ASSERT_EQ(White.size(), kFeatureLength);
  for (double Value : White) ASSERT_EQ(Value, 0.0);

  const TFeature Feature = ComputeFeature(LayoutPage(0));
  ASSERT_EQ(Feature.size(), kFeatureLength);
  double Sum = 0, Squares = 0, RowSum = 0, RowSquares = 0;
  // The ink part is zero-mean with a root mean square of 0.45, and the row part zero-mean with a
  // root mean square of 5, so each part has a fixed spread whatever the ink amount.
  for (size_t I = 0; I < 4096; ++I) Sum += Feature[I], Squares += Feature[I] * Feature[I];
  for (size_t I = 4096; I < 4160; ++I) RowSum += Feature[I], RowSquares += Feature[I] * Feature[I];
  EXPECT_NEAR(Sum / 4096, 0, 1e-9);
  EXPECT_NEAR(std::sqrt(Squares / 4096), 0.45, 1e-9);
  EXPECT_NEAR(RowSum / 64, 0, 1e-9);
  EXPECT_NEAR(std::sqrt(RowSquares / 64), 5, 1e-9);
  // The bar is on the left: the first columns carry ink, the last none.
  EXPECT_GT(Feature[4160 + 5], 0);
  EXPECT_LT(Feature[4160 + 60], 0);
}

// The extension matches regardless of case (.PNG); the lossless formats give near-identical
// features, and JPEG stays above 0.98.
TEST_F(RxFormClassifier, FeatureReadsEveryFormatAlikeAndRefusesOthers) {
  const TBitmap Drawn = LayoutPage(1);
  const TFeature Png = ComputeFeature(SavePage(Drawn, Dir.File("a.PNG")));
  EXPECT_GT(FeatureSimilarity(Png, ComputeFeature(SavePage(Drawn, Dir.File("a.bmp")))), 0.999);
  EXPECT_GT(FeatureSimilarity(Png, ComputeFeature(SavePage(Drawn, Dir.File("a.jpeg")))), 0.98);

  EXPECT_THROW(
      {
        try {
          ComputeFeature(Dir.File("missing.png"));
        } catch (const EClassifierError& Error) {
          EXPECT_EQ(std::string(Error.what()), "Input file not found: " + Dir.File("missing.png"));
          throw;
        }
      },
      EClassifierError);
  // A PDF is refused by its extension, with a message saying how to convert it.
  test::WriteTextFile(Dir.File("page.pdf"), "%PDF-1.4");
  try {
    ComputeFeature(Dir.File("page.pdf"));
    FAIL() << "a PDF was taken";
  } catch (const EClassifierError& Error) {
    EXPECT_STREQ(Error.what(),
                 "Unsupported input type \".pdf\". Use JPG, PNG, or BMP. Convert PDFs to page "
                 "images first.");
  }
  // A supported extension whose content does not decode fails in the image decoder with
  // EImageError, not EClassifierError.
  test::WriteTextFile(Dir.File("junk.png"), "not an image");
  EXPECT_THROW(ComputeFeature(Dir.File("junk.png")), EImageError);
}

// The cosine is mapped as (1 + cos) / 2: equal or parallel vectors give 1, opposite ones 0 and
// orthogonal ones 0.5.
TEST_F(RxFormClassifier, SimilarityIsCosineMappedToZeroToOne) {
  struct TCase {
    TFeature A, B;
    double Expected;
  } Cases[] = {
      {{1, 2, 3}, {1, 2, 3}, 1.0}, {{1, 2, 3}, {2, 4, 6}, 1.0},
      {{1, 0}, {-1, 0}, 0.0},      {{1, 0}, {0, 1}, 0.5},
      {{1, 0, 5}, {1, 0}, 1.0},  // only the shorter length counts
      {{0, 0}, {1, 1}, 0.0},       {{}, {1}, 0.0},
      {{1, NAN}, {1, 1}, 0.0},
  };
  // Only the shorter length is compared, and a zero vector, an empty vector or a NaN value give 0.
  for (const TCase& Case : Cases)
    EXPECT_NEAR(FeatureSimilarity(Case.A, Case.B), Case.Expected, 1e-12)
        << Case.A.size() << " vs " << Case.B.size();
}

TEST_F(RxFormClassifier, ClassesRankByTheMeanOfTheirBestThree) {
  const std::string File = Page(1);
  // Class 4 has five templates: only 0.9, 0.8 and 0.7 count (mean 0.8), not the two low
  // ones. Class 2's single template is judged alone; class 7 ties class 9 at 0.6.
  const TClassTemplates Templates = {
      TemplateAt(4, 0.2), TemplateAt(4, 0.9, "best4"), TemplateAt(4, 0.1),
      TemplateAt(4, 0.8), TemplateAt(4, 0.7),          TemplateAt(2, 0.85, "only2"),
      TemplateAt(9, 0.6), TemplateAt(7, 0.6),          TemplateAt(5, 0.3)};
  // Three templates per class are averaged and three classes are returned. The tie at 0.6 goes to
  // class 7 over class 9, although 9 comes first in the list.
  const std::vector<TClassMatch> Ranked = ClassifyPath(File, Templates, 3, 3);
  ASSERT_EQ(Ranked.size(), 3u);
  EXPECT_EQ(Ranked[0].ClassId, 2);
  EXPECT_NEAR(Ranked[0].Confidence, 0.85, 1e-9);
  EXPECT_EQ(Ranked[1].ClassId, 4);
  EXPECT_NEAR(Ranked[1].Confidence, 0.8, 1e-9);
  // A class match carries the file name of its best template.
  EXPECT_EQ(Ranked[1].FileName, "best4");
  EXPECT_EQ(Ranked[2].ClassId, 7);
  EXPECT_NEAR(Ranked[2].Confidence, 0.6, 1e-9);

  // K and TopN below 1 count as 1: class 4 is then its best template alone.
  const std::vector<TClassMatch> Single = ClassifyPath(File, Templates, 0, 0);
  ASSERT_EQ(Single.size(), 1u);
  EXPECT_EQ(Single[0].ClassId, 4);
  EXPECT_NEAR(Single[0].Confidence, 0.9, 1e-9);
}

// A white page's feature is all zeros, so every similarity is 0 whatever the templates would
// score.
TEST_F(RxFormClassifier, WhitePageScoresZeroEverywhere) {
  const std::string White = SavePage(TBitmap(100, 100), Dir.File("white.png"));
  const TClassTemplates Templates = {TemplateAt(1, 0.9), TemplateAt(3, 0.5)};
  for (const TClassMatch& Match : ClassifyPath(White, Templates, 3, 3))
    EXPECT_EQ(Match.Confidence, 0.0) << Match.ClassId;
}

TEST_F(RxFormClassifier, TemplateFileNamesNameTheirClass) {
  // A name counts when it starts with class in any case, then digits, then anything, with a jpg,
  // jpeg, png or bmp extension. Names starting with script or watermark give class 11. A zero or
  // overflowing number, another extension, or class not at the start gives 0.
  const std::pair<const char*, int> Cases[] = {{"class3_front.png", 3},
                                               {"Class12b.JPG", 12},
                                               {"classic.png", 0},
                                               {"class.png", 0},
                                               {"CLASS1_b.JPEG", 1},
                                               {"class7.bmp", 7},
                                               {"class7.gif", 0},
                                               {"notes.txt", 0},
                                               {"script2_a.png", 11},
                                               {"Watermark.bmp", 11},
                                               {"page_class3.png", 0},
                                               {"class0.png", 0},
                                               {"class99999999999999.png", 0}};
  for (const auto& [Name, ClassId] : Cases)
    EXPECT_EQ(TemplateClassFromFileName(Name), ClassId) << Name;
}

// Only the top folder is read: classic.png and notes.txt are no templates, and sub/class5.png is
// not reached.
TEST_F(RxFormClassifier, FolderLoadTakesTemplatesAndWritesDefaultDescriptions) {
  SavePage(LayoutPage(0), Dir.File("class1_a.png"));
  SavePage(LayoutPage(0), Dir.File("CLASS1_b.JPG"));
  SavePage(LayoutPage(2), Dir.File("class12.bmp"));
  SavePage(LayoutPage(1), Dir.File("classic.png"));
  test::WriteTextFile(Dir.File("notes.txt"), "not a template");
  std::filesystem::create_directory(Dir.File("sub"));
  SavePage(LayoutPage(1), Dir.File("sub/class5.png"));

  TClassTemplates Templates;
  LoadTemplatesFromDirectory(Dir.Path().string(), Templates);
  // Case-insensitive path order: "class12" sorts before "class1_".
  ASSERT_EQ(Templates.size(), 3u);
  EXPECT_EQ(Templates[0].ClassId, 12);
  EXPECT_EQ(Templates[1].FileName, Dir.File("class1_a.png"));
  EXPECT_EQ(Templates[2].FileName, Dir.File("CLASS1_b.JPG"));
  EXPECT_EQ(Templates[2].ClassId, 1);
  // Without a description file each template gets its class's default name.
  EXPECT_EQ(Templates[1].Description, "OSCAR prescription");
  EXPECT_EQ(Templates[0].Feature.size(), kFeatureLength);

  // The load writes class_descriptions.txt with one line for each of the 12 default names.
  const std::string Written = test::ReadTextFile(Dir.File("class_descriptions.txt"));
  EXPECT_EQ(std::count(Written.begin(), Written.end(), '\n'), 12);
  EXPECT_NE(Written.find("1=OSCAR prescription\n"), std::string::npos);
  EXPECT_NE(Written.find("12=Non-prescription admin/cover/refill/worksheet page\n"),
            std::string::npos);

  // The second load reads that file back: class 15 has no line and gets a generic name, and
  // watermark_x sorts last and takes class 11.
  SavePage(LayoutPage(1), Dir.File("watermark_x.png"));
  SavePage(LayoutPage(1), Dir.File("class15.png"));
  Templates.clear();
  LoadTemplatesFromDirectory(Dir.Path().string(), Templates);
  ASSERT_EQ(Templates.size(), 5u);
  EXPECT_EQ(Templates[1].ClassId, 15);
  EXPECT_EQ(Templates[1].Description, "Class 15");
  EXPECT_EQ(Templates[4].ClassId, 11);
  EXPECT_EQ(Templates[4].Description, "Watermark prescription with active drug boxes");
}

// A byte-order mark is stripped, lines starting with # or ; are skipped, blanks around id and text
// are trimmed, and CR LF is accepted. A later line for the same id wins. Lines with no id, no
// text, a non-numeric id or an id below 1 are ignored, so those classes keep TemplateClassName.
// Only the first = splits a line.
TEST_F(RxFormClassifier, DescriptionFileLinesFollowTheirRules) {
  SavePage(LayoutPage(0), Dir.File("class1.png"));
  SavePage(LayoutPage(1), Dir.File("class2.png"));
  SavePage(LayoutPage(2), Dir.File("class3.png"));
  SavePage(LayoutPage(2), Dir.File("class4.png"));
  SavePage(LayoutPage(2), Dir.File("class5.png"));
  test::WriteTextFile(
      Dir.File("class_descriptions.txt"),
      "\xEF\xBB\xBF# comment\n; 2=ignored\n  1 = First  \r\n\n2=Second\n2=Second again\n"
      "=nothing\n3=\nx=bad\n0=zero\n-4=minus\n5 = Fifth = really\n");
  TClassTemplates Templates;
  LoadTemplatesFromDirectory(Dir.Path().string(), Templates);
  ASSERT_EQ(Templates.size(), 5u);
  EXPECT_EQ(Templates[0].Description, "First");
  EXPECT_EQ(Templates[1].Description, "Second again");
  EXPECT_EQ(Templates[2].Description, TemplateClassName(3));
  EXPECT_EQ(Templates[3].Description, TemplateClassName(4));
  EXPECT_EQ(Templates[4].Description, "Fifth = really");
}

TEST_F(RxFormClassifier, FolderErrorsAreClear) {
  TClassTemplates Templates;
  try {
    LoadTemplatesFromDirectory(Dir.File("none"), Templates);
    FAIL();
  } catch (const EClassifierError& Error) {
    // A missing folder is reported with its path.
    EXPECT_EQ(std::string(Error.what()), "Template directory not found: " + Dir.File("none"));
  }
  test::WriteTextFile(Dir.File("notes.txt"), "x");
  try {
    LoadTemplatesFromDirectory(Dir.Path().string(), Templates);
    FAIL();
  } catch (const EClassifierError& Error) {
    // A folder without any template file is an error, not an empty set.
    EXPECT_EQ(std::string(Error.what()),
              "No supported class templates found in: " + Dir.Path().string());
  }
  // A template that does not decode ends the load with the decoder's error.
  test::WriteTextFile(Dir.File("class2.png"), "broken");
  EXPECT_THROW(LoadTemplatesFromDirectory(Dir.Path().string(), Templates), EImageError);
  // Nothing is appended when a template fails to decode.
  EXPECT_TRUE(Templates.empty());
}

TEST_F(RxFormClassifier, ClassifyImageBuildsTheResultAndNeverRaises) {
  SavePage(LayoutPage(0), Dir.File("class1.png"));
  SavePage(LayoutPage(1), Dir.File("class2.png"));
  SavePage(LayoutPage(2), Dir.File("class3.png"));
  const std::string Folder = Dir.Path().string();
  TTempDir Pages;
  const std::string File = SavePage(LayoutPage(1), Pages.File("page.jpg"));

  // With an empty bundle path the templates come from the folder; the best class is accepted at a
  // 0.45 threshold.
  const TRxFormClassifyResult Result = ClassifyImage(File, Folder, "", "", 3, 0.45, 3);
  EXPECT_TRUE(Result.Success);
  EXPECT_TRUE(Result.Accepted);
  EXPECT_EQ(Result.ClassId, 2);
  EXPECT_EQ(Result.Description, TemplateClassName(2));
  EXPECT_GT(Result.Confidence, 0.95);
  ASSERT_EQ(Result.Matches.size(), 3u);
  EXPECT_EQ(Result.Matches[0].ClassId, 2);
  EXPECT_GE(Result.Matches[0].Confidence, Result.Matches[1].Confidence);

  // Above the best confidence the result is not accepted, yet still succeeds and reports the best
  // class.
  const TRxFormClassifyResult Strict = ClassifyImage(File, Folder, "", "", 3, 0.9999999, 3);
  EXPECT_TRUE(Strict.Success);
  EXPECT_FALSE(Strict.Accepted);
  EXPECT_EQ(Strict.ClassId, 2);

  // Failures come back in the result as Success false with the message, not as an exception.
  const TRxFormClassifyResult Missing =
      ClassifyImage(Pages.File("gone.png"), Folder, "", "", 3, 0.45, 3);
  EXPECT_FALSE(Missing.Success);
  EXPECT_EQ(Missing.ErrorMessage, "Input file not found: " + Pages.File("gone.png"));
  EXPECT_TRUE(Missing.Matches.empty());

  // A bundle path that is given is used instead of the folder, and a missing bundle is an error.
  const TRxFormClassifyResult NoBundle =
      ClassifyImage(File, Folder, Pages.File("x.rxtpl"), "", 3, 0.45, 3);
  EXPECT_FALSE(NoBundle.Success);
  EXPECT_EQ(NoBundle.ErrorMessage, "Template bundle not found: " + Pages.File("x.rxtpl"));
}

// Bundle files for the tests: Bundles.File(Name) holding Bytes.
std::string WriteBundle(const TTempDir& Dir, const std::string& Name, const TBytes& Bytes) {
  // The bundle bytes go to Dir/Name, whose path is returned.
  WritePrivateFile(Dir.File(Name), Bytes);
  return Dir.File(Name);
}

TEST_F(RxFormClassifier, BundleFromTheWriterRanksItsOwnSamplesFirst) {
  TClassTemplates Templates;
  for (int Layout = 0; Layout < 3; ++Layout)
    Templates.push_back({Layout + 1, "sample" + std::to_string(Layout),
                         "Layout " + std::to_string(Layout),
                         ComputeFeature(LayoutPage(Layout, 300, 400))});
  // The features round-trip through the bundle exactly.
  const std::string Bundle = WriteBundle(Dir, "t.rxtpl", test::MakeBundle(Templates, "site-key"));

  TClassTemplates Loaded;
  LoadTemplatesFromBundle(Bundle, "site-key", Loaded);
  ASSERT_EQ(Loaded.size(), 3u);
  EXPECT_EQ(Loaded[2].ClassId, 3);
  EXPECT_EQ(Loaded[2].FileName, "sample2");
  EXPECT_EQ(Loaded[2].Description, "Layout 2");
  EXPECT_EQ(Loaded[2].Feature, Templates[2].Feature);

  for (int Layout = 0; Layout < 3; ++Layout) {
    // The pages differ in size from the samples; the layout is what counts.
    const std::string File = Page(Layout, "sample" + std::to_string(Layout) + ".png");
    // Pages of another size than the samples still match their own layout, with the bundle as the
    // only template source.
    const TRxFormClassifyResult Result = ClassifyImage(File, "", Bundle, "site-key", 3, 0.45, 3);
    EXPECT_EQ(Result.ClassId, Layout + 1) << Result.ErrorMessage;
    EXPECT_TRUE(Result.Accepted);
  }
}

TEST_F(RxFormClassifier, DamagedBundlesFailWithOneMessageAndAppendNothing) {
  const TClassTemplate Sample = {3, "f.png", "desc", {0.5, -0.25, 1.5}};
  const std::string Key = "k";
  // The clear payload is the tag string, the template count, then the sample's record.
  const auto Payload = [&Sample](int32_t Count) {
    test::TBundlePayload P;
    P.String("RX_FEATURE_BUNDLE_V1").I32(Count).Template(Sample);
    return P.Bytes();
  };
  // Good is a bundle that loads; the cases below change one part of it at a time.
  const TBytes Good = test::WrapBundle(Payload(1), Key);
  const std::string Truncated = "Classifier bundle is truncated or damaged";
  const std::string Mismatch = "Template bundle key/checksum mismatch";

  struct TCase {
    const char* Name;
    TBytes Bytes;
    std::string Key;
    std::string Message;
  };
  std::vector<TCase> Cases = {
      {"other magic",
       [&] {
         TBytes B = Good;
         // Byte 5 lies inside the magic, so the header is read and rejected rather than found
         // truncated.
         B[5] = '2';
         return B;
       }(),
       Key, "Invalid template bundle header"},
      {"shorter than the magic", TBytes(Good.begin(), Good.begin() + 4), Key, Truncated},
      {"empty file", TBytes(), Key, Truncated},
      {"checksum off by one", test::WrapBundle(Payload(1), Key, 7, 1), Key, Mismatch},
      {"other key", Good, "K", Mismatch},
      {"payload tag",
       test::WrapBundle(test::TBundlePayload().String("RX_FEATURE_BUNDLE_V2").I32(1).Bytes(), Key),
       Key, "Invalid template bundle payload"},
      {"empty payload", test::WrapBundle({}, Key), Key, "Invalid template bundle payload"},
      {"negative string length",
       test::WrapBundle(
           test::TBundlePayload().String("RX_FEATURE_BUNDLE_V1").I32(1).I32(3).I32(-1).Bytes(),
           Key),
       Key, "Invalid bundle string length"},
      {"huge string length",
       test::WrapBundle(test::TBundlePayload()
                            .String("RX_FEATURE_BUNDLE_V1")
                            .I32(1)
                            .I32(3)
                            .I32(0x7fffffff)
                            .Bytes(),
                        Key),
       Key, Truncated},
      {"count 0", test::WrapBundle(Payload(0), Key), Key,
       "Template bundle did not contain any templates"},
      {"negative count", test::WrapBundle(Payload(-5), Key), Key,
       "Template bundle did not contain any templates"},
      {"count above the records", test::WrapBundle(Payload(1000000000), Key), Key, Truncated},
  };
  // A feature length of 0 or below is rejected as invalid, while a huge positive one is just more
  // than the payload holds and so reads as truncated.
  for (int32_t Length : {0, -1, 0x7fffffff}) {
    TBytes Clear = test::TBundlePayload()
                       .String("RX_FEATURE_BUNDLE_V1")
                       .I32(1)
                       .I32(3)
                       .String("f")
                       .String("d")
                       .I32(Length)
                       .Double(1)
                       .Bytes();
    Cases.push_back({"feature length", test::WrapBundle(Clear, Key), Key,
                     Length > 0 ? Truncated : "Invalid feature length in template bundle"});
  }
  // The header cut at each of its field boundaries, and a stated payload longer than the file.
  for (size_t Cut : {6u, 10u, 14u, 17u})
    Cases.push_back({"header cut", TBytes(Good.begin(), Good.begin() + Cut), Key, Truncated});
  Cases.push_back({"payload cut", TBytes(Good.begin(), Good.end() - 1), Key, Truncated});
  // A consistent bundle whose payload stops at each record boundary after the tag.
  const size_t TagEnd = 4 + 20;
  const size_t Boundaries[] = {TagEnd,          TagEnd + 4,          TagEnd + 8,
                               TagEnd + 12 + 5, TagEnd + 16 + 5,     TagEnd + 20 + 5,
                               TagEnd + 24 + 5, TagEnd + 24 + 5 + 8, TagEnd + 24 + 5 + 16};
  const TBytes Clear = Payload(1);
  ASSERT_EQ(Clear.size(), TagEnd + 24 + 5 + 24);
  for (size_t Cut : Boundaries)
    Cases.push_back({"record cut",
                     test::WrapBundle(TBytes(Clear.begin(), Clear.begin() + Cut), Key), Key,
                     Truncated});

  for (size_t I = 0; I < Cases.size(); ++I) {
    const TCase& Case = Cases[I];
    const std::string File = WriteBundle(Dir, "b" + std::to_string(I) + ".rxtpl", Case.Bytes);
    // Each load starts with one template present, and a failure must leave it the only one.
    TClassTemplates Templates = {TemplateAt(1, 0.5)};
    try {
      LoadTemplatesFromBundle(File, Case.Key, Templates);
      ADD_FAILURE() << Case.Name << " (" << I << ") loaded";
    } catch (const EClassifierError& Error) {
      // Every way of damage gives exactly one of the fixed messages.
      EXPECT_EQ(Error.what(), Case.Message) << Case.Name << " (" << I << ")";
    }
    EXPECT_EQ(Templates.size(), 1u) << Case.Name;
  }

  TClassTemplates Templates;
  LoadTemplatesFromBundle(WriteBundle(Dir, "good.rxtpl", Good), Key, Templates);
  ASSERT_EQ(Templates.size(), 1u);
  EXPECT_EQ(Templates[0].Feature, Sample.Feature);
  // Bytes after the payload, and after the last template, are ignored.
  TBytes Padded = test::WrapBundle(
      test::TBundlePayload(test::TBundlePayload::Of({Sample})).Double(9).Bytes(), Key);
  Padded.push_back(0xEE);
  LoadTemplatesFromBundle(WriteBundle(Dir, "padded.rxtpl", Padded), Key, Templates);
  // Loads append: the good bundle's template plus the padded bundle's make two.
  EXPECT_EQ(Templates.size(), 2u);
  try {
    // A missing bundle file is reported with its path.
    LoadTemplatesFromBundle(Dir.File("absent.rxtpl"), Key, Templates);
    FAIL();
  } catch (const EClassifierError& Error) {
    EXPECT_EQ(std::string(Error.what()), "Template bundle not found: " + Dir.File("absent.rxtpl"));
  }
}

TEST_F(RxFormClassifier, KeystreamIsTheKeyedLinearCongruentialGenerator) {
  // K = FNV-1a("k:0000002A"), then state = state * 1664525 + 1013904223, top byte.
  const std::string Material = "k:0000002A";
  uint32_t State = Fnv1a32(reinterpret_cast<const uint8_t*>(Material.data()), Material.size());
  TBytes Expected;
  for (int I = 0; I < 5; ++I) {
    State = State * 1664525u + 1013904223u;
    Expected.push_back(static_cast<uint8_t>(State >> 24));
  }
  // Scrambling zeros yields the keystream itself, so the scramble combines each byte with the
  // keystream.
  TBytes Zeros(5, 0);
  ScrambleBundlePayload(Zeros, "k", 42);
  EXPECT_EQ(Zeros, Expected);
  // Pins the hash's value for a one-byte input.
  EXPECT_EQ(Fnv1a32(reinterpret_cast<const uint8_t*>("a"), 1), 0xE40C292Cu);
  // A second scramble with the same key and seed restores the input.
  ScrambleBundlePayload(Zeros, "k", 42);
  EXPECT_EQ(Zeros, TBytes(5, 0));
}

// Four threads keep classifying against the preloaded set while the main thread tries reloads that
// fail; every classification must still see the old set, whose best class is 4.
TEST_F(RxFormClassifier, FailedReloadKeepsTheLiveSetWhileClassificationsRun) {
  TTempDir Bundles;
  const TClassTemplates OldSet = {TemplateAt(4, 0.9), TemplateAt(6, 0.3)};
  const TClassTemplates NewSet = {TemplateAt(8, 0.9), TemplateAt(6, 0.3)};
  const std::string Old = WriteBundle(Bundles, "old.rxtpl", test::MakeBundle(OldSet, "key"));
  const std::string Damaged = WriteBundle(Bundles, "bad.rxtpl", test::MakeBundle(NewSet, "other"));
  const std::string New = WriteBundle(Bundles, "new.rxtpl", test::MakeBundle(NewSet, "key"));
  const std::string File = Page(1);

  int Count = 0;
  std::string Error;
  ASSERT_TRUE(PreloadTemplates("", Old, "key", Count, Error)) << Error;
  EXPECT_EQ(Count, 2);
  EXPECT_TRUE(TemplatesPreloaded());

  std::atomic<bool> Stop = false;
  std::atomic<int> Wrong = 0, Done = 0;
  std::vector<std::thread> Readers;
  for (int T = 0; T < 4; ++T)
    Readers.emplace_back([&] {
      while (!Stop) {
        const TRxFormClassifyResult Result = ClassifyPreloaded(File, 3, 0.45, 3);
        if (!Result.Success || Result.ClassId != 4) ++Wrong;
        ++Done;
      }
    });
  // At least 50 rounds and at least 40 classifications, so the failed reloads overlap the readers.
  for (int Round = 0; Round < 50 || Done < 40; ++Round) {
    EXPECT_FALSE(PreloadTemplates("", Damaged, "key", Count, Error));
    EXPECT_EQ(Error, "Template bundle key/checksum mismatch");
    // A failed load reports a count of 0 but leaves the live set in place.
    EXPECT_EQ(Count, 0);
    // An empty bundle path with a missing folder fails as well.
    EXPECT_FALSE(PreloadTemplates(Bundles.File("none"), "", "key", Count, Error));
  }
  Stop = true;
  for (std::thread& Reader : Readers) Reader.join();
  EXPECT_EQ(Wrong, 0);

  // A successful load replaces the live set, and class 8 now wins.
  ASSERT_TRUE(PreloadTemplates("", New, "key", Count, Error)) << Error;
  EXPECT_EQ(ClassifyPreloaded(File, 3, 0.45, 3).ClassId, 8);
  // TopN and K below 1 count as 1.
  EXPECT_EQ(ClassifyPreloaded(File, 0, 0.45, 0).Matches.size(), 1u);
}

}  // namespace
}  // namespace orv

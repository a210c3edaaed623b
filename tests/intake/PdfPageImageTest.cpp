#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ImagingTestSupport.h"
#include "intake/PDFSupport.h"

namespace orv {

using test::FixturePath;
using test::ReadFixture;

namespace {

class PdfPageImage : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(InitializePDFium()); }
};

std::unique_ptr<TPdfDocument> Open(const std::string& File, bool FromBytes) {
  return FromBytes ? TPdfDocument::OpenBytes(ReadFixture(File))
                   : TPdfDocument::OpenFile(FixturePath(File));
}

// Mean of |A - B| over every byte of two pictures of one size.
double MeanDifference(const TBitmap& A, const TBitmap& B) {
  uint64_t Sum = 0;
  for (int Y = 0; Y < A.Height(); ++Y)
    for (size_t I = 0; I < A.Stride(); ++I) Sum += std::abs(A.Row(Y)[I] - B.Row(Y)[I]);
  return static_cast<double>(Sum) / (static_cast<double>(A.Stride()) * A.Height());
}

bool AllGrey(const TBitmap& Bitmap) {
  for (int Y = 0; Y < Bitmap.Height(); ++Y)
    for (int X = 0; X < Bitmap.Width(); ++X) {
      const uint8_t* P = Bitmap.Pixel(X, Y);
      if (P[0] != P[1] || P[1] != P[2]) return false;
    }
  return true;
}

bool SamePixels(const TBitmap& A, const TBitmap& B) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
  for (int Y = 0; Y < A.Height(); ++Y)
    if (!std::equal(A.Row(Y), A.Row(Y) + A.Stride(), B.Row(Y))) return false;
  return true;
}

}  // namespace

// A page that is one image over the whole page comes out as the renderer draws it: same
// pixel size, grey, and within a small mean difference (the renderer's scaling filter
// differs from ours at the edges of strokes).
TEST_F(PdfPageImage, FullPageImageMatchesTheRenderer) {
  struct TCase {
    const char* File;
    int Page;
    int Dpi;
    bool Grey;
    bool FromBytes;
    double MaxMean;
  } Cases[] = {
      {"scanned_fax2.pdf", 0, 200, true, false, 1.0},  // 1:1, the usual fax
      {"scanned_fax2.pdf", 1, 200, false, true, 1.0},
      {"scanned_fax2.pdf", 0, 150, true, true, 3.0},  // shrunk
      {"fax_g4.pdf", 0, 200, true, false, 3.0},       // 204 x 196 dpi G4 at 200: both ways
      {"fax_g4.pdf", 2, 100, false, true, 3.0},
      {"image_pages.pdf", 0, 72, true, false, 3.0},  // 8-bit grey, grown
      {"image_pages.pdf", 1, 96, false, true, 3.0},  // placed through nested cm
      {"image_pages.pdf", 5, 72, true, false, 3.0},  // 1-bit, /Decode [1 0]
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.File) + " page " + std::to_string(Case.Page + 1) + " at " +
                 std::to_string(Case.Dpi) + (Case.Grey ? " grey" : " colour"));
    const auto Document = Open(Case.File, Case.FromBytes);
    EXPECT_TRUE(Document->IsSingleImagePage(Case.Page));
    const auto Fast = Document->RenderPage(Case.Page, Case.Dpi, Case.Grey);
    const auto Rendered =
        Document->RenderPage(Case.Page, Case.Dpi, Case.Grey, nullptr, TPageDrawing::Rasterise);
    ASSERT_TRUE(Fast && Rendered);
    ASSERT_EQ(Fast->Width(), Rendered->Width());
    ASSERT_EQ(Fast->Height(), Rendered->Height());
    EXPECT_TRUE(AllGrey(*Fast));
    EXPECT_TRUE(AllGrey(*Rendered));
    const double Mean = MeanDifference(*Fast, *Rendered);
    EXPECT_LT(Mean, Case.MaxMean);
  }
}

// Anything more than one image over the whole page goes through the renderer unchanged.
TEST_F(PdfPageImage, OtherPagesAreRendered) {
  struct TCase {
    const char* File;
    int Page;
    const char* What;
  } Cases[] = {
      {"image_pages.pdf", 2, "image and text"},
      {"image_pages.pdf", 3, "image over half the page"},
      {"image_pages.pdf", 4, "rotated page"},
      {"text2.pdf", 0, "text and a filled square"},
      {"text2.pdf", 1, "text and an annotation"},
      {"rotated.pdf", 0, "a path on a rotated page"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    const auto Document = Open(Case.File, false);
    EXPECT_FALSE(Document->IsSingleImagePage(Case.Page));
    for (const bool Grey : {true, false}) {
      const auto Drawn = Document->RenderPage(Case.Page, 72, Grey);
      const auto Rendered =
          Document->RenderPage(Case.Page, 72, Grey, nullptr, TPageDrawing::Rasterise);
      ASSERT_TRUE(Drawn && Rendered);
      EXPECT_TRUE(SamePixels(*Drawn, *Rendered));
    }
  }
}

}  // namespace orv

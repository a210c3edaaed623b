#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "ImagingTestSupport.h"
#include "core/StrFormat.h"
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

// A one-page PDF of Width x Height points whose page is one DeviceGray image of Width x
// Height samples at Bits per sample over the whole page, its stream holding only Data
// (uncompressed; shorter than the image when a test wants it cut short).
TBytes ImagePagePdf(int Width, int Height, int Bits, const std::string& Data) {
  std::string Out = "%PDF-1.4\n";
  std::string Xref;
  auto Object = [&](int Number, const std::string& Body) {
    Xref += Format("%010d 00000 n \n", Out.size());
    Out += Format("%d 0 obj\n%s\nendobj\n", Number, Body);
  };
  const std::string Content = Format("q %d 0 0 %d 0 0 cm /Im0 Do Q", Width, Height);
  Object(1, "<< /Type /Catalog /Pages 2 0 R >>");
  Object(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  Object(3, Format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Contents 4 0 R "
                   "/Resources << /XObject << /Im0 5 0 R >> >> >>",
                   Width, Height));
  Object(4, Format("<< /Length %d >>\nstream\n%s\nendstream", Content.size(), Content));
  Object(5, Format("<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace "
                   "/DeviceGray /BitsPerComponent %d /Length %d >>\nstream\n",
                   Width, Height, Bits, Data.size()) +
                Data + "\nendstream");
  const size_t XrefAt = Out.size();
  Out += "xref\n0 6\n0000000000 65535 f \n" + Xref;
  Out += Format("trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n", XrefAt);
  return TBytes(Out.begin(), Out.end());
}

}  // namespace

// An image whose data ends early is drawn as the library's own image reader reads it:
// the rest of the cut row and every later row are filled with 0xFF bytes (white here).
TEST_F(PdfPageImage, ImageDataCutShortEndsInWhite) {
  struct TCase {
    int Bits;
    std::string Data;  // for a 20 x 6 image
    int BlackRows;     // rows fully black; the rest white
  } Cases[] = {
      {8, std::string(20 * 2, '\0') + std::string(7, '\0'), 2},  // a row and a bit: 2 rows
      {1, std::string(3 * 3, '\0'), 3},  // three whole rows of 3 bytes each, then nothing
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.Bits) + " bit");
    const auto Document = TPdfDocument::OpenBytes(ImagePagePdf(20, 6, Case.Bits, Case.Data));
    ASSERT_TRUE(Document->IsSingleImagePage(0));
    const auto Page = Document->RenderPage(0, 72, true);
    ASSERT_TRUE(Page);
    ASSERT_EQ(Page->Width(), 20);
    ASSERT_EQ(Page->Height(), 6);
    for (int Y = 0; Y < 6; ++Y)
      for (int X = 0; X < 20; ++X) {
        // The 8-bit case's third row has its first 7 samples black.
        const bool Black = Y < Case.BlackRows || (Case.Bits == 8 && Y == 2 && X < 7);
        ASSERT_EQ(Page->Pixel(X, Y)[0], Black ? 0 : 255) << X << ", " << Y;
      }
  }
}

// The JPEG of a page is the JPEG of the picture RenderPage draws, byte for byte, whether
// the page is drawn from its one image (at its own size, shrunk or grown) or rasterised.
TEST_F(PdfPageImage, PageJpegIsTheJpegOfThePagePicture) {
  struct TCase {
    const char* File;
    int Page;
    int Dpi;
    bool Grey;
    int Quality;
  } Cases[] = {
      {"scanned_fax2.pdf", 0, 200, false, 90},  // 1:1, the usual fax
      {"scanned_fax2.pdf", 1, 150, true, 75},   // shrunk
      {"fax_g4.pdf", 1, 200, false, 90},        // 204 x 196 dpi G4 at 200
      {"image_pages.pdf", 0, 72, true, 90},     // 8-bit grey, grown
      {"image_pages.pdf", 5, 72, false, 100},   // 1-bit, /Decode [1 0]
      {"image_pages.pdf", 2, 72, false, 90},    // image and text: rasterised
      {"text2.pdf", 0, 100, true, 90},
      {"text2.pdf", 1, 100, false, 85},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.File) + " page " + std::to_string(Case.Page + 1) + " at " +
                 std::to_string(Case.Dpi));
    const auto Document = Open(Case.File, false);
    const auto Picture = Document->RenderPage(Case.Page, Case.Dpi, Case.Grey);
    ASSERT_TRUE(Picture);
    EXPECT_EQ(Document->RenderPageJpeg(Case.Page, Case.Dpi, Case.Grey, Case.Quality),
              EncodeJpeg(*Picture, Case.Quality));
  }
  // Too low a resolution for a pixel: no picture, no JPEG.
  EXPECT_TRUE(Open("text2.pdf", true)->RenderPageJpeg(0, 0, false, 90).empty());
}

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

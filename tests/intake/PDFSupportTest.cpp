/*
 * Tests the PDF layer: opening documents, page counts and displayed sizes, rendering pages to
 * bitmaps at a given dpi with pixel sizes rounded half to even, a 40-megapixel bound that lowers
 * the resolution of oversized pages and logs one line per drawing, and conversion of whole
 * documents into numbered JPEG files whose result object reports failures. The fixture initialises
 * the library before each test and again after it, so a test that finalises the library leaves it
 * ready for the next. Tests that use TPdfDocument directly mostly hold PdfiumLock, and the last
 * test shows that GetPdfPageCount waits on that same lock.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <thread>

#include "GeneratedDocuments.h"
#include "ImagingTestSupport.h"
#include "TestSupport.h"
#include "intake/JpegPdfWriter.h"
#include "core/StrFormat.h"
#include "intake/PDFSupport.h"

namespace orv {

using test::FixturePath;

namespace {

class PDFSupport : public ::testing::Test {
 protected:
  // Asserting here stops the test before its body runs if the library cannot be initialised.
  void SetUp() override { ASSERT_TRUE(InitializePDFium()); }
  // Re-initialises after each test, ignoring the result; RefusesWorkBeforeInitialisation finalises
  // the library and relies on this.
  void TearDown() override { InitializePDFium(); }
};

// Returns what() of any std::exception raised by Action, or "(nothing raised)". No expected
// message equals that text, so a missing throw shows up as a mismatch.
std::string RaisedMessage(const std::function<void()>& Action) {
  try {
    Action();
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return "(nothing raised)";
}

// A PDF of Count small pages, each a 17 x 22 pixel JPEG on a US Letter page.
void WriteLetterPdf(const std::string& Path, int Count) {
  // Every page holds a copy of the same encoded 17 x 22 JPEG on a 612 x 792 point page, so at 150
  // dpi each page renders as 612 * 150 / 72 = 1275 by 1650 pixels.
  TBitmap Page(17, 22);
  std::vector<TPdfPage> Pages(static_cast<size_t>(Count),
                              TPdfPage{EncodeJpeg(Page, 90), 17, 22, 612, 792});
  WritePrivateFile(Path, BuildJpegPdf(Pages));
}

// Part of the log line written each time a page is drawn at a reduced resolution; counting it
// gives the number of bounded drawings.
constexpr const char* kBoundLine = "above 40 megapixels: rendered at ";

// Dark and white each require all three channels past the threshold, so a coloured pixel counts as
// neither.
bool IsDark(const TBitmap& Bitmap, int X, int Y) {
  const uint8_t* P = Bitmap.Pixel(X, Y);
  return P[0] < 64 && P[1] < 64 && P[2] < 64;
}

bool IsWhite(const TBitmap& Bitmap, int X, int Y) {
  const uint8_t* P = Bitmap.Pixel(X, Y);
  return P[0] > 240 && P[1] > 240 && P[2] > 240;
}

}  // namespace

TEST_F(PDFSupport, PointsToPixelsRoundsHalvesToEven) {
  struct TCase {
    double Points;
    int Dpi;
    int Pixels;
  } Cases[] = {{612, 200, 1700}, {792, 200, 2200}, {612, 45, 382}, {792, 45, 495},
               {1, 36, 0},       {3, 36, 2},       {5, 36, 2},     {612, 0, 0}};
  // Half-to-even cases: 612 * 45 / 72 = 382.5 gives 382, 1 * 36 / 72 = 0.5 gives 0, 1.5 gives 2
  // and 2.5 gives 2; 0 dpi gives 0 pixels.
  for (const TCase& Case : Cases)
    EXPECT_EQ(PointsToPixels(Case.Points, Case.Dpi), Case.Pixels)
        << Case.Points << " pt at " << Case.Dpi;
}

TEST_F(PDFSupport, PageCountsAndDisplayedSizes) {
  struct TCase {
    const char* File;
    int Index;
    double Width, Height;
  } Cases[] = {
      {"text2.pdf", 0, 612, 792}, {"text2.pdf", 1, 595, 842}, {"rotated.pdf", 0, 792, 612}};
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  for (const TCase& Case : Cases) {
    const auto Document = TPdfDocument::OpenFile(FixturePath(Case.File));
    const TPdfPageSize Size = Document->PageSize(Case.Index);
    EXPECT_DOUBLE_EQ(Size.Width, Case.Width) << Case.File << " page " << Case.Index;
    EXPECT_DOUBLE_EQ(Size.Height, Case.Height) << Case.File << " page " << Case.Index;
  }
}

TEST_F(PDFSupport, GetPdfPageCount) {
  EXPECT_EQ(GetPdfPageCount(FixturePath("text2.pdf")), 2);
  EXPECT_EQ(GetPdfPageCount(FixturePath("rotated.pdf")), 1);
  // An empty document and a missing file both count as 0 pages without raising, unlike the damaged
  // and encrypted files in RenderRefusals.
  EXPECT_EQ(GetPdfPageCount(FixturePath("empty.pdf")), 0);
  EXPECT_EQ(GetPdfPageCount(FixturePath("no-such.pdf")), 0);
}

TEST_F(PDFSupport, RenderHasExactPixelSize) {
  struct TCase {
    const char* File;
    int Index, Dpi, Width, Height;
  } Cases[] = {
      {"text2.pdf", 0, 200, 1700, 2200},  {"text2.pdf", 0, 45, 382, 495},
      {"text2.pdf", 1, 150, 1240, 1754},  {"rotated.pdf", 0, 72, 792, 612},
      {"rotated.pdf", 0, 100, 1100, 850}, {"text2.pdf", 0, 1, 8, 11},
  };
  for (const TCase& Case : Cases) {
    // Grey rendering must give exactly the same size as colour.
    for (bool Grey : {false, true}) {
      const auto Bitmap = RenderPdfPage(FixturePath(Case.File), Case.Index, Case.Dpi, Grey);
      ASSERT_TRUE(Bitmap) << Case.File << " at " << Case.Dpi;
      EXPECT_EQ(Bitmap->Width(), Case.Width) << Case.File << " at " << Case.Dpi;
      EXPECT_EQ(Bitmap->Height(), Case.Height) << Case.File << " at " << Case.Dpi;
    }
  }
}

TEST_F(PDFSupport, PagesAboveFortyMegapixelsAreDrawnAtTheHighestResolutionWithin) {
  struct TCase {
    double Width, Height;  // points
    int Dpi;
    int ExpectedWidth, ExpectedHeight;
    bool Reduced;
  } Cases[] = {
      // Exactly 40,000,000 pixels: drawn as asked, to the exact rounded size.
      {5000, 8000, 72, 5000, 8000, false},
      // One row of points more: a hair below 72 dpi, rounded down within the bound.
      {5000, 8001, 72, 4999, 8000, true},
      // 200 x 200 inches at 200 dpi would be 1.6 gigapixels.
      {14400, 14400, 200, 6324, 6324, true},
      {14400, 10, 600, 120000, 83, false},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.Width << " x " << Case.Height << " pt at " << Case.Dpi);
    test::TLogCapture Log;
    const TBytes Pdf = test::BlankPagesPdf(1, Case.Width, Case.Height);
    std::lock_guard<std::mutex> Guard(PdfiumLock);
    double Used = 0;
    // Used receives the dpi the page was actually drawn at.
    const auto Page = TPdfDocument::OpenBytes(Pdf)->RenderPage(0, Case.Dpi, true, &Used);
    ASSERT_TRUE(Page);
    EXPECT_EQ(Page->Width(), Case.ExpectedWidth);
    EXPECT_EQ(Page->Height(), Case.ExpectedHeight);
    const uint64_t Pixels = static_cast<uint64_t>(Page->Width()) * Page->Height();
    EXPECT_LE(Pixels, kMaxPagePixels);
    // A white bottom-right pixel shows the whole bitmap was painted as the blank page.
    EXPECT_TRUE(IsWhite(*Page, Page->Width() - 1, Page->Height() - 1));
    EXPECT_EQ(Log.CountContaining(kBoundLine), Case.Reduced ? 1u : 0u) << Log.Text();
    if (Case.Reduced) {
      EXPECT_LT(Used, Case.Dpi);
      // The highest resolution within the bound: no more than a row and a column short.
      EXPECT_GT(Pixels + Page->Width() + Page->Height(), kMaxPagePixels);
      // In the reduced case the width is points * Used / 72 truncated, e.g. 4999 for the
      // 5000-point page.
      EXPECT_EQ(Page->Width(), static_cast<int>(Case.Width * Used / 72));
    } else {
      EXPECT_EQ(Used, Case.Dpi);
    }
  }
}

TEST_F(PDFSupport, TinyPdfOfThreeHugePagesConvertsWithinTheBound) {
  test::TTempDir Dir;
  test::TLogCapture Log;
  const TBytes Pdf = test::BlankPagesPdf(3, 14400, 14400);
  // Three 1.6-gigapixel pages fit in under a kilobyte of PDF, so only the render bound keeps the
  // conversion small.
  ASSERT_LT(Pdf.size(), 1000u);
  WritePrivateFile(Dir.File("huge.pdf"), Pdf);
  const auto Start = std::chrono::steady_clock::now();
  const TPDFConversionResult Result = ConvertPdfToJpegs(Dir.File("huge.pdf"), Dir.File("out"), 200);
  const auto Seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
  ASSERT_TRUE(Result.Success) << Result.ErrorMessage;
  ASSERT_EQ(Result.OutputFiles.size(), 3u);
  for (const std::string& File : Result.OutputFiles) {
    // ReadImageInfo reports the JPEG size without decoding the picture.
    const TImageInfo Info = ReadImageInfo(ReadFileBytes(File));
    EXPECT_EQ(Info.Width, 6324) << File;
    EXPECT_EQ(Info.Height, 6324) << File;
  }
  // 14400 * 200 / 72 = 40000 pixels per side; the bound gives 6324 pixels, i.e. 6324 * 72 / 14400
  // = 31.62 dpi. Page numbers in the log count from 1.
  EXPECT_EQ(Log.CountContaining("PDF page 2 of 14400 x 14400 points would be 40000 x 40000 "
                                "pixels at 200 dpi, above 40 megapixels: rendered at 31.62 dpi "
                                "as 6324 x 6324 pixels"),
            1u)
      << Log.Text();
  // One bound line per page, three in all.
  EXPECT_EQ(Log.CountContaining(kBoundLine), 3u);
  // The duration is printed for information only and is not asserted.
  std::cout << "three 200-inch pages converted in " << Seconds << " s\n";
}

TEST_F(PDFSupport, RenderSizeForetellsWhatRenderPageDraws) {
  struct TCase {
    double SidePt;
    int Dpi;
    int Width, Height;
    bool Bounded;
  } Cases[] = {
      {612, 150, 1275, 1275, false}, {612, 0, 0, 0, false},       {14400, 10, 2000, 2000, false},
      {14400, 40, 6324, 6324, true}, {14400, 200, 6324, 6324, true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.SidePt << " points at " << Case.Dpi << " dpi");
    std::lock_guard<std::mutex> Guard(PdfiumLock);
    // The document is opened before the log capture starts, so only RenderSize and RenderPage can
    // add lines to it.
    const auto Document =
        TPdfDocument::OpenBytes(test::BlankPagesPdf(1, Case.SidePt, Case.SidePt));
    test::TLogCapture Log;
    const TPdfDocument::TRenderSize Size = Document->RenderSize(0, Case.Dpi);
    EXPECT_EQ(Log.CountContaining(kBoundLine), 0u) << "only drawing logs the bound";
    EXPECT_EQ(Size.Width, Case.Width);
    EXPECT_EQ(Size.Height, Case.Height);
    EXPECT_EQ(Size.Bounded, Case.Bounded);
    // -1 is never a valid dpi, so an untouched value would fail the comparison below.
    double RenderedDpi = -1;
    const auto Bitmap = Document->RenderPage(0, Case.Dpi, true, &RenderedDpi);
    // A zero-pixel size gives no bitmap and no bound line.
    if (Case.Width == 0) {
      EXPECT_EQ(Bitmap, nullptr);
      continue;
    }
    ASSERT_NE(Bitmap, nullptr);
    EXPECT_EQ(Bitmap->Width(), Size.Width);
    EXPECT_EQ(Bitmap->Height(), Size.Height);
    // The predicted dpi must equal the one RenderPage reports exactly, not approximately.
    EXPECT_EQ(RenderedDpi, Size.Dpi);
    if (Case.Bounded)
      EXPECT_LT(Size.Dpi, Case.Dpi);
    else
      EXPECT_EQ(Size.Dpi, Case.Dpi);
    EXPECT_EQ(Log.CountContaining(kBoundLine), Case.Bounded ? 1u : 0u);
  }
}

TEST_F(PDFSupport, SideOfZeroPixelsGivesNoBitmap) {
  // 0 dpi gives a null bitmap rather than an exception.
  EXPECT_EQ(RenderPdfPage(FixturePath("text2.pdf"), 0, 0, false), nullptr);
}

TEST_F(PDFSupport, RendersColoursOnWhiteAndGreyOnRequest) {
  // Page 1 has a red square at x 500..550, y 50..100 points (PDF origin bottom left).
  const auto Colour = RenderPdfPage(FixturePath("text2.pdf"), 0, 72, false);
  // At 72 dpi one pixel is one point, and bitmap rows count from the top, so PDF y = 75 on a
  // 792-point page is row 792 - 75 = 717.
  const uint8_t* Red = Colour->Pixel(525, 792 - 75);
  EXPECT_GT(Red[0], 240);
  EXPECT_LT(Red[1], 16);
  EXPECT_LT(Red[2], 16);
  EXPECT_TRUE(IsWhite(*Colour, 5, 5));

  const auto Grey = RenderPdfPage(FixturePath("text2.pdf"), 0, 72, true);
  const uint8_t* Square = Grey->Pixel(525, 792 - 75);
  // Grey output keeps three channels but makes them equal.
  EXPECT_EQ(Square[0], Square[1]);
  EXPECT_EQ(Square[1], Square[2]);
  // The red square must come out as a mid grey, not vanish into the white background.
  EXPECT_LT(Square[0], 200);
  EXPECT_TRUE(IsWhite(*Grey, 5, 5));
}

TEST_F(PDFSupport, DrawsAnnotations) {
  // Page 2 carries a Square annotation over x 400..500, y 100..200 points, filled black.
  const auto Page = RenderPdfPage(FixturePath("text2.pdf"), 1, 72, false);
  // Same flip as above on the 842-point-high second page.
  EXPECT_TRUE(IsDark(*Page, 450, 842 - 150));
  EXPECT_TRUE(IsWhite(*Page, 300, 842 - 150));
}

TEST_F(PDFSupport, RendersRotatedPageTurned) {
  // The black bar along the unrotated bottom edge shows on the left once turned 90 degrees.
  const auto Page = RenderPdfPage(FixturePath("rotated.pdf"), 0, 72, false);
  EXPECT_TRUE(IsDark(*Page, 10, 300));
  EXPECT_TRUE(IsWhite(*Page, 700, 300));
}

TEST_F(PDFSupport, RenderRefusals) {
  test::TTempDir Dir;
  const std::string ThreePages = Dir.File("three.pdf");
  WriteLetterPdf(ThreePages, 3);
  // This file is never created.
  const std::string Missing = Dir.File("missing.pdf");
  struct TCase {
    std::string File;
    int Index;
    std::string Message;
  } Cases[] = {
      {ThreePages, 3, "Invalid page index: 3 (PDF has 3 pages)"},
      {ThreePages, -1, "Invalid page index: -1 (PDF has 3 pages)"},
      {Missing, 0, "PDF file not found: " + Missing},
      {FixturePath("empty.pdf"), 0, "PDF has no pages"},
      {FixturePath("damaged.pdf"), 0, kPdfDamaged},
      {FixturePath("encrypted.pdf"), 0, kPdfEncrypted},
  };
  // RenderPdfPage raises each refusal with exactly the expected message.
  for (const TCase& Case : Cases)
    EXPECT_EQ(RaisedMessage([&] { RenderPdfPage(Case.File, Case.Index, 72, false); }),
              Case.Message);
  // GetPdfPageCount raises for damaged and encrypted files, though it returns 0 for empty or
  // missing ones.
  EXPECT_EQ(RaisedMessage([] { GetPdfPageCount(FixturePath("damaged.pdf")); }), kPdfDamaged);
  EXPECT_EQ(RaisedMessage([] { GetPdfPageCount(FixturePath("encrypted.pdf")); }), kPdfEncrypted);
}

TEST_F(PDFSupport, RefusesWorkBeforeInitialisation) {
  FinalizePDFium();
  EXPECT_FALSE(IsPDFiumInitialized());
  const std::string File = FixturePath("text2.pdf");
  EXPECT_EQ(RaisedMessage([&] { RenderPdfPage(File, 0, 72, false); }), kPdfNotInitialized);
  EXPECT_EQ(RaisedMessage([&] { GetPdfPageCount(File); }), kPdfNotInitialized);
  test::TTempDir Dir;
  // Conversion reports the uninitialised library in its result instead of raising.
  const TPDFConversionResult Result = ConvertPdfToJpegs(File, Dir.File("out"), 72);
  EXPECT_FALSE(Result.Success);
  EXPECT_EQ(Result.ErrorMessage, kPdfNotInitialized);
  // Initialising again with a library path argument succeeds; TearDown then calls InitializePDFium
  // once more.
  EXPECT_TRUE(InitializePDFium("/ignored/libpdfium.so"));
  EXPECT_TRUE(IsPDFiumInitialized());
}

TEST_F(PDFSupport, LibraryMessagesGoToTheServiceLog) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // The damaged file makes the library emit a diagnostic; it must reach the log on stdout, not
  // stderr.
  EXPECT_ANY_THROW(GetPdfPageCount(FixturePath("damaged.pdf")));
  const std::string Out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_NE(Out.find(" : PDF library: "), std::string::npos) << Out;
}

TEST_F(PDFSupport, ConvertNamesPagesAfterTheFile) {
  test::TTempDir Dir;
  const std::string Pdf = Dir.File("fax.pdf");
  // The copy makes the output names start with "fax".
  std::filesystem::copy_file(FixturePath("text2.pdf"), Pdf);
  const std::string Out = Dir.File("a/b/pages");  // parents made too
  // Output names are the input stem, the prefix "page_" and a three-digit page number.
  const TPDFConversionResult Result = ConvertPdfToJpegs(Pdf, Out, 100);
  ASSERT_TRUE(Result.Success) << Result.ErrorMessage;
  EXPECT_EQ(Result.PageCount, 2);
  EXPECT_EQ(Result.ErrorMessage, "");
  ASSERT_EQ(Result.OutputFiles,
            (std::vector<std::string>{Out + "/faxpage_001.jpg", Out + "/faxpage_002.jpg"}));
  const TBitmap First = DecodeJpeg(ReadFileBytes(Result.OutputFiles[0]));
  EXPECT_EQ(First.Width(), 850);
  EXPECT_EQ(First.Height(), 1100);
  const TBitmap Second = DecodeJpeg(ReadFileBytes(Result.OutputFiles[1]));
  // 842 * 100 / 72 = 1169.4 gives 1169 rows.
  EXPECT_EQ(Second.Width(), 826);  // 595 pt: 826.39
  EXPECT_EQ(Second.Height(), 1169);
  // Every converted page must be written with mode 0600.
  for (const std::string& File : Result.OutputFiles) EXPECT_EQ(test::FileMode(File), 0600) << File;
}

TEST_F(PDFSupport, ConvertedPagesAreTheJpegsOfTheRenderedPages) {
  test::TTempDir Dir;
  for (const auto& [File, Dpi] : {std::pair{"scanned_fax2.pdf", 200}, std::pair{"text2.pdf", 100},
                                  std::pair{"image_pages.pdf", 72}}) {
    SCOPED_TRACE(File);
    const TPDFConversionResult Result = ConvertPdfToJpegs(FixturePath(File), Dir.File(File), Dpi);
    ASSERT_TRUE(Result.Success) << Result.ErrorMessage;
    const auto Document = TPdfDocument::OpenFile(FixturePath(File));
    ASSERT_EQ(Result.OutputFiles.size(), static_cast<size_t>(Document->PageCount()));
    // Each file must equal, byte for byte, the colour render at the same dpi encoded at quality
    // 90, the default JpegQuality.
    for (int Page = 0; Page < Document->PageCount(); ++Page)
      EXPECT_EQ(ReadFileBytes(Result.OutputFiles[static_cast<size_t>(Page)]),
                EncodeJpeg(*Document->RenderPage(Page, Dpi, false), 90))
          << "page " << Page + 1;
    // From the open document: the same pages, named after the name given.
    TPDFConversionOptions Options = DefaultConversionOptions();
    Options.DPI = Dpi;
    Options.OutputPrefix = "faxpage_";
    // With an open document the given name "doc" takes the place of the file stem, so files are
    // doc + "faxpage_" + number, with bytes equal to the file-based output.
    const TPDFConversionResult Again =
        ConvertPdfDocumentToJpegs(*Document, "doc", Dir.File(std::string(File) + "-again"), Options);
    ASSERT_TRUE(Again.Success) << Again.ErrorMessage;
    ASSERT_EQ(Again.PageCount, Result.PageCount);
    for (size_t Page = 0; Page < Again.OutputFiles.size(); ++Page) {
      EXPECT_EQ(Again.OutputFiles[Page],
                Dir.File(std::string(File) + "-again/doc" + Format("faxpage_%3.3d.jpg", Page + 1)));
      EXPECT_EQ(ReadFileBytes(Again.OutputFiles[Page]), ReadFileBytes(Result.OutputFiles[Page]));
    }
  }
}

TEST_F(PDFSupport, ConvertTwelvePagesWithOptions) {
  test::TTempDir Dir;
  const std::string Pdf = Dir.File("in.pdf");
  WriteLetterPdf(Pdf, 12);
  TPDFConversionOptions Options = DefaultConversionOptions();
  EXPECT_EQ(Options.DPI, 150);
  EXPECT_EQ(Options.JpegQuality, 90);
  EXPECT_FALSE(Options.GrayScale);
  EXPECT_EQ(Options.OutputPrefix, "page_");
  // The output directory is given with a trailing slash; the names still come out as
  // Dir/inpage_NNN.jpg.
  const TPDFConversionResult Default = ConvertPdfToJpegsEx(Pdf, Dir.Path().string() + "/", Options);
  ASSERT_TRUE(Default.Success) << Default.ErrorMessage;
  ASSERT_EQ(Default.OutputFiles.size(), 12u);
  EXPECT_EQ(Default.OutputFiles.front(), Dir.File("inpage_001.jpg"));
  EXPECT_EQ(Default.OutputFiles.back(), Dir.File("inpage_012.jpg"));

  // At 18 dpi a Letter page is 612 * 18 / 72 = 153 by 792 * 18 / 72 = 198 pixels.
  Options.DPI = 18;
  Options.GrayScale = true;
  Options.OutputPrefix = "_p";
  const TPDFConversionResult Grey = ConvertPdfToJpegsEx(Pdf, Dir.File("grey"), Options);
  ASSERT_TRUE(Grey.Success) << Grey.ErrorMessage;
  // Index 9 is page 10: stem "in", prefix "_p", then "010".
  EXPECT_EQ(Grey.OutputFiles[9], Dir.File("grey/in_p010.jpg"));
  const TBitmap Page = DecodeJpeg(ReadFileBytes(Grey.OutputFiles[9]));
  EXPECT_EQ(Page.Width(), 153);
  EXPECT_EQ(Page.Height(), 198);
}

TEST_F(PDFSupport, ConvertReportsFailuresInTheResult) {
  test::TTempDir Dir;
  struct TCase {
    std::string File;
    int Dpi;
    std::string Message;
    int PageCount;
  } Cases[] = {
      {Dir.File("missing.pdf"), 100, "PDF file not found: " + Dir.File("missing.pdf"), 0},
      {FixturePath("empty.pdf"), 100, "PDF has no pages", 0},
      {FixturePath("damaged.pdf"), 100, kPdfDamaged, 0},
      {FixturePath("encrypted.pdf"), 100, kPdfEncrypted, 0},
      {FixturePath("text2.pdf"), 0, "PDF page 1 renders to an empty picture at 0 dpi", 2},
  };
  for (const TCase& Case : Cases) {
    // In the 0 dpi case PageCount is already 2 because the document opened and was counted before
    // rendering page 1 failed.
    const TPDFConversionResult Result = ConvertPdfToJpegs(Case.File, Dir.File("out"), Case.Dpi);
    EXPECT_FALSE(Result.Success) << Case.File;
    EXPECT_EQ(Result.ErrorMessage, Case.Message);
    EXPECT_EQ(Result.PageCount, Case.PageCount) << Case.File;
  }
}

TEST_F(PDFSupport, SaveBitmapAsJpegMakesPrivateFile) {
  test::TTempDir Dir;
  const std::string File = Dir.File("page.jpg");
  test::WriteTextFile(File, "old");
  ::chmod(File.c_str(), 0644);
  TBitmap Bitmap(30, 20);
  Bitmap.Fill(0, 0, 255);
  EXPECT_TRUE(SaveBitmapAsJpeg(Bitmap, File, 90));
  EXPECT_EQ(test::FileMode(File), 0600);
  const TBitmap Back = DecodeJpeg(ReadFileBytes(File));
  EXPECT_EQ(Back.Width(), 30);
  // Fill(0, 0, 255) must come back as a high third channel after the JPEG round trip.
  EXPECT_GT(Back.Pixel(15, 10)[2], 240);
  // A missing parent directory raises EFileError instead of returning false.
  EXPECT_THROW(SaveBitmapAsJpeg(Bitmap, Dir.File("no/such/folder/x.jpg"), 90), EFileError);
}

TEST_F(PDFSupport, LockSerialisesLibraryWork) {
  std::future<int> Count;
  {
    std::lock_guard<std::mutex> Guard(PdfiumLock);
    // Runs GetPdfPageCount on another thread while this thread holds PdfiumLock.
    Count =
        std::async(std::launch::async, [] { return GetPdfPageCount(FixturePath("text2.pdf")); });
    // Still pending after 100 ms: the call is blocked waiting for the lock.
    EXPECT_EQ(Count.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  }
  // The lock is released when the block ends, so the pending count can finish and return 2.
  EXPECT_EQ(Count.get(), 2);

  // Many threads rendering at once each get their own correct page.
  std::vector<std::future<std::pair<int, int>>> Renders;
  for (int Thread = 0; Thread < 6; ++Thread)
    Renders.push_back(std::async(std::launch::async, [Thread] {
      // At 36 dpi pages render at half size; odd threads take page 2, and threads 0 and 3 render
      // grey.
      const auto Page = RenderPdfPage(FixturePath("text2.pdf"), Thread % 2, 36, Thread % 3 == 0);
      return std::make_pair(Page->Width(), Page->Height());
    }));
  // 612 / 2 = 306 and 792 / 2 = 396; 595 / 2 = 297.5 rounds to the even 298, and 842 / 2 = 421.
  for (int Thread = 0; Thread < 6; ++Thread)
    EXPECT_EQ(Renders[static_cast<size_t>(Thread)].get(),
              Thread % 2 == 0 ? std::make_pair(306, 396) : std::make_pair(298, 421));
}

}  // namespace orv

/*
 * Tests the thumbnail maker: the box fit that sizes every thumbnail, the PDF header check,
 * rendering PDF pages and pictures into JPEG thumbnails, and failures coming back as an empty
 * result with a debug line. Before each test the fixture starts PDFium and points the backend
 * settings' temp directory at a fresh folder. After each test it resets settings, debug logging
 * and PDFium. Most tests end by checking that the service temp folder is empty, so no call leaves
 * a temporary file behind, even when calls fail or run on eight threads at once.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "GeneratedDocuments.h"
#include "ImagingTestSupport.h"
#include "TestSupport.h"
#include "core/InferenceSettings.h"
#include "core/Logging.h"
#include "core/ServiceTempFolder.h"
#include "intake/PDFSupport.h"
#include "intake/ThumbnailMaker.h"

namespace orv {

using test::ReadFixture;

namespace {

class ThumbnailMaker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializePDFium());
    TTavikBackendSettings Settings;
    Settings.TempDirectory = FTemp.Path().string();
    SetTavikBackendSettings(Settings);
  }
  void TearDown() override {
    // FailuresGiveEmptyResultAndDebugLine finalizes PDFium; starting it again here keeps that from
    // reaching the tests after it.
    InitializePDFium();
    SetLogDebug(false);
    SetTavikBackendSettings({});
  }
  // True when the temporary files of every call so far are gone.
  bool NoTempFileLeft() const { return std::filesystem::is_empty(ServiceTempFolder()); }
  // Temporary files of every call go into the service's folder in here.
  test::TTempDir FTemp;
};

// Decodes the thumbnail so a case can compare width and height as one pair.
std::pair<int, int> JpegSize(const TBytes& Jpeg) {
  const TBitmap Picture = DecodeJpeg(Jpeg);
  return {Picture.Width(), Picture.Height()};
}

TBytes PngOf(int Width, int Height) { return EncodePng(TBitmap(Width, Height)); }

}  // namespace

// The box is 160 x 210 and pictures are never enlarged. 1700 x 2200 fitted to 160 wide gives 2200
// * 160 / 1700 = 207.06, so 207 high, while fitting to 210 high would need 162 wide. 10 x 3000
// would come out 0.7 wide and is kept at 1. A zero or negative side gives false.
TEST_F(ThumbnailMaker, FitThumbnailSize) {
  struct TCase {
    int SourceWidth, SourceHeight;
    bool Fits;
    int Width, Height;
  } Cases[] = {
      {382, 495, true, 160, 207}, {100, 50, true, 100, 50},   {2000, 100, true, 160, 8},
      {10, 3000, true, 1, 210},   {160, 210, true, 160, 210}, {1700, 2200, true, 160, 207},
      {0, 10, false, 0, 0},       {10, 0, false, 0, 0},       {-5, 10, false, 0, 0},
  };
  for (const TCase& Case : Cases) {
    int Width = 0, Height = 0;
    EXPECT_EQ(FitThumbnailSize(Case.SourceWidth, Case.SourceHeight, Width, Height), Case.Fits);
    if (!Case.Fits) continue;
    EXPECT_EQ(Width, Case.Width) << Case.SourceWidth << " x " << Case.SourceHeight;
    EXPECT_EQ(Height, Case.Height) << Case.SourceWidth << " x " << Case.SourceHeight;
  }
  // Wide pictures always come out exactly 160 wide, whatever rounding 160 / w * w does.
  for (int SourceWidth = 161; SourceWidth <= 4000; ++SourceWidth) {
    int Width = 0, Height = 0;
    ASSERT_TRUE(FitThumbnailSize(SourceWidth, 1, Width, Height));
    ASSERT_EQ(Width, 160) << SourceWidth;
  }
}

// Only data starting with the four bytes %PDF counts: shorter data, a different fourth byte, or no
// data is refused.
TEST_F(ThumbnailMaker, IsPdfData) {
  const auto Of = [](std::string Text) { return TBytes(Text.begin(), Text.end()); };
  EXPECT_TRUE(IsPdfData(Of("%PDF")));
  EXPECT_TRUE(IsPdfData(Of("%PDF-1.7 ...")));
  EXPECT_FALSE(IsPdfData(Of("%PD")));
  EXPECT_FALSE(IsPdfData(Of("%PDX-1.4")));
  EXPECT_FALSE(IsPdfData({}));
}

TEST_F(ThumbnailMaker, PdfGivesGreyThumbnailOfPageOne) {
  const TBytes Thumb = MakeThumbnail(ReadFixture("text2.pdf"), "DOC-1");
  ASSERT_FALSE(Thumb.empty());
  const TBitmap Picture = DecodeJpeg(Thumb);
  EXPECT_EQ(Picture.Width(), 160);  // 612 x 792 pt at 45 dpi is 382 x 495
  EXPECT_EQ(Picture.Height(), 207);
  // Page 1's red square, rendered grey: the three channels stay (nearly) equal.
  const uint8_t* Square = Picture.Pixel(160 * 525 / 612, 207 * (792 - 75) / 792);
  // Darker than white shows the square was drawn, and near-equal channels show the picture was
  // made grey.
  EXPECT_LT(Square[0], 220);
  EXPECT_NEAR(Square[0], Square[1], 6);
  EXPECT_NEAR(Square[1], Square[2], 6);
  EXPECT_TRUE(NoTempFileLeft());
}

TEST_F(ThumbnailMaker, HugePageIsDrawnWithinTheRendererBound) {
  // 200 x 200 inches: 81 megapixels even at the thumbnail's 45 dpi.
  test::TLogCapture Log;
  // The page is drawn at a lower resolution rather than refused, still fits the box as a 160 x 160
  // square, and the log reports this exactly once.
  const TBytes Thumb = MakeThumbnail(test::BlankPagesPdf(1, 14400, 14400), "DOC-H");
  EXPECT_EQ(JpegSize(Thumb), std::make_pair(160, 160));
  EXPECT_EQ(Log.CountContaining("PDF page 1 of 14400 x 14400 points would be 9000 x 9000 pixels "
                                "at 45 dpi, above 40 megapixels: rendered at "),
            1u)
      << Log.Text();
}

TEST_F(ThumbnailMaker, ImagesKeepColoursAndAreNeverEnlarged) {
  struct TCase {
    TBytes Data;
    int Width, Height;
  } Cases[] = {
      {PngOf(100, 50), 100, 50},
      {PngOf(2000, 100), 160, 8},
      {PngOf(10, 3000), 1, 210},
      {ReadFixture("sample.bmp"), 30, 20},
      {ReadFixture("sample.jpg"), 100, 50},
  };
  // PNG, BMP and JPEG input: large pictures shrink into the box as FitThumbnailSize gives, small
  // ones keep their size.
  for (const TCase& Case : Cases)
    EXPECT_EQ(JpegSize(MakeThumbnail(Case.Data, "IMG")), std::make_pair(Case.Width, Case.Height));
  // alpha.png: transparent left half on white, blue right half stays blue.
  const TBitmap Alpha = DecodeJpeg(MakeThumbnail(ReadFixture("alpha.png"), "IMG"));
  // (5, 10) lies in the transparent half and must come out near white; (32, 10) lies in the blue
  // half and has little red but much blue.
  EXPECT_GT(Alpha.Pixel(5, 10)[0], 240);
  EXPECT_GT(Alpha.Pixel(5, 10)[2], 240);
  EXPECT_LT(Alpha.Pixel(32, 10)[0], 40);
  EXPECT_GT(Alpha.Pixel(32, 10)[2], 200);
}

TEST_F(ThumbnailMaker, FailuresGiveEmptyResultAndDebugLine) {
  SetLogDebug(true);
  struct TCase {
    const char* Name;
    TBytes Data;
    std::string Reason;
  } Cases[] = {
      {"three bytes", {'%', 'P', 'D'}, "Unsupported image format"},
      {"damaged", ReadFixture("damaged.pdf"), kPdfDamaged},
      {"encrypted", ReadFixture("encrypted.pdf"), kPdfEncrypted},
      {"no pages", ReadFixture("empty.pdf"), "PDF has no pages"},
      {"empty", {}, "Unsupported image format"},
  };
  for (const TCase& Case : Cases) {
    ::testing::internal::CaptureStdout();
    const TBytes Thumb = MakeThumbnail(Case.Data, "DOC-9");
    const std::string Log = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Thumb.empty()) << Case.Name;
    EXPECT_NE(Log.find("Thumbnail: doc DOC-9 could not be rendered: " + Case.Reason),
              std::string::npos)
        << Case.Name << ": " << Log;
  }
  EXPECT_TRUE(NoTempFileLeft());

  // With PDFium finalized a valid PDF gives an empty thumbnail too.
  FinalizePDFium();
  EXPECT_TRUE(MakeThumbnail(ReadFixture("text2.pdf"), "DOC-9").empty());
  SetLogDebug(false);
  ::testing::internal::CaptureStdout();
  // Same failure as the first case, but with debug logging off it prints nothing.
  EXPECT_TRUE(MakeThumbnail({'%', 'P', 'D'}, "DOC-9").empty());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // debug logging off: silent
}

TEST_F(ThumbnailMaker, TemporaryFileGoesIntoTheServiceTempFolder) {
  // The call leaves only the service folder, named after the effective user id, in the configured
  // temp directory.
  EXPECT_FALSE(MakeThumbnail(ReadFixture("text2.pdf"), "DOC-2").empty());
  std::vector<std::string> Names;
  for (const auto& Entry : std::filesystem::directory_iterator(FTemp.Path()))
    Names.push_back(Entry.path().filename().string());
  EXPECT_EQ(Names, std::vector<std::string>{"orvanta-" + std::to_string(geteuid())});
  EXPECT_TRUE(NoTempFileLeft());
  // A temp_directory that cannot be made (a file stands in its way): no thumbnail, no
  // exception.
  test::WriteTextFile(FTemp.File("plain"), "a file");
  // plain is a file, so plain/gone cannot be created as a directory, and the call must return
  // empty rather than throw.
  TTavikBackendSettings Missing;
  Missing.TempDirectory = FTemp.File("plain/gone");
  SetTavikBackendSettings(Missing);
  EXPECT_TRUE(MakeThumbnail(ReadFixture("text2.pdf"), "DOC-2").empty());
}

TEST_F(ThumbnailMaker, DocumentIdCannotLeaveTheTemporaryFolder) {
  // Unchecked, "../x" would name a folder "tavik_thumb_.." that does not exist.
  EXPECT_FALSE(MakeThumbnail(ReadFixture("text2.pdf"), "../../escape/x").empty());
  EXPECT_TRUE(NoTempFileLeft());
}

TEST_F(ThumbnailMaker, SimultaneousThumbnailsOfOneDocument) {
  const TBytes Pdf = ReadFixture("text2.pdf");
  std::vector<std::future<TBytes>> Calls;
  // Eight calls with one document id run at once; each must give a full 160 x 207 thumbnail and
  // leave the folder empty.
  for (int Thread = 0; Thread < 8; ++Thread)
    Calls.push_back(
        std::async(std::launch::async, [&Pdf] { return MakeThumbnail(Pdf, "SAME-DOC"); }));
  for (auto& Call : Calls) {
    const TBytes Thumb = Call.get();
    ASSERT_FALSE(Thumb.empty());
    EXPECT_EQ(JpegSize(Thumb), std::make_pair(160, 207));
  }
  EXPECT_TRUE(NoTempFileLeft());
}

}  // namespace orv

/*
 * Tests TIFF intake: the header check, the frame check that refuses oversized frames or too many
 * frames before decoding, decoding frames into JPEG pages with their size in points, and
 * converting those pages into a PDF. Inputs are fixtures, TIFFs written here byte by byte or
 * through libtiff, and large generated files. WholeFrameJpegs is the reference: it reads each
 * frame whole with libtiff's RGBA reader and encodes it the same way, so the banded decoder must
 * give identical JPEG bytes. Error cases compare the exact exception text.
 */
#include <gtest/gtest.h>

#include <tiffio.h>

#include <mutex>

#include "GeneratedDocuments.h"
#include "ImagingTestSupport.h"
#include "LargePictures.h"
#include "TestSupport.h"
#include "intake/Bitmap.h"
#include "intake/PDFSupport.h"
#include "intake/TiffSupport.h"

namespace orv {

using test::ReadFixture;

namespace {

// Far above the frames of any fixture here.
constexpr int kMaxFrames = 50;

// Given a length, std::string keeps embedded NUL bytes, so TIFF headers survive the conversion.
TBytes Bytes(std::string_view Text) { return TBytes(Text.begin(), Text.end()); }

// An uncompressed 8-bit grey TIFF of one strip, top half black and bottom half white,
// in either byte order. Pixel data is written only up to DataLimit bytes, so a header
// can claim a size whose pixels are not there.
TBytes GreyTiff(uint32_t Width, uint32_t Height, bool BigEndian, size_t DataLimit = SIZE_MAX) {
  TBytes Out;
  // Writes 16 bits high byte first for MM (big-endian) and low byte first for II.
  auto Put16 = [&](uint32_t Value) {
    if (BigEndian)
      Out.insert(Out.end(), {uint8_t(Value >> 8), uint8_t(Value)});
    else
      Out.insert(Out.end(), {uint8_t(Value), uint8_t(Value >> 8)});
  };
  // Writes 32 bits as two 16-bit halves, high half first in big-endian order.
  auto Put32 = [&](uint32_t Value) {
    if (BigEndian) {
      Put16(Value >> 16);
      Put16(Value & 0xFFFF);
    } else {
      Put16(Value & 0xFFFF);
      Put16(Value >> 16);
    }
  };
  // 20000 x 20000 is 400000000, still within uint32_t.
  const uint32_t Pixels = Width * Height;
  // Header 8 bytes, entry count 2, nine 12-byte entries, next-directory offset 4: pixel data
  // starts at byte 122, right after the directory.
  const uint32_t DataOffset = 8 + 2 + 9 * 12 + 4;
  Out.insert(Out.end(), BigEndian ? std::initializer_list<uint8_t>{'M', 'M'}
                                  : std::initializer_list<uint8_t>{'I', 'I'});
  // 42 marks a TIFF; 8 is the first directory's offset, right after the header.
  Put16(42);
  Put32(8);
  Put16(9);
  // Each entry is tag, type (3 SHORT, 4 LONG), count 1 and a 4-byte value field.
  auto Entry = [&](uint16_t Tag, uint16_t Type, uint32_t Value) {
    Put16(Tag);
    Put16(Type);
    Put32(1);
    if (Type == 3) {
      Put16(Value);
      Put16(0);
    }  // a SHORT sits in the first two bytes
    else
      Put32(Value);
  };
  // Tags go in ascending order, as TIFF requires; rows per strip equal to the height makes a
  // single strip of Pixels bytes.
  Entry(256, 4, Width);
  Entry(257, 4, Height);
  Entry(258, 3, 8);
  Entry(259, 3, 1);
  Entry(262, 3, 1);  // min-is-black
  Entry(273, 4, DataOffset);
  Entry(277, 3, 1);
  Entry(278, 4, Height);
  Entry(279, 4, Pixels);
  // A next-directory offset of 0 ends the file after one frame.
  Put32(0);
  // With DataLimit 64, a 20000 x 20000 header comes with only 64 pixel bytes, so a size check must
  // work from the header alone.
  const size_t Written = std::min<size_t>(Pixels, DataLimit);
  for (size_t Index = 0; Index < Written; ++Index) Out.push_back(Index < Pixels / 2 ? 0 : 255);
  return Out;
}

// Returns what DecodeTiffPages throws, or text no expected message matches when nothing is thrown.
std::string TiffError(const TBytes& Data) {
  try {
    DecodeTiffPages(Data, kMaxFrames);
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return "(nothing raised)";
}

// Allows 40 levels per channel for JPEG artefacts.
void ExpectGrey(const TBitmap& Bitmap, int X, int Y, int Level) {
  for (int Channel = 0; Channel < 3; ++Channel)
    EXPECT_NEAR(Bitmap.Pixel(X, Y)[Channel], Level, 40) << X << "," << Y << " channel " << Channel;
}

// Restarts one character after each hit, so overlapping matches count too.
size_t Occurrences(const std::string& Text, const std::string& Part) {
  size_t Count = 0;
  for (size_t Pos = Text.find(Part); Pos != std::string::npos; Pos = Text.find(Part, Pos + 1))
    ++Count;
  return Count;
}

// Each frame as the whole-frame RGBA reader gives it (white under transparent parts),
// encoded as DecodeTiffPages encodes its pages: the reference for the banded reading.
std::vector<TBytes> WholeFrameJpegs(const std::string& Path) {
  std::vector<TBytes> Pages;
  TIFF* Tiff = TIFFOpen(Path.c_str(), "r");
  if (!Tiff) return Pages;
  do {
    uint32_t Width = 0, Height = 0;
    TIFFGetField(Tiff, TIFFTAG_IMAGEWIDTH, &Width);
    TIFFGetField(Tiff, TIFFTAG_IMAGELENGTH, &Height);
    // size_t product, so a large frame's pixel count does not wrap.
    std::vector<uint32_t> Raster(static_cast<size_t>(Width) * Height);
    // A frame that fails to read ends the list with the pages read so far.
    if (!TIFFReadRGBAImageOriented(Tiff, Width, Height, Raster.data(), ORIENTATION_TOPLEFT, 0))
      break;
    TBitmap Bitmap(static_cast<int>(Width), static_cast<int>(Height));
    for (uint32_t Y = 0; Y < Height; ++Y)
      for (uint32_t X = 0; X < Width; ++X) {
        const uint32_t Pixel = Raster[static_cast<size_t>(Y) * Width + X];
        // Places the pixel on white: adding 255 - alpha to each channel, capped at 255, turns
        // alpha 0 white and leaves alpha 255 unchanged.
        const uint32_t Clear = 255 - TIFFGetA(Pixel);
        uint8_t* Target = Bitmap.Row(static_cast<int>(Y)) + X * 3;
        Target[0] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(Pixel) + Clear));
        Target[1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(Pixel) + Clear));
        Target[2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(Pixel) + Clear));
      }
    Pages.push_back(EncodeJpeg(Bitmap, 85));
  } while (TIFFReadDirectory(Tiff));
  TIFFClose(Tiff);
  return Pages;
}

// Two G4 frames: 8 x 8, then Width x Height (all white, a few bytes a row).
TBytes TwoFrameTiff(const std::string& Path, uint32_t Width, uint32_t Height) {
  // One strip per frame, 1 bit per pixel, min-is-white and G4; zero bits are white.
  TIFF* Tiff = TIFFOpen(Path.c_str(), "w");
  for (const auto& [FrameWidth, FrameHeight] : {std::pair{8u, 8u}, std::pair{Width, Height}}) {
    TIFFSetField(Tiff, TIFFTAG_IMAGEWIDTH, FrameWidth);
    TIFFSetField(Tiff, TIFFTAG_IMAGELENGTH, FrameHeight);
    TIFFSetField(Tiff, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(Tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(Tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(Tiff, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(Tiff, TIFFTAG_ROWSPERSTRIP, FrameHeight);
    // (FrameWidth + 7) / 8 bytes hold one row: 10001 pixels need 1251 bytes.
    std::vector<uint8_t> Row((FrameWidth + 7) / 8, 0);
    for (uint32_t Y = 0; Y < FrameHeight; ++Y) TIFFWriteScanline(Tiff, Row.data(), Y, 0);
    // Closes this frame's directory, so the next pass writes the second frame.
    TIFFWriteDirectory(Tiff);
  }
  TIFFClose(Tiff);
  return ReadFileBytes(Path);
}

// Empty text means CheckTiffFrameSizes accepted the data.
std::string FrameCheckError(const TBytes& Data, int MaxFrames) {
  try {
    CheckTiffFrameSizes(Data, MaxFrames);
  } catch (const std::exception& Error) {
    return Error.what();
  }
  return "";
}

}  // namespace

// Each case's reference comes from the whole-frame reader on a file, its pages from
// DecodeTiffPages on the same bytes; every page must match byte for byte.
TEST(TiffSupport, FramesReadInBandsGiveTheBytesOfTheWholeFrameReader) {
  test::TTempDir Dir;
  using test::TLargeTiffKind;
  struct TCase {
    const char* Name;
    TBytes Tiff;
  };
  const std::string File = Dir.File("case.tif");
  std::vector<TCase> Cases;
  auto Add = [&](const char* Name, TBytes Data) { Cases.push_back({Name, std::move(Data)}); };
  Add("fax_g4.tif", ReadFixture("fax_g4.tif"));
  Add("nores.tif", ReadFixture("nores.tif"));
  Add("rgba.tif", ReadFixture("rgba.tif"));
  Add("big-endian grey", GreyTiff(64, 32, true));
  Add("fax, one strip", test::LargeTiff(File, 1728, 2200, TLargeTiffKind::FaxOneStrip));
  Add("RGB strips", test::LargeTiff(File, 300, 200, TLargeTiffKind::RgbStrips));
  Add("RGB, one strip", test::LargeTiff(File, 300, 200, TLargeTiffKind::RgbOneStrip));
  Add("grey tiles", test::LargeTiff(File, 600, 500, TLargeTiffKind::GreyTiles));
  // 20000 wide: bands of 208 rows (whole 16-row strips), the tiles cut by bands of 209.
  Add("wide grey tiles", test::LargeTiff(File, 20000, 500, TLargeTiffKind::GreyTiles));
  // Bottom-first orientations must come out flipped to top-left exactly as
  // TIFFReadRGBAImageOriented flips them.
  Add("wide RGB, bottom row first",
      test::LargeTiff(File, 20000, 500, TLargeTiffKind::RgbStrips, ORIENTATION_BOTLEFT));
  Add("wide RGB, bottom right first",
      test::LargeTiff(File, 20000, 500, TLargeTiffKind::RgbStrips, ORIENTATION_BOTRIGHT));
  Add("fax, bottom row first",
      test::LargeTiff(File, 1728, 300, TLargeTiffKind::FaxOneStrip, ORIENTATION_BOTLEFT));
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // Each LargeTiff call rewrote this path, so the case's own bytes go back before the reference
    // reads them.
    WritePrivateFile(File, Case.Tiff);
    const std::vector<TBytes> Expected = WholeFrameJpegs(File);
    const std::vector<TPdfPage> Pages = DecodeTiffPages(Case.Tiff, kMaxFrames);
    ASSERT_EQ(Pages.size(), Expected.size());
    for (size_t Page = 0; Page < Pages.size(); ++Page)
      EXPECT_TRUE(Pages[Page].Jpeg == Expected[Page]) << "page " << Page + 1;
  }
}

TEST(TiffSupport, HundredMegapixelFramesAreConvertedAsTheyAreRead) {
  test::TTempDir Dir;
  using test::TLargeTiffKind;
  for (const TLargeTiffKind Kind :
       {TLargeTiffKind::FaxOneStrip, TLargeTiffKind::RgbOneStrip, TLargeTiffKind::GreyTiles}) {
    SCOPED_TRACE(static_cast<int>(Kind));
    // About 100 megapixels per frame, in fax, RGB and tiled grey form.
    const TBytes Tiff = test::LargeTiff(Dir.File("large.tif"), 10000, 9999, Kind);
    EXPECT_EQ(FrameCheckError(Tiff, kMaxFrames), "");
    const std::vector<TPdfPage> Pages = DecodeTiffPages(Tiff, kMaxFrames);
    ASSERT_EQ(Pages.size(), 1u);
    EXPECT_EQ(Pages[0].WidthPx, 10000);
    EXPECT_EQ(Pages[0].HeightPx, 9999);
    // 3600 pt is 10000 px at 200 dpi (10000 / 200 * 72).
    EXPECT_EQ(FormatPdfPoints(Pages[0].WidthPt), "3600.00");
    // The block: columns 1000..5000, rows 999..1999, here a tenth of that.
    const TBitmap Small = DecodeImageReduced(Pages[0].Jpeg, 1000, 999);
    // In the reduced picture the block covers columns 100..500 and rows 100..200: (300, 150) is
    // inside, (300, 400) below, (700, 150) to the right.
    ExpectGrey(Small, 300, 150, 0);
    ExpectGrey(Small, 300, 400, 255);
    ExpectGrey(Small, 700, 150, 255);
  }
}

TEST(TiffSupport, FrameCheckReadsEveryFrameBeforeAnyIsDecoded) {
  test::TTempDir Dir;
  struct TCase {
    const char* Name;
    TBytes Tiff;
    int MaxFrames;
    std::string Message;  // empty: passes
  } Cases[] = {
      {"fax", ReadFixture("fax_g4.tif"), kMaxFrames, ""},
      {"largest frame allowed", TwoFrameTiff(Dir.File("a.tif"), 10000, 10000), kMaxFrames, ""},
      {"second frame too large", TwoFrameTiff(Dir.File("b.tif"), 10001, 10000), kMaxFrames,
       "TIFF frame too large: 10001 x 10000"},
      {"first frame too large", GreyTiff(20000, 20000, false, 64), kMaxFrames,
       "TIFF frame too large: 20000 x 20000"},
      {"too many frames", test::BlankFramesTiff(51), 50,
       "TIFF has 51 frames, above [inference] max_pages 50"},
      {"junk", Bytes(std::string("II*\0junkjunkjunk", 16)), kMaxFrames,
       "GDI+ could not decode the TIFF"},
  };
  // Passing cases are only checked; failing ones must also be refused by decoding with the same
  // text.
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    EXPECT_EQ(FrameCheckError(Case.Tiff, Case.MaxFrames), Case.Message);
    // The conversion refuses with the same words.
    if (!Case.Message.empty()) {
      EXPECT_EQ(TiffError(Case.Tiff), Case.Message);
    }
  }
}

// A TIFF starts II*\0 or MM\0*; fewer than four bytes, or one byte order's mark with the other's
// magic, is refused.
TEST(TiffSupport, IsTiffDataLooksAtTheHeader) {
  struct TCase {
    std::string Data;
    bool Tiff;
  } Cases[] = {
      {std::string("II*\0", 4), true},
      {std::string("MM\0*", 4), true},
      {std::string("II*\0rest", 8), true},
      {std::string("II*", 3), false},
      {std::string("MM\0", 3), false},
      {std::string("MM*\0", 4), false},
      {std::string("II\0*", 4), false},
      {"%PDF-1.4", false},
      {"", false},
  };
  for (const TCase& Case : Cases) EXPECT_EQ(IsTiffData(Bytes(Case.Data)), Case.Tiff) << Case.Data;
}

TEST(TiffSupport, FaxFramesBecomePagesAtTheirPhysicalSize) {
  const std::vector<TPdfPage> Pages = DecodeTiffPages(ReadFixture("fax_g4.tif"), kMaxFrames);
  ASSERT_EQ(Pages.size(), 3u);
  for (size_t Frame = 0; Frame < Pages.size(); ++Frame) {
    const TPdfPage& Page = Pages[Frame];
    EXPECT_EQ(Page.WidthPx, 1728);
    EXPECT_EQ(Page.HeightPx, 2200);
    // 609.88 pt is 1728 px at 204 dpi (1728 / 204 * 72); 808.16 pt is 2200 px at 196 dpi.
    EXPECT_EQ(FormatPdfPoints(Page.WidthPt), "609.88");
    EXPECT_EQ(FormatPdfPoints(Page.HeightPt), "808.16");
    // Frame n has a black band at rows 300n .. 300n+40, columns 100 .. 900; G4 black on white.
    const TBitmap Picture = DecodeJpeg(Page.Jpeg);
    ASSERT_EQ(Picture.Width(), 1728);
    ASSERT_EQ(Picture.Height(), 2200);
    // Frame index 0 is frame 1 of the comment above: band rows 300..340, so row 320 is its middle.
    const int Band = 300 * static_cast<int>(Frame + 1) + 20;
    ExpectGrey(Picture, 500, Band, 0);
    ExpectGrey(Picture, 1200, Band, 255);
    ExpectGrey(Picture, 800, 140, 0);
    ExpectGrey(Picture, 800, 1500, 255);
  }
}

TEST(TiffSupport, MissingResolutionCountsAs200Dpi) {
  const std::vector<TPdfPage> Pages = DecodeTiffPages(ReadFixture("nores.tif"), kMaxFrames);
  ASSERT_EQ(Pages.size(), 1u);
  // At 200 dpi, 612.00 pt is 1700 px and 14.40 pt is 40 px.
  EXPECT_EQ(FormatPdfPoints(Pages[0].WidthPt), "612.00");
  EXPECT_EQ(FormatPdfPoints(Pages[0].HeightPt), "14.40");
  // The crafted TIFFs carry no resolution tags either; 100 px at 200 dpi is 36 points.
  const std::vector<TPdfPage> Crafted = DecodeTiffPages(GreyTiff(100, 10, false), kMaxFrames);
  EXPECT_EQ(FormatPdfPoints(Crafted[0].WidthPt), "36.00");
}

TEST(TiffSupport, TransparentPartsComeOutWhite) {
  // rgba.tif: 20 x 10 at 300 dpi, left half transparent, right half red.
  const std::vector<TPdfPage> Pages = DecodeTiffPages(ReadFixture("rgba.tif"), kMaxFrames);
  ASSERT_EQ(Pages.size(), 1u);
  // 20 px at 300 dpi is 20 / 300 * 72 = 4.80 pt.
  EXPECT_EQ(FormatPdfPoints(Pages[0].WidthPt), "4.80");
  const TBitmap Picture = DecodeJpeg(Pages[0].Jpeg);
  // x 2 lies in the transparent half, x 17 in the red half.
  ExpectGrey(Picture, 2, 5, 255);
  EXPECT_GT(Picture.Pixel(17, 5)[0], 200);
  EXPECT_LT(Picture.Pixel(17, 5)[1], 60);
  EXPECT_LT(Picture.Pixel(17, 5)[2], 60);
}

TEST(TiffSupport, ReadsBothByteOrders) {
  // 64 x 32 with the top 16 rows black: row 4 is black and row 28 white in either byte order.
  for (bool BigEndian : {false, true}) {
    const std::vector<TPdfPage> Pages = DecodeTiffPages(GreyTiff(64, 32, BigEndian), kMaxFrames);
    ASSERT_EQ(Pages.size(), 1u);
    const TBitmap Picture = DecodeJpeg(Pages[0].Jpeg);
    EXPECT_EQ(Picture.Width(), 64);
    ExpectGrey(Picture, 30, 4, 0);
    ExpectGrey(Picture, 30, 28, 255);
  }
}

TEST(TiffSupport, RefusesBadFramesWithTheirMessage) {
  const TBytes Fax = ReadFixture("fax_g4.tif");
  struct TCase {
    const char* Name;
    TBytes Data;
    std::string Message;
  } Cases[] = {
      {"little-endian junk", Bytes(std::string("II*\0junkjunkjunk", 16)),
       "GDI+ could not decode the TIFF"},
      {"big-endian junk", Bytes(std::string("MM\0*\0\0\0\x08junk", 12)),
       "GDI+ could not decode the TIFF"},
      {"cut short", TBytes(Fax.begin(), Fax.begin() + 200), "GDI+ could not decode the TIFF"},
      // libtiff itself refuses a frame without width before it reaches us.
      {"zero width", GreyTiff(0, 10, false), "GDI+ could not decode the TIFF"},
      {"huge frame", GreyTiff(20000, 20000, false, 64), "TIFF frame too large: 20000 x 20000"},
      {"huge big-endian", GreyTiff(10001, 10000, true, 64), "TIFF frame too large: 10001 x 10000"},
  };
  // The cut-short case keeps only 200 bytes of a valid fax; each case must fail with its exact
  // text.
  for (const TCase& Case : Cases) EXPECT_EQ(TiffError(Case.Data), Case.Message) << Case.Name;
}

TEST(TiffSupport, ConvertTiffToPdfGivesOnePagePerFrame) {
  const TBytes Pdf = ConvertTiffToPdf(ReadFixture("fax_g4.tif"), kMaxFrames);
  const std::string Text(Pdf.begin(), Pdf.end());
  EXPECT_EQ(Occurrences(Text, "/MediaBox [0 0 609.88 808.16]"), 3u);
  EXPECT_EQ(Occurrences(Text, "/Width 1728 /Height 2200"), 3u);
  // Page objects 3, 6 and 9 are three apart, so each frame takes three objects; with objects 1 and
  // 2 and entry 0 that makes the 12 xref entries.
  EXPECT_NE(Text.find("/Kids [ 3 0 R 6 0 R 9 0 R ] /Count 3"), std::string::npos);
  EXPECT_NE(Text.find("xref\n0 12\n"), std::string::npos);
  EXPECT_NE(Text.find("<< /Size 12 /Root 1 0 R >>"), std::string::npos);

  ASSERT_TRUE(InitializePDFium());
  // The converted document is opened and drawn with PdfiumLock held.
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  const auto Document = TPdfDocument::OpenBytes(Pdf);
  ASSERT_EQ(Document->PageCount(), 3);
  // Page index 1 is the second frame; 72 dpi turns 609.88 x 808.16 pt into 610 x 808 px.
  const auto Page = Document->RenderPage(1, 72, true);
  ASSERT_TRUE(Page);
  EXPECT_EQ(Page->Width(), 610);
  EXPECT_EQ(Page->Height(), 808);
  // Frame 2's band (rows 600..640 of 2200, columns 100..900 of 1728) lands near y 225, x 175.
  ExpectGrey(*Page, 175, 225, 0);
  ExpectGrey(*Page, 175, 400, 255);
}

TEST(TiffSupport, FramesAboveTheLimitAreRefusedBeforeAnyIsDecoded) {
  struct TCase {
    TBytes Tiff;
    int MaxFrames;
    size_t Pages;         // when converted
    std::string Message;  // empty: converted
  } Cases[] = {
      {ReadFixture("fax_g4.tif"), 3, 3, ""},
      {ReadFixture("fax_g4.tif"), 2, 0, "TIFF has 3 frames, above [inference] max_pages 2"},
      {test::BlankFramesTiff(50), 50, 50, ""},
      {test::BlankFramesTiff(51), 50, 0, "TIFF has 51 frames, above [inference] max_pages 50"},
      {test::BlankFramesTiff(5000), 50, 0, "TIFF has 5000 frames, above [inference] max_pages 50"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Message);
    std::string Raised;
    size_t Pages = 0;
    try {
      // Only EPageLimitError is caught, so any other exception fails the test; 5000 frames get the
      // same message as 51.
      Pages = DecodeTiffPages(Case.Tiff, Case.MaxFrames).size();
    } catch (const EPageLimitError& Error) {
      Raised = Error.what();
    }
    EXPECT_EQ(Raised, Case.Message);
    EXPECT_EQ(Pages, Case.Pages);
    if (!Case.Message.empty()) {
      // ConvertTiffToPdf refuses the same data with the same exception type.
      EXPECT_THROW(ConvertTiffToPdf(Case.Tiff, Case.MaxFrames), EPageLimitError);
    }
  }
}

}  // namespace orv

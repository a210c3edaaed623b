/*
 * Tests the image code by its results. Row-by-row JPEG encoding must give the bytes of
 * whole-picture encoding, and reduced decoding must match stretching a full decode. PNG, BMP and
 * JPEG round trips, size limits, stated resolutions and error messages are checked too. The
 * helpers build inputs: patterned or blocky pictures, and hand-patched headers claiming other
 * sizes or resolutions, with PNG CRCs recomputed through zlib so readers accept them. ImageError
 * and ReducedError turn a raised EImageError into its message for exact comparison.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <tuple>
#include <vector>

#include "ImagingTestSupport.h"
#include "LargePictures.h"
#include "TestSupport.h"
#include "intake/Bitmap.h"

namespace orv {

using test::ReadFixture;

namespace {

// A picture whose every pixel differs, so a lost row or swapped channel shows.
TBitmap Pattern(int Width, int Height) {
  TBitmap Bitmap(Width, Height);
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X) {
      uint8_t* P = Bitmap.Row(Y) + X * 3;
      // Red steps 40 per column, green 60 per row and blue falls with both. Up to 6 x 5 no two
      // pixels match; in larger pictures the values wrap modulo 256.
      P[0] = static_cast<uint8_t>(X * 40);
      P[1] = static_cast<uint8_t>(Y * 60);
      P[2] = static_cast<uint8_t>(255 - X * 20 - Y);
    }
  return Bitmap;
}

bool SamePixels(const TBitmap& A, const TBitmap& B, int Tolerance) {
  if (A.Width() != B.Width() || A.Height() != B.Height()) return false;
  // Walks every byte up to Stride, which is Width x 3, so both must be 3-byte RGB; any channel
  // further off than Tolerance fails.
  for (int Y = 0; Y < A.Height(); ++Y)
    for (size_t Index = 0; Index < A.Stride(); ++Index)
      if (std::abs(A.Row(Y)[Index] - B.Row(Y)[Index]) > Tolerance) return false;
  return true;
}

void ExpectPixel(const TBitmap& Bitmap, int X, int Y, int R, int G, int B, int Tolerance = 0) {
  const uint8_t* P = Bitmap.Pixel(X, Y);
  EXPECT_NEAR(P[0], R, Tolerance) << "red at " << X << "," << Y;
  EXPECT_NEAR(P[1], G, Tolerance) << "green at " << X << "," << Y;
  EXPECT_NEAR(P[2], B, Tolerance) << "blue at " << X << "," << Y;
}

std::string ImageError(const TBytes& Data) {
  try {
    DecodeImage(Data);
  } catch (const EImageError& Error) {
    return Error.what();
  }
  // A decode that succeeds yields this text, which then fails the expected-message comparison
  // visibly.
  return "(nothing raised)";
}

TBytes Text(std::string_view Value) { return TBytes(Value.begin(), Value.end()); }

// The 54-byte header of a 24-bit BMP claiming Width x Height, without pixel data.
TBytes BmpHeader(int32_t Width, int32_t Height) {
  TBitmap Tiny(1, 1);
  TBytes Data = EncodeBmp(Tiny);
  // Keeps only the 54-byte file and info header of a real 1 x 1 BMP; width and height are written
  // little-endian at offsets 18 and 22, and a negative height such as -9 marks a top-down file.
  Data.resize(54);
  for (int Shift = 0; Shift < 4; ++Shift) {
    Data[18 + Shift] = static_cast<uint8_t>(Width >> (8 * Shift));
    Data[22 + Shift] = static_cast<uint8_t>(Height >> (8 * Shift));
  }
  return Data;
}

// Png with a pHYs chunk of X and Y pixels per unit (1: the metre) after its IHDR.
TBytes WithPhys(TBytes Png, uint32_t X, uint32_t Y, uint8_t Unit) {
  TBytes Chunk = {0, 0, 0, 9, 'p', 'H', 'Y', 's'};
  for (uint32_t Value : {X, Y})
    for (int Shift = 24; Shift >= 0; Shift -= 8)
      Chunk.push_back(static_cast<uint8_t>(Value >> Shift));
  Chunk.push_back(Unit);
  // The chunk is a 4-byte length, the type and 9 data bytes; the CRC covers type plus data, 13
  // bytes starting after the length.
  const uLong Crc = crc32(0, Chunk.data() + 4, 13);
  for (int Shift = 24; Shift >= 0; Shift -= 8) Chunk.push_back(static_cast<uint8_t>(Crc >> Shift));
  Png.insert(Png.begin() + 33, Chunk.begin(), Chunk.end());  // signature 8 + IHDR 25
  return Png;
}

// Jpeg from EncodeJpeg with its JFIF density unit and values replaced.
TBytes WithDensity(TBytes Jpeg, uint8_t Unit, uint16_t X, uint16_t Y) {
  // Assumes the JFIF APP0 segment follows SOI at once: unit at byte 13, then X and Y density as
  // big-endian pairs at 14 and 16.
  Jpeg[13] = Unit;
  Jpeg[14] = static_cast<uint8_t>(X >> 8);
  Jpeg[15] = static_cast<uint8_t>(X);
  Jpeg[16] = static_cast<uint8_t>(Y >> 8);
  Jpeg[17] = static_cast<uint8_t>(Y);
  return Jpeg;
}

// A picture with smooth areas and sharp edges, Width x Height, in every channel.
TBitmap Blocks(int Width, int Height) {
  TBitmap Bitmap(Width, Height);
  for (int Y = 0; Y < Height; ++Y)
    for (int X = 0; X < Width; ++X) {
      uint8_t* P = Bitmap.Row(Y) + X * 3;
      P[0] = static_cast<uint8_t>(X * 255 / Width);
      // Green flips between 30 and 220 in 7 x 5 cells: X 0 gives 220 and X 7 gives 30 on row 0.
      // The red and blue ramps stay smooth.
      P[1] = (X / 7 + Y / 5) % 2 ? 30 : 220;
      P[2] = static_cast<uint8_t>(Y * 255 / Height);
    }
  return Bitmap;
}

// A PNG whose IHDR states Width x Height, with no pixel data.
TBytes PngHeader(uint32_t Width, uint32_t Height) {
  TBytes Png = EncodePng(TBitmap(1, 1));
  // Keeps signature and IHDR only; width sits big-endian at bytes 16 to 19 and height at 20 to 23,
  // and the CRC over type and data, from offset 12, is rewritten at 29.
  Png.resize(33);
  for (int Shift = 24, At = 16; Shift >= 0; Shift -= 8, ++At) {
    Png[At] = static_cast<uint8_t>(Width >> Shift);
    Png[At + 4] = static_cast<uint8_t>(Height >> Shift);
  }
  const uLong Crc = crc32(0, Png.data() + 12, 17);
  for (int Shift = 24, At = 29; Shift >= 0; Shift -= 8, ++At)
    Png[At] = static_cast<uint8_t>(Crc >> Shift);
  // An empty IDAT chunk, so the reader reaches the pixels.
  const uint8_t Idat[] = {0, 0, 0, 0, 'I', 'D', 'A', 'T'};
  Png.insert(Png.end(), std::begin(Idat), std::end(Idat));
  // The CRC covers the type alone, since the chunk has no data.
  const uLong IdatCrc = crc32(0, Idat + 4, 4);
  for (int Shift = 24; Shift >= 0; Shift -= 8) Png.push_back(static_cast<uint8_t>(IdatCrc >> Shift));
  return Png;
}

std::string ReducedError(const TBytes& Data) {
  try {
    DecodeImageReduced(Data, 160, 120);
  } catch (const EImageError& Error) {
    return Error.what();
  }
  return "(nothing raised)";
}

}  // namespace

TEST(Bitmap, RowEncoderGivesTheBytesOfEncodeJpeg) {
  for (const auto& [Width, Height, Quality] :
       {std::tuple{1, 1, 85}, std::tuple{37, 19, 58}, std::tuple{300, 200, 90},
        std::tuple{1000, 700, 85}}) {
    SCOPED_TRACE(std::to_string(Width) + " x " + std::to_string(Height));
    const TBitmap Picture = Blocks(Width, Height);
    // Rows go in top to bottom, for a single pixel and for sizes off the 8 and 16 pixel grids.
    TJpegRowEncoder Encoder(Width, Height, Quality);
    for (int Y = 0; Y < Height; ++Y) Encoder.WriteRow(Picture.Row(Y));
    EXPECT_EQ(Encoder.Finish(), EncodeJpeg(Picture, Quality));
  }
  // Finishing short of Height, writing a row past it, a zero width and an oversized picture must
  // each raise.
  TJpegRowEncoder Short(4, 2, 85);
  Short.WriteRow(TBitmap(4, 1).Row(0));
  EXPECT_THROW(Short.Finish(), EImageError);
  TJpegRowEncoder Full(4, 1, 85);
  Full.WriteRow(TBitmap(4, 1).Row(0));
  EXPECT_THROW(Full.WriteRow(TBitmap(4, 1).Row(0)), EImageError);
  EXPECT_THROW(TJpegRowEncoder(0, 5, 85), EImageError);
  EXPECT_THROW(TJpegRowEncoder(20000, 20000, 85), EImageError);
}

TEST(Bitmap, GreyRowsGiveTheBytesOfTheirRgbRows) {
  // Sizes off and on the encoder's 8 and 16 pixel grids, in both directions; qualities
  // across the range; every grey level, in runs and in noise.
  for (const auto& [Width, Height, Quality] :
       {std::tuple{1, 1, 90}, std::tuple{7, 5, 1}, std::tuple{16, 16, 90}, std::tuple{17, 33, 75},
        std::tuple{256, 9, 100}, std::tuple{33, 1, 85}, std::tuple{1, 40, 90},
        std::tuple{1700, 37, 90}}) {
    SCOPED_TRACE(std::to_string(Width) + " x " + std::to_string(Height) + " q" +
                 std::to_string(Quality));
    TBitmap Picture(Width, Height);
    std::vector<std::vector<uint8_t>> Grey(static_cast<size_t>(Height));
    // A fixed-seed linear congruential step makes the noise rows the same on every run; rows with
    // Y divisible by 3 ramp through the levels instead.
    uint32_t Seed = 12345;
    for (int Y = 0; Y < Height; ++Y) {
      Grey[static_cast<size_t>(Y)].resize(static_cast<size_t>(Width));
      for (int X = 0; X < Width; ++X) {
        Seed = Seed * 1103515245u + 12345u;
        const uint8_t Level = Y % 3 == 0 ? static_cast<uint8_t>((X + Y * Width) % 256)
                                         : static_cast<uint8_t>(Seed >> 24);
        Grey[static_cast<size_t>(Y)][static_cast<size_t>(X)] = Level;
        uint8_t* Pixel = Picture.Row(Y) + static_cast<size_t>(X) * 3;
        Pixel[0] = Pixel[1] = Pixel[2] = Level;
      }
    }
    // Grey mode takes one byte per pixel; the output must equal the RGB encoding of the same level
    // in all three channels.
    TJpegRowEncoder Encoder(Width, Height, Quality, TJpegRows::Grey);
    for (int Y = 0; Y < Height; ++Y) Encoder.WriteRow(Grey[static_cast<size_t>(Y)].data());
    EXPECT_EQ(Encoder.Finish(), EncodeJpeg(Picture, Quality));
  }
  const uint8_t Row[4] = {0, 80, 160, 240};
  TJpegRowEncoder Short(4, 2, 85, TJpegRows::Grey);
  Short.WriteRow(Row);
  EXPECT_THROW(Short.Finish(), EImageError);
  TJpegRowEncoder Full(4, 1, 85, TJpegRows::Grey);
  Full.WriteRow(Row);
  EXPECT_THROW(Full.WriteRow(Row), EImageError);
}

TEST(Bitmap, ReducedDecodeGivesTheStretchOfTheWholePicture) {
  // Where no decoder scale applies, the very pixels StretchBitmap makes of the full picture.
  struct TCase {
    const char* Name;
    TBytes Data;
    int Width, Height;
    int Tolerance;
  } Cases[] = {
      {"PNG", EncodePng(Blocks(300, 200)), 160, 106, 0},
      {"tall PNG", EncodePng(Blocks(37, 500)), 11, 150, 0},
      {"PNG kept at its size", EncodePng(Blocks(100, 50)), 100, 50, 0},
      {"PNG with alpha", ReadFixture("alpha.png"), 40, 20, 0},
      {"BMP", EncodeBmp(Blocks(301, 199)), 160, 105, 0},
      {"BMP from another tool", ReadFixture("sample.bmp"), 15, 10, 0},
      {"JPEG at full scale", EncodeJpeg(Blocks(300, 200), 90), 160, 106, 0},
      // 1/8 scale: 1600 x 1200 is decoded at 200 x 150, then reduced.
      {"JPEG decoded at 1/8", EncodeJpeg(Blocks(1600, 1200), 90), 160, 120, 12},
      {"JPEG decoded at 1/2", EncodeJpeg(Blocks(400, 300), 90), 160, 120, 12},
      // Only the odd rows (the last interlace pass) are read.
      {"interlaced PNG", test::LargePng(400, 300, true), 160, 120, 1},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    // The cases keep the aspect ratio rounded down: 300 x 200 at width 160 gives 200 x 160 / 300 =
    // 106.67, so 106.
    const TBitmap Reduced = DecodeImageReduced(Case.Data, Case.Width, Case.Height);
    ASSERT_EQ(Reduced.Width(), Case.Width);
    ASSERT_EQ(Reduced.Height(), Case.Height);
    const TBitmap Whole = StretchBitmap(DecodeImage(Case.Data), Case.Width, Case.Height);
    if (Case.Tolerance == 0) {
      EXPECT_TRUE(SamePixels(Reduced, Whole, 0));
      continue;
    }
    // Edges may shift by a part of a pixel; away from them the pictures agree.
    int Far = 0;
    for (int Y = 0; Y < Case.Height; ++Y)
      for (size_t Index = 0; Index < Whole.Stride(); ++Index)
        Far += std::abs(Reduced.Row(Y)[Index] - Whole.Row(Y)[Index]) > 40;
    // Fewer than one value in 50 may differ by more than 40: at 160 x 120 that is 160 x 120 x 3 /
    // 50 = 1152 of 57600 values.
    EXPECT_LT(Far, Case.Width * Case.Height * 3 / 50) << "values far from the full decode";
  }
}

TEST(Bitmap, ReducedDecodeOfAHundredMegapixelsHoldsItsBlock) {
  // 10000 x 9999 in about 100 KB; the black block covers columns 1000..5000, rows 999..1999.
  for (bool Interlaced : {false, true}) {
    SCOPED_TRACE(Interlaced ? "interlaced" : "not interlaced");
    // Each thumbnail pixel covers about 62.5 columns and 62.9 rows. Pixel (50, 25) maps near
    // column 3125, row 1572, inside the block; (50, 60) falls below the block and (120, 25) to its
    // right.
    const TBitmap Thumb = DecodeImageReduced(test::LargePng(10000, 9999, Interlaced), 160, 159);
    ExpectPixel(Thumb, 50, 25, 0, 0, 0, 2);
    ExpectPixel(Thumb, 50, 60, 255, 255, 255, 2);
    ExpectPixel(Thumb, 120, 25, 255, 255, 255, 2);
  }
}

TEST(Bitmap, ReducedDecodeRefusesWhatDecodeRefuses) {
  const TBytes Jpeg = EncodeJpeg(Pattern(8, 8), 90);
  TBitmap HugeJpegSource(1, 1);
  TBytes HugeJpeg = EncodeJpeg(HugeJpegSource, 90);
  // The SOF0 frame header's height and width (2 bytes each) say 20000 x 20000.
  for (size_t At = 2; At + 8 < HugeJpeg.size(); ++At)
    if (HugeJpeg[At] == 0xFF && HugeJpeg[At + 1] == 0xC0) {
      HugeJpeg[At + 5] = HugeJpeg[At + 7] = 20000 >> 8;
      HugeJpeg[At + 6] = HugeJpeg[At + 8] = 20000 & 0xFF;
      break;
    }
  EXPECT_EQ(ReducedError(Text("GIF89a....")), "Unsupported image format");
  // Files with only a header must be refused by size before any pixel is needed; a plausible 100 x
  // 100 header without pixels is refused as cut short.
  EXPECT_EQ(ReducedError(BmpHeader(50000, 50000)), "Picture too large: 50000 x 50000");
  EXPECT_EQ(ReducedError(PngHeader(20000, 20000)), "Picture too large: 20000 x 20000");
  EXPECT_EQ(ReducedError(HugeJpeg), "Picture too large: 20000 x 20000");
  EXPECT_EQ(ReducedError(BmpHeader(100, 100)), "BMP data is cut short");
  const TBytes Png = EncodePng(Pattern(300, 300));
  // Only the start of the message is fixed; the decoder's own detail may follow, so a search is
  // used.
  EXPECT_NE(ReducedError(TBytes(Png.begin(), Png.begin() + Png.size() / 2))
                .find("PNG could not be decoded"),
            std::string::npos);
  EXPECT_NE(ReducedError(TBytes(Jpeg.begin(), Jpeg.begin() + 20)).find("JPEG could not be decoded"),
            std::string::npos);
}

TEST(Bitmap, NewBitmapIsWhiteAndSizeIsChecked) {
  TBitmap Bitmap(3, 2);
  // Three pixels give 9 bytes, with no row padding.
  EXPECT_EQ(Bitmap.Stride(), 9u);
  ExpectPixel(Bitmap, 2, 1, 255, 255, 255);
  Bitmap.Fill(1, 2, 3);
  ExpectPixel(Bitmap, 0, 0, 1, 2, 3);
  EXPECT_THROW(TBitmap(0, 5), EImageError);
  EXPECT_THROW(TBitmap(5, -1), EImageError);
  EXPECT_THROW(TBitmap(20000, 20000), EImageError);  // above kMaxBitmapPixels
}

TEST(Bitmap, RoundTripsLosslessFormatsExactly) {
  struct TCase {
    const char* Name;
    std::function<TBytes(const TBitmap&)> Encode;
    std::function<TBitmap(const TBytes&)> Decode;
    int Tolerance;
  } Cases[] = {
      {"PNG", EncodePng, DecodePng, 0},
      {"BMP", EncodeBmp, DecodeBmp, 0},
  };
  // Odd widths exercise the BMP row padding.
  for (const TCase& Case : Cases)
    for (auto [Width, Height] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{6, 5}}) {
      const TBitmap Source = Pattern(Width, Height);
      const TBytes Encoded = Case.Encode(Source);
      EXPECT_TRUE(SamePixels(Case.Decode(Encoded), Source, Case.Tolerance))
          << Case.Name << " " << Width;
      // DecodeImage must recognise the format from the bytes alone.
      EXPECT_TRUE(SamePixels(DecodeImage(Encoded), Source, Case.Tolerance))
          << Case.Name << " by content";
    }
}

TEST(Bitmap, JpegKeepsSizeAndColours) {
  // Flat 16 x 16 blocks survive the encoder's colour subsampling.
  TBitmap Blocks(32, 16);
  for (int Y = 0; Y < 16; ++Y)
    for (int X = 0; X < 32; ++X) {
      uint8_t* P = Blocks.Row(Y) + X * 3;
      P[0] = X < 16 ? 255 : 0;
      P[1] = 0;
      P[2] = X < 16 ? 0 : 255;
    }
  const TBitmap Back = DecodeImage(EncodeJpeg(Blocks, 90));
  ASSERT_EQ(Back.Width(), 32);
  ASSERT_EQ(Back.Height(), 16);
  // A tolerance of 8 allows for JPEG loss in the flat areas.
  ExpectPixel(Back, 4, 8, 255, 0, 0, 8);
  ExpectPixel(Back, 28, 8, 0, 0, 255, 8);
  for (auto [Width, Height] : {std::pair{1, 1}, std::pair{3, 2}, std::pair{17, 9}}) {
    const TBitmap Odd = DecodeJpeg(EncodeJpeg(Pattern(Width, Height), 90));
    EXPECT_EQ(Odd.Width(), Width);
    EXPECT_EQ(Odd.Height(), Height);
  }
}

TEST(Bitmap, JpegQualityChangesTheSize) {
  const TBitmap Source = Pattern(64, 64);
  EXPECT_LT(EncodeJpeg(Source, 10).size(), EncodeJpeg(Source, 95).size());
}

TEST(Bitmap, DecodesFilesFromOtherTools) {
  // alpha.png: 40 x 20, left half transparent, right half blue (palette with tRNS).
  const TBitmap Png = DecodeImage(ReadFixture("alpha.png"));
  ASSERT_EQ(Png.Width(), 40);
  // Transparent pixels come out white.
  ExpectPixel(Png, 5, 10, 255, 255, 255);
  ExpectPixel(Png, 30, 10, 0, 0, 255);
  // sample.bmp: 30 x 20, top half red, bottom half green, stored bottom-up in BGR order.
  const TBitmap Bmp = DecodeImage(ReadFixture("sample.bmp"));
  ASSERT_EQ(Bmp.Height(), 20);
  ExpectPixel(Bmp, 3, 2, 255, 0, 0);
  ExpectPixel(Bmp, 3, 17, 0, 255, 0);
  // sample.jpg: 100 x 50 grey, one component.
  const TBitmap Jpeg = DecodeImage(ReadFixture("sample.jpg"));
  ASSERT_EQ(Jpeg.Width(), 100);
  // The one-component file decodes to equal red, green and blue.
  ExpectPixel(Jpeg, 50, 25, 127, 127, 127, 3);
}

TEST(Bitmap, BadDataRaisesClearErrors) {
  const TBytes Png = EncodePng(Pattern(8, 8));
  const TBytes Jpeg = EncodeJpeg(Pattern(8, 8), 90);
  TBytes HugeBmp = BmpHeader(50000, 50000);
  TBytes ShortBmp = BmpHeader(100, 100);
  EXPECT_EQ(ImageError(Text("GIF89a....")), "Unsupported image format");
  // Empty input gets the unsupported-format message.
  EXPECT_EQ(ImageError({}), "Unsupported image format");
  EXPECT_EQ(ImageError(HugeBmp), "Picture too large: 50000 x 50000");
  EXPECT_EQ(ImageError(ShortBmp), "BMP data is cut short");
  EXPECT_NE(ImageError(TBytes(Png.begin(), Png.begin() + Png.size() / 2))
                .find("PNG could not be decoded"),
            std::string::npos);
  EXPECT_NE(ImageError(TBytes(Jpeg.begin(), Jpeg.begin() + 20)).find("JPEG could not be decoded"),
            std::string::npos);
}

TEST(Bitmap, ImageInfoGivesSizeComponentsAndStatedResolution) {
  const TBytes Jpeg = EncodeJpeg(Pattern(40, 30), 90);
  const TBytes Png = EncodePng(Pattern(40, 30));
  struct TCase {
    const char* Name;
    TBytes Data;
    int Width, Height, Components;
    double DpiX, DpiY;
  };
  const std::vector<TCase> Cases = {
      {"JPEG, aspect ratio only", Jpeg, 40, 30, 3, 0, 0},
      {"JPEG, dots per inch", WithDensity(Jpeg, 1, 300, 150), 40, 30, 3, 300, 150},
      {"JPEG, dots per cm", WithDensity(Jpeg, 2, 100, 100), 40, 30, 3, 254, 254},
      {"grey JPEG", ReadFixture("sample.jpg"), 100, 50, 1, 0, 0},
      {"PNG without pHYs", Png, 40, 30, 0, 0, 0},
      {"PNG, pixels per metre", WithPhys(Png, 11811, 7874, 1), 40, 30, 0, 299.9994, 199.9996},
      {"PNG, aspect ratio only", WithPhys(Png, 2, 1, 0), 40, 30, 0, 0, 0},
      {"BMP", EncodeBmp(Pattern(40, 30)), 40, 30, 0, 2835 * 0.0254, 2835 * 0.0254},
      {"BMP without resolution", ReadFixture("sample.bmp"), 30, 20, 0, 0, 0},
      {"top-down BMP", BmpHeader(7, -9), 7, 9, 0, 2835 * 0.0254, 2835 * 0.0254},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const TImageInfo Info = ReadImageInfo(Case.Data);
    EXPECT_EQ(Info.Width, Case.Width);
    EXPECT_EQ(Info.Height, Case.Height);
    EXPECT_EQ(Info.JpegComponents, Case.Components);
    EXPECT_NEAR(Info.DpiX, Case.DpiX, 1e-3);
    EXPECT_NEAR(Info.DpiY, Case.DpiY, 1e-3);
  }
  // The PNG with its extra chunk still decodes.
  EXPECT_EQ(DecodeImage(WithPhys(Png, 11811, 11811, 1)).Width(), 40);
  EXPECT_THROW(ReadImageInfo(Text("GIF89a....")), EImageError);
  EXPECT_THROW(ReadImageInfo(TBytes(Jpeg.begin(), Jpeg.begin() + 20)), EImageError);
  // Twelve bytes hold the PNG signature but not the IHDR data.
  EXPECT_THROW(ReadImageInfo(TBytes(Png.begin(), Png.begin() + 12)), EImageError);
}

TEST(Bitmap, StretchAveragesAreasAndRepeatsPixels) {
  TBitmap Stripes(4, 2);
  // The first 6 bytes of each row blacken the left 2 pixels; the right half stays white.
  for (int Y = 0; Y < 2; ++Y) std::fill(Stripes.Row(Y), Stripes.Row(Y) + 6, 0);  // left half black
  const TBitmap Halved = StretchBitmap(Stripes, 2, 1);
  ExpectPixel(Halved, 0, 0, 0, 0, 0);
  ExpectPixel(Halved, 1, 0, 255, 255, 255);
  const TBitmap Averaged = StretchBitmap(Stripes, 1, 1);
  // All four pixels are averaged: (0 + 0 + 255 + 255) / 2 = 127.5, taken as 128 within a tolerance
  // of 1.
  ExpectPixel(Averaged, 0, 0, 128, 128, 128, 1);
  // Three source columns onto two: the middle column is shared half and half.
  TBitmap Three(3, 1);
  std::fill(Three.Row(0) + 3, Three.Row(0) + 6, 0);
  const TBitmap Two = StretchBitmap(Three, 2, 1);
  // Each output column covers 1.5 source columns: (255 + 0.5 x 0) / 1.5 = 170.
  ExpectPixel(Two, 0, 0, 170, 170, 170, 1);
  ExpectPixel(Two, 1, 0, 170, 170, 170, 1);

  const TBitmap Source = Pattern(2, 1);
  // Growing 2 x 1 to 4 x 3 repeats each source pixel as a 2 x 3 block: (1, 2) comes from (0, 0)
  // and (3, 0) from (1, 0).
  const TBitmap Grown = StretchBitmap(Source, 4, 3);
  ASSERT_EQ(Grown.Width(), 4);
  ASSERT_EQ(Grown.Height(), 3);
  ExpectPixel(Grown, 1, 2, Source.Pixel(0, 0)[0], Source.Pixel(0, 0)[1], Source.Pixel(0, 0)[2]);
  ExpectPixel(Grown, 3, 0, Source.Pixel(1, 0)[0], Source.Pixel(1, 0)[1], Source.Pixel(1, 0)[2]);
}

}  // namespace orv

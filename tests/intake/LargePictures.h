#pragma once
// Pictures of many megapixels that compress to a few hundred kilobytes, written a row at a
// time so that making one never holds its pixels: white, with one black block over columns
// W/10 .. W/2 and rows H/10 .. H/5.

#include <png.h>
#include <tiffio.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MiscUtils.h"

namespace orv::test {

inline bool InLargePictureBlock(uint32_t X, uint32_t Y, uint32_t Width, uint32_t Height) {
  return X >= Width / 10 && X < Width / 2 && Y >= Height / 10 && Y < Height / 5;
}

// 8-bit RGB PNG, Adam7-interlaced when asked.
inline TBytes LargePng(uint32_t Width, uint32_t Height, bool Interlaced = false) {
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop Info = png_create_info_struct(Png);
  TBytes Out;
  std::vector<uint8_t> Row(static_cast<size_t>(Width) * 3);
  if (setjmp(png_jmpbuf(Png))) {
    png_destroy_write_struct(&Png, &Info);
    throw std::runtime_error("LargePng: libpng failed");
  }
  png_set_write_fn(
      Png, &Out,
      [](png_structp P, png_bytep Data, size_t Size) {
        auto* Target = static_cast<TBytes*>(png_get_io_ptr(P));
        Target->insert(Target->end(), Data, Data + Size);
      },
      nullptr);
  png_set_IHDR(Png, Info, Width, Height, 8, PNG_COLOR_TYPE_RGB,
               Interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(Png, 6);
  png_set_filter(Png, 0, PNG_FILTER_NONE);
  png_write_info(Png, Info);
  const int Passes = Interlaced ? png_set_interlace_handling(Png) : 1;
  for (int Pass = 0; Pass < Passes; ++Pass) {
    for (uint32_t Y = 0; Y < Height; ++Y) {
      for (uint32_t X = 0; X < Width; ++X) {
        const uint8_t Value = InLargePictureBlock(X, Y, Width, Height) ? 0 : 255;
        Row[X * 3] = Row[X * 3 + 1] = Row[X * 3 + 2] = Value;
      }
      png_write_row(Png, Row.data());
    }
  }
  png_write_end(Png, nullptr);
  png_destroy_write_struct(&Png, &Info);
  return Out;
}

enum class TLargeTiffKind {
  FaxOneStrip,  // bilevel, CCITT G4, the whole frame one strip, as fax servers write it
  RgbStrips,    // 8-bit RGB, deflate, strips of 16 rows
  RgbOneStrip,  // 8-bit RGB, deflate, the whole frame one strip
  GreyTiles,    // 8-bit grey, deflate, 256 x 256 tiles (read through libtiff's RGBA reader)
};

// A one-frame TIFF at 200 dpi written to Path (which is left in place) and returned.
// Orientation is written as the file's own (its rows stay in the order written).
inline TBytes LargeTiff(const std::string& Path, uint32_t Width, uint32_t Height,
                        TLargeTiffKind Kind, uint16_t Orientation = ORIENTATION_TOPLEFT) {
  TIFF* Tiff = TIFFOpen(Path.c_str(), "w");
  if (!Tiff) throw std::runtime_error("LargeTiff: cannot create " + Path);
  const bool Fax = Kind == TLargeTiffKind::FaxOneStrip;
  const bool Grey = Kind == TLargeTiffKind::GreyTiles;
  TIFFSetField(Tiff, TIFFTAG_IMAGEWIDTH, Width);
  TIFFSetField(Tiff, TIFFTAG_IMAGELENGTH, Height);
  TIFFSetField(Tiff, TIFFTAG_BITSPERSAMPLE, Fax ? 1 : 8);
  TIFFSetField(Tiff, TIFFTAG_SAMPLESPERPIXEL, Fax || Grey ? 1 : 3);
  TIFFSetField(Tiff, TIFFTAG_PHOTOMETRIC,
               Fax ? PHOTOMETRIC_MINISWHITE : Grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB);
  TIFFSetField(Tiff, TIFFTAG_COMPRESSION, Fax ? COMPRESSION_CCITTFAX4 : COMPRESSION_ADOBE_DEFLATE);
  TIFFSetField(Tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(Tiff, TIFFTAG_ORIENTATION, Orientation);
  TIFFSetField(Tiff, TIFFTAG_XRESOLUTION, 200.0);
  TIFFSetField(Tiff, TIFFTAG_YRESOLUTION, 200.0);
  TIFFSetField(Tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  const uint32_t Samples = Fax || Grey ? 1 : 3;
  auto Value = [&](uint32_t X, uint32_t Y) -> uint8_t {
    return InLargePictureBlock(X, Y, Width, Height) ? 0 : 255;
  };
  bool Written = true;
  if (Grey) {
    constexpr uint32_t kTile = 256;
    TIFFSetField(Tiff, TIFFTAG_TILEWIDTH, kTile);
    TIFFSetField(Tiff, TIFFTAG_TILELENGTH, kTile);
    std::vector<uint8_t> Tile(kTile * kTile);
    for (uint32_t Top = 0; Top < Height && Written; Top += kTile)
      for (uint32_t Left = 0; Left < Width && Written; Left += kTile) {
        for (uint32_t Y = 0; Y < kTile; ++Y)
          for (uint32_t X = 0; X < kTile; ++X) Tile[Y * kTile + X] = Value(Left + X, Top + Y);
        Written = TIFFWriteTile(Tiff, Tile.data(), Left, Top, 0, 0) >= 0;
      }
  } else {
    const uint32_t RowsPerStrip = Kind == TLargeTiffKind::RgbStrips ? 16 : Height;
    TIFFSetField(Tiff, TIFFTAG_ROWSPERSTRIP, RowsPerStrip);
    std::vector<uint8_t> Row(Fax ? (Width + 7) / 8 : static_cast<size_t>(Width) * Samples);
    for (uint32_t Y = 0; Y < Height && Written; ++Y) {
      std::fill(Row.begin(), Row.end(), 0);
      for (uint32_t X = 0; X < Width; ++X) {
        if (Fax) {
          if (Value(X, Y) == 0) Row[X / 8] |= static_cast<uint8_t>(0x80 >> (X % 8));  // 1 black
        } else {
          for (uint32_t Channel = 0; Channel < Samples; ++Channel)
            Row[X * Samples + Channel] = Value(X, Y);
        }
      }
      Written = TIFFWriteScanline(Tiff, Row.data(), Y, 0) >= 0;
    }
  }
  TIFFClose(Tiff);
  if (!Written) throw std::runtime_error("LargeTiff: libtiff could not write " + Path);
  return ReadFileBytes(Path);
}

}  // namespace orv::test

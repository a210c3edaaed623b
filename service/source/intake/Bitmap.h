#pragma once
// The picture the imaging modules hand each other: 24-bit RGB, rows top to bottom, no
// padding between rows. JPEG (libjpeg-turbo), PNG (libpng) and BMP are read from and
// written to memory here. A TBitmap is a plain value; distinct objects may be used on
// any threads at once. Failures raise EImageError with an English message.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/MiscUtils.h"

namespace orv {

class EImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The largest picture made or decoded (width x height). Checked before any pixel
// memory is allocated, so a hostile header cannot ask for gigabytes.
inline constexpr uint64_t kMaxBitmapPixels = 100'000'000;

class TBitmap {
 public:
  // Width x Height pixels, all white. Raises EImageError when a side is below 1 or the
  // area is above kMaxBitmapPixels.
  TBitmap(int Width, int Height);

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  size_t Stride() const { return static_cast<size_t>(FWidth) * 3; }
  uint8_t* Row(int Y) { return FPixels.data() + Stride() * static_cast<size_t>(Y); }
  const uint8_t* Row(int Y) const { return FPixels.data() + Stride() * static_cast<size_t>(Y); }
  // The R, G, B bytes of one pixel.
  const uint8_t* Pixel(int X, int Y) const { return Row(Y) + static_cast<size_t>(X) * 3; }

  void Fill(uint8_t R, uint8_t G, uint8_t B);

 private:
  int FWidth;
  int FHeight;
  std::vector<uint8_t> FPixels;
};

// Baseline three-component JPEG at Quality (1..100, clamped), the encoder's other
// settings at their defaults.
TBytes EncodeJpeg(const TBitmap& Bitmap, int Quality);
// What a row handed to TJpegRowEncoder holds.
enum class TJpegRows {
  Rgb,   // Width x 3 bytes of R, G, B
  Grey,  // Width grey levels: the JPEG is the one the RGB rows R = G = B = level give,
         // byte for byte (three components still), made without the colour conversion
};

// A baseline JPEG written one row at a time, top to bottom: the same bytes EncodeJpeg
// gives for the same rows, without the whole picture in memory. Raises EImageError for a
// size TBitmap would refuse, and on an encoder failure.
class TJpegRowEncoder {
 public:
  TJpegRowEncoder(int Width, int Height, int Quality, TJpegRows Rows = TJpegRows::Rgb);
  ~TJpegRowEncoder();
  TJpegRowEncoder(const TJpegRowEncoder&) = delete;
  TJpegRowEncoder& operator=(const TJpegRowEncoder&) = delete;
  // One row as the constructor's Rows says.
  void WriteRow(const uint8_t* Row);
  // The JPEG, once every row is written.
  TBytes Finish();

 private:
  struct TState;
  std::unique_ptr<TState> FState;
};

// 8-bit RGB PNG.
TBytes EncodePng(const TBitmap& Bitmap);
// Uncompressed 24-bit bottom-up BMP with a BITMAPINFOHEADER.
TBytes EncodeBmp(const TBitmap& Bitmap);

// Decoders of one format each. Transparent parts come out on white.
TBitmap DecodeJpeg(const TBytes& Data);
TBitmap DecodePng(const TBytes& Data);
// Uncompressed BMP of 1, 4, 8, 24 or 32 bits per pixel, bottom-up or top-down.
TBitmap DecodeBmp(const TBytes& Data);
// The format recognised from the first bytes (JPEG, PNG or BMP); anything else raises
// "Unsupported image format".
TBitmap DecodeImage(const TBytes& Data);

// What a JPEG, PNG or BMP file states about itself, read from its headers without
// decoding the pixels.
struct TImageInfo {
  int Width = 0;
  int Height = 0;
  int JpegComponents = 0;  // a JPEG's colour components (1 grey, 3 colour, 4 CMYK); 0 otherwise
  // Resolution the file states (JFIF density, PNG pHYs, BMP pixels per metre) in dots per
  // inch; 0 when it states none.
  double DpiX = 0;
  double DpiY = 0;
};
// Raises EImageError "Unsupported image format", or the format's own header error.
TImageInfo ReadImageInfo(const TBytes& Data);

// A JPEG, PNG or BMP picture reduced to Width x Height (the size of a thumbnail, at most
// the picture's own) while it is decoded, so that no more than a few rows of the full
// picture are held at a time: a JPEG is decoded at the largest libjpeg scale (1/8 to 1/1)
// that keeps it at least that size, a PNG and a BMP row by row (an interlaced PNG from its
// last complete interlace pass). Each target pixel is the average of the area it covers,
// as StretchBitmap makes it. Raises what the decoders raise, and EImageError for a picture
// above kMaxBitmapPixels.
TBitmap DecodeImageReduced(const TBytes& Data, int Width, int Height);

// Source resampled to Width x Height: each target pixel the average of the source area
// it covers (a box filter), nearest pixel where the picture grows.
TBitmap StretchBitmap(const TBitmap& Source, int Width, int Height);

}  // namespace orv

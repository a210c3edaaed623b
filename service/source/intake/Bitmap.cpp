/*
 * Decodes JPEG, PNG and BMP bytes into RGB bitmaps, encodes bitmaps as JPEG, PNG or BMP, reads
 * size and resolution from headers, and scales pictures with a box filter. DecodeImage,
 * ReadImageInfo and DecodeImageReduced pick the format from the first bytes of the data. libjpeg
 * and libpng report fatal errors by longjmp, so each library call sits in a small routine that
 * sets its own jump point and returns false, and the public routine then throws EImageError with
 * the library's message. TJpegRowEncoder takes a picture one row at a time. DecodeImageReduced
 * feeds decoded rows into TReduceSink, so only one source row and the target's sums are held at
 * once.
 */
#include "intake/Bitmap.h"


#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>

#include "core/StrFormat.h"

namespace orv {

namespace {

// Sides below 1 are rejected first, so the casts to unsigned are exact. The product is taken in 64
// bits, so 70000 x 70000 (4.9e9) cannot wrap. Taking int64 lets callers pass the unsigned 32-bit
// sides of JPEG and PNG headers without wrapping.
void CheckSize(int64_t Width, int64_t Height) {
  if (Width < 1 || Height < 1)
    throw EImageError(Format("Invalid picture size: %d x %d", Width, Height));
  if (static_cast<uint64_t>(Width) * static_cast<uint64_t>(Height) > kMaxBitmapPixels)
    throw EImageError(Format("Picture too large: %d x %d", Width, Height));
}

// libjpeg reports fatal errors through error_exit, which must not return. It jumps back
// to the setjmp in the calling routine; those routines keep only trivially destructible
// locals in scope across the jump.
struct TJpegError {
  // Must stay the first field: libjpeg hands back only a pointer to the manager, and JpegErrorExit
  // casts it back to the whole struct.
  jpeg_error_mgr Manager;
  // Set by setjmp in whichever routine is making the current libjpeg call.
  jmp_buf Jump;
  // Filled by format_message just before the jump; the throwing caller puts it into the exception
  // text.
  char Message[JMSG_LENGTH_MAX];
};

// Formats the pending error into the struct's buffer, then jumps to the most recent setjmp on
// Jump. That routine then returns false.
void JpegErrorExit(j_common_ptr Info) {
  auto* Error = reinterpret_cast<TJpegError*>(Info->err);
  Info->err->format_message(Info, Error->Message);
  longjmp(Error->Jump, 1);
}

// Warnings (a damaged but readable stream) are not worth a console line.
void JpegQuiet(j_common_ptr) {}

// Must run before jpeg_create_compress or jpeg_create_decompress, which already use the error
// manager. The message is cleared so a stale one from earlier use cannot appear.
void InitJpegError(TJpegError& Error) {
  jpeg_std_error(&Error.Manager);
  Error.Manager.error_exit = JpegErrorExit;
  Error.Manager.output_message = JpegQuiet;
  Error.Message[0] = '\0';
}

// Returns false with Error.Message set on failure; Out (malloc'ed by libjpeg) is freed
// by the caller.
bool CompressJpeg(const TBitmap& Bitmap, int Quality, unsigned char** Out, unsigned long* OutSize,
                  TJpegError& Error) {
  // Declared before the setjmp so that the jump handler can destroy it.
  jpeg_compress_struct Info;
  InitJpegError(Error);
  Info.err = &Error.Manager;
  // A libjpeg failure anywhere below lands here with a nonzero result. Out may already hold
  // libjpeg's buffer at that point, and EncodeJpeg frees it.
  if (setjmp(Error.Jump)) {
    jpeg_destroy_compress(&Info);
    return false;
  }
  jpeg_create_compress(&Info);
  // libjpeg allocates and grows the output buffer itself, and updates Out and OutSize as it
  // writes.
  jpeg_mem_dest(&Info, Out, OutSize);
  Info.image_width = static_cast<JDIMENSION>(Bitmap.Width());
  Info.image_height = static_cast<JDIMENSION>(Bitmap.Height());
  // Three bytes per pixel in R, G, B order, as TBitmap rows are read below.
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&Info);
  // TRUE limits the quantisation tables to baseline (8-bit) values.
  jpeg_set_quality(&Info, Quality, TRUE);
  jpeg_start_compress(&Info, TRUE);
  // Each jpeg_write_scanlines call advances next_scanline by the row it took.
  while (Info.next_scanline < Info.image_height) {
    // libjpeg's row type is non-const, but compression only reads the row.
    JSAMPROW Row = const_cast<JSAMPROW>(Bitmap.Row(static_cast<int>(Info.next_scanline)));
    jpeg_write_scanlines(&Info, &Row, 1);
  }
  jpeg_finish_compress(&Info);
  jpeg_destroy_compress(&Info);
  return true;
}

// A decoder across two steps: the header first, then (once the caller has made a bitmap
// of the size the header gives, which may raise) the pixels. Destroyed on every path.
struct TJpegDecode {
  jpeg_decompress_struct Info;
  TJpegError Error;
  // Set only after jpeg_create_decompress, so the destructor never destroys a struct that was
  // never created.
  bool Created = false;
  ~TJpegDecode() {
    if (Created) jpeg_destroy_decompress(&Info);
  }
};

bool ReadJpegHeader(TJpegDecode& State, const TBytes& Data) {
  InitJpegError(State.Error);
  State.Info.err = &State.Error.Manager;
  // This jump point is valid only while this function runs. Each later routine that calls libjpeg
  // sets its own.
  if (setjmp(State.Error.Jump)) return false;
  jpeg_create_decompress(&State.Info);
  State.Created = true;
  // libjpeg reads straight from Data, so Data must outlive State.
  jpeg_mem_src(&State.Info, Data.data(), static_cast<unsigned long>(Data.size()));
  // TRUE makes a stream holding only tables an error.
  jpeg_read_header(&State.Info, TRUE);
  // Asks for three-component RGB output whatever the stored colour space, matching TBitmap's rows.
  State.Info.out_color_space = JCS_RGB;
  return true;
}

// No scaling is set, so output rows are image_width pixels and Target must have at least
// image_height rows.
bool ReadJpegPixels(TJpegDecode& State, TBitmap& Target) {
  if (setjmp(State.Error.Jump)) return false;
  jpeg_start_decompress(&State.Info);
  while (State.Info.output_scanline < State.Info.output_height) {
    JSAMPROW Row = Target.Row(static_cast<int>(State.Info.output_scanline));
    jpeg_read_scanlines(&State.Info, &Row, 1);
  }
  jpeg_finish_decompress(&State.Info);
  return true;
}

// Little-endian readers for BMP fields; callers check that the bytes exist.
uint16_t Le16(const uint8_t* P) { return static_cast<uint16_t>(P[0] | (P[1] << 8)); }
uint32_t Le32(const uint8_t* P) {
  return static_cast<uint32_t>(P[0]) | (static_cast<uint32_t>(P[1]) << 8) |
         (static_cast<uint32_t>(P[2]) << 16) | (static_cast<uint32_t>(P[3]) << 24);
}
void PutLe16(TBytes& Out, uint16_t Value) {
  Out.push_back(static_cast<uint8_t>(Value));
  Out.push_back(static_cast<uint8_t>(Value >> 8));
}
void PutLe32(TBytes& Out, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back(static_cast<uint8_t>(Value >> Shift));
}

// For one axis: which source pixels make each target pixel, and with what weight.
struct TTap {
  int Source;
  float Weight;
};

// When enlarging or keeping the size (Scale <= 1), each target takes the nearest source pixel:
// source 2 to target 5 gives Scale 0.4, and target 4 takes source int(4.5 * 0.4) = 1. When
// reducing, target T covers [T * Scale, (T + 1) * Scale) and each source pixel weighs its overlap
// / Scale, so the weights add up to 1. Source 5 to target 2 gives Scale 2.5: target 0 takes
// sources 0, 1, 2 at 0.4, 0.4, 0.2, and target 1 takes 2, 3, 4 at 0.2, 0.4, 0.4.
std::vector<std::vector<TTap>> AxisTaps(int SourceSize, int TargetSize) {
  std::vector<std::vector<TTap>> Taps(static_cast<size_t>(TargetSize));
  const double Scale = static_cast<double>(SourceSize) / TargetSize;
  for (int Target = 0; Target < TargetSize; ++Target) {
    auto& List = Taps[static_cast<size_t>(Target)];
    if (Scale <= 1.0) {
      int Source = static_cast<int>((Target + 0.5) * Scale);
      // The min keeps the rounded index inside the source.
      List.push_back({std::min(Source, SourceSize - 1), 1.0f});
      continue;
    }
    const double Start = Target * Scale;
    // Clamped so that floating rounding in the last target cannot reach past the source.
    const double End = std::min<double>((Target + 1) * Scale, SourceSize);
    for (int Source = static_cast<int>(Start); Source < End; ++Source) {
      double Cover = std::min<double>(End, Source + 1) - std::max<double>(Start, Source);
      if (Cover > 0) List.push_back({Source, static_cast<float>(Cover / Scale)});
    }
  }
  return Taps;
}

// An uncompressed BMP as found in memory: where each stored row is and how its pixels
// read. Points into the data it was parsed from.
struct TBmpLayout {
  // Points into the parsed bytes, so that data must outlive the layout.
  const uint8_t* Pixels = nullptr;  // the first stored row
  // Each stored row is padded to a multiple of 4 bytes.
  uint64_t RowSize = 0;
  int64_t Width = 0, Height = 0;
  bool TopDown = false;
  uint16_t Bits = 0;
  // Padded to the full 2^Bits entries, so any index a pixel holds reads inside the vector; missing
  // colours are black.
  std::vector<uint8_t> Palette;  // RGB triples, 3 << Bits bytes for Bits <= 8

  // Row Y of the picture (0 at the top) as Width R, G, B triples.
  void ReadRow(int64_t Y, uint8_t* Target) const {
    // Bottom-up files (the usual case) store the lowest picture row first.
    const uint8_t* Source = Pixels + RowSize * static_cast<uint64_t>(TopDown ? Y : Height - 1 - Y);
    for (int64_t X = 0; X < Width; ++X) {
      uint8_t* Pixel = Target + X * 3;
      // 24- and 32-bit pixels are stored B, G, R (then one unused byte at 32 bits), so they are
      // swapped into R, G, B.
      if (Bits >= 24) {
        const uint8_t* S = Source + X * (Bits / 8);
        Pixel[0] = S[2];
        Pixel[1] = S[1];
        Pixel[2] = S[0];
        continue;
      }
      // 1-, 4- and 8-bit pixels are packed from the high bit down. Bits 4, X 3 gives Bit 12: byte
      // 1, shift 8 - 4 - 4 = 0, the low nibble. X 2 gives a shift of 4, the high nibble.
      const int64_t Bit = X * Bits;
      const int Index = (Source[Bit / 8] >> (8 - Bits - Bit % 8)) & ((1 << Bits) - 1);
      std::memcpy(Pixel, &Palette[static_cast<size_t>(Index) * 3], 3);
    }
  }
};

// Checks the headers, the size bound and that every row is there.
TBmpLayout ParseBmp(const TBytes& Data) {
  // 26 bytes cover the 14-byte file header and every field of the smallest (12-byte) info header
  // read below.
  if (Data.size() < 26 || Data[0] != 'B' || Data[1] != 'M')
    throw EImageError("BMP header is missing");
  const uint8_t* P = Data.data();
  // Where the pixel rows start, counted from the start of the file.
  const uint32_t PixelOffset = Le32(P + 10);
  const uint32_t HeaderSize = Le32(P + 14);
  TBmpLayout Layout;
  int64_t Width = 0, Height = 0;
  uint16_t Bits = 0;
  uint32_t Compression = 0, PaletteCount = 0;
  size_t PaletteOffset = 0, PaletteEntry = 4;
  // The 12-byte header has 16-bit unsigned sides, no compression field, and 3-byte palette
  // entries.
  if (HeaderSize == 12) {  // OS/2 BITMAPCOREHEADER
    Width = Le16(P + 18);
    Height = Le16(P + 20);
    Bits = Le16(P + 24);
    PaletteEntry = 3;
  } else if (HeaderSize >= 40 && Data.size() >= 54) {
    // Read as signed 32-bit: a negative height marks a top-down file. A negative width is passed
    // on to CheckSize, which rejects it.
    Width = static_cast<int32_t>(Le32(P + 18));
    Height = static_cast<int32_t>(Le32(P + 22));
    Bits = Le16(P + 28);
    Compression = Le32(P + 30);
    PaletteCount = Le32(P + 46);
  } else {
    throw EImageError("BMP header is not supported");
  }
  // The palette, when there is one, follows the info header.
  PaletteOffset = 14 + static_cast<size_t>(HeaderSize);
  Layout.TopDown = Height < 0;
  if (Layout.TopDown) Height = -Height;
  // BI_BITFIELDS is accepted for 32-bit pixels with the usual byte order.
  if (Compression != 0 && !(Compression == 3 && Bits == 32))
    throw EImageError(Format("BMP compression %u is not supported", Compression));
  // Only these depths are handled by ReadRow.
  if (Bits != 1 && Bits != 4 && Bits != 8 && Bits != 24 && Bits != 32)
    throw EImageError(Format("BMP with %d bits per pixel is not supported", Bits));
  CheckSize(Width, Height);
  // Bits rounded up to whole 32-bit words: width 5 at 24 bits is 120 bits, so 4 words or 16 bytes;
  // width 10 at 1 bit rounds up to 4 bytes.
  const uint64_t RowSize = ((static_cast<uint64_t>(Width) * Bits + 31) / 32) * 4;
  // The subtraction runs only once PixelOffset <= size is known, so it cannot wrap. This check
  // guarantees that ReadRow never reads past the data.
  if (PixelOffset > Data.size() ||
      RowSize * static_cast<uint64_t>(Height) > Data.size() - PixelOffset)
    throw EImageError("BMP data is cut short");
  if (Bits <= 8) {
    // A stored count of 0 means the full 2^Bits colours; larger counts are capped at that.
    const uint32_t Colours = PaletteCount == 0 ? (1u << Bits) : std::min(PaletteCount, 1u << Bits);
    // Bounding the palette by PixelOffset also bounds it by the data size, which was checked just
    // above.
    if (PaletteOffset + Colours * PaletteEntry > PixelOffset)
      throw EImageError("BMP palette is cut short");
    for (uint32_t Index = 0; Index < Colours; ++Index) {
      const uint8_t* Entry = P + PaletteOffset + Index * PaletteEntry;
      Layout.Palette.insert(Layout.Palette.end(), {Entry[2], Entry[1], Entry[0]});
    }
    // Fills the palette up to 2^Bits entries with zeros.
    Layout.Palette.resize(3u << Bits, 0);
  }
  Layout.Pixels = P + PixelOffset;
  Layout.RowSize = RowSize;
  Layout.Width = Width;
  Layout.Height = Height;
  Layout.Bits = Bits;
  return Layout;
}

}  // namespace

// FWidth and FHeight are set before CheckSize runs, but a bad size throws before any pixels are
// allocated. New pixels are white (0xFF).
TBitmap::TBitmap(int Width, int Height) : FWidth(Width), FHeight(Height) {
  CheckSize(Width, Height);
  FPixels.assign(Stride() * static_cast<size_t>(Height), 0xFF);
}

// Writes R, G, B into each 3-byte group of the whole buffer.
void TBitmap::Fill(uint8_t R, uint8_t G, uint8_t B) {
  for (size_t Offset = 0; Offset < FPixels.size(); Offset += 3) {
    FPixels[Offset] = R;
    FPixels[Offset + 1] = G;
    FPixels[Offset + 2] = B;
  }
}

// Quality outside 1..100 is clamped rather than rejected.
TBytes EncodeJpeg(const TBitmap& Bitmap, int Quality) {
  unsigned char* Out = nullptr;
  unsigned long OutSize = 0;
  TJpegError Error;
  const bool Done = CompressJpeg(Bitmap, std::clamp(Quality, 1, 100), &Out, &OutSize, Error);
  if (!Done) {
    // libjpeg may have allocated Out before it failed; free of a null pointer does nothing.
    std::free(Out);
    throw EImageError(Format("JPEG encoding failed: %s", Error.Message));
  }
  // The bytes are copied out because libjpeg's buffer is malloc'ed and must be freed here.
  TBytes Result(Out, Out + OutSize);
  std::free(Out);
  return Result;
}

// Header and pixels are read in separate steps, so the bitmap is allocated, and its size bounded,
// between them.
TBitmap DecodeJpeg(const TBytes& Data) {
  TJpegDecode State;
  if (!ReadJpegHeader(State, Data))
    throw EImageError(Format("JPEG could not be decoded: %s", State.Error.Message));
  // The clamp keeps the int cast from wrapping. A side above INT32_MAX still fails TBitmap's
  // CheckSize, since the pixel bound is far lower.
  TBitmap Result(static_cast<int>(std::min<JDIMENSION>(State.Info.image_width, INT32_MAX)),
                 static_cast<int>(std::min<JDIMENSION>(State.Info.image_height, INT32_MAX)));
  if (!ReadJpegPixels(State, Result))
    throw EImageError(Format("JPEG could not be decoded: %s", State.Error.Message));
  return Result;
}

// libpng's simplified API runs twice: first with no buffer to learn the size, then into a vector
// of that size.
TBytes EncodePng(const TBitmap& Bitmap) {
  png_image Image;
  std::memset(&Image, 0, sizeof Image);
  Image.version = PNG_IMAGE_VERSION;
  Image.width = static_cast<png_uint_32>(Bitmap.Width());
  Image.height = static_cast<png_uint_32>(Bitmap.Height());
  Image.format = PNG_FORMAT_RGB;
  const png_int_32 Stride = static_cast<png_int_32>(Bitmap.Stride());
  png_alloc_size_t Size = 0;
  // Row(0) is taken as the start of the whole pixel buffer, with Stride as the step between rows.
  if (!png_image_write_to_memory(&Image, nullptr, &Size, 0, Bitmap.Row(0), Stride, nullptr))
    throw EImageError(Format("PNG encoding failed: %s", Image.message));
  TBytes Result(Size);
  if (!png_image_write_to_memory(&Image, Result.data(), &Size, 0, Bitmap.Row(0), Stride, nullptr))
    throw EImageError(Format("PNG encoding failed: %s", Image.message));
  // Trims the vector to the size libpng reports for the second write.
  Result.resize(Size);
  return Result;
}

// The header is parsed first, so the bitmap is made at the stored size before any pixels are
// decoded.
TBitmap DecodePng(const TBytes& Data) {
  png_image Image;
  std::memset(&Image, 0, sizeof Image);
  Image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&Image, Data.data(), Data.size()))
    throw EImageError(Format("PNG could not be decoded: %s", Image.message));
  // Frees libpng's state on every path below.
  struct TGuard {
    png_image* Image;
    ~TGuard() { png_image_free(Image); }
  } Guard{&Image};
  // png_image sides are unsigned 32-bit; this keeps the int casts below from wrapping.
  if (Image.width > INT32_MAX || Image.height > INT32_MAX)
    throw EImageError(Format("Picture too large: %u x %u", Image.width, Image.height));
  TBitmap Result(static_cast<int>(Image.width), static_cast<int>(Image.height));
  // Asking for RGB without alpha makes libpng compose any transparency onto the background given
  // below, here white.
  Image.format = PNG_FORMAT_RGB;
  png_color White{255, 255, 255};
  if (!png_image_finish_read(&Image, &White, Result.Row(0),
                             static_cast<png_int_32>(Result.Stride()), nullptr))
    throw EImageError(Format("PNG could not be decoded: %s", Image.message));
  return Result;
}

// Writes a 24-bit, bottom-up BMP with a 54-byte header (14-byte file header, 40-byte info header).
// RowSize pads each row to 4 bytes: width 5 gives 15 + 3 = 18, rounded down to 16.
TBytes EncodeBmp(const TBitmap& Bitmap) {
  const uint32_t RowSize = (static_cast<uint32_t>(Bitmap.Width()) * 3 + 3) & ~3u;
  const uint32_t PixelBytes = RowSize * static_cast<uint32_t>(Bitmap.Height());
  TBytes Out;
  Out.reserve(54 + PixelBytes);
  Out.push_back('B');
  Out.push_back('M');
  // File size, then the two reserved 16-bit fields written as one zero word.
  PutLe32(Out, 54 + PixelBytes);
  PutLe32(Out, 0);
  // Pixel data starts right after the 54 header bytes; 40 is the info header size.
  PutLe32(Out, 54);
  PutLe32(Out, 40);
  PutLe32(Out, static_cast<uint32_t>(Bitmap.Width()));
  // A positive height marks a bottom-up file, so rows are written starting from the last picture
  // row.
  PutLe32(Out, static_cast<uint32_t>(Bitmap.Height()));
  // One plane, 24 bits per pixel.
  PutLe16(Out, 1);
  PutLe16(Out, 24);
  PutLe32(Out, 0);  // BI_RGB
  PutLe32(Out, PixelBytes);
  PutLe32(Out, 2835);  // 72 dpi in pixels per metre
  PutLe32(Out, 2835);
  // Palette size and count of important colours: none.
  PutLe32(Out, 0);
  PutLe32(Out, 0);
  for (int Y = Bitmap.Height() - 1; Y >= 0; --Y) {
    const uint8_t* Row = Bitmap.Row(Y);
    for (int X = 0; X < Bitmap.Width(); ++X) {
      // Stored order is B, G, R.
      Out.push_back(Row[X * 3 + 2]);
      Out.push_back(Row[X * 3 + 1]);
      Out.push_back(Row[X * 3]);
    }
    for (uint32_t Pad = static_cast<uint32_t>(Bitmap.Width()) * 3; Pad < RowSize; ++Pad)
      Out.push_back(0);
  }
  return Out;
}

// ParseBmp has already checked the size and that every row is present, so ReadRow stays inside
// Data.
TBitmap DecodeBmp(const TBytes& Data) {
  const TBmpLayout Layout = ParseBmp(Data);
  TBitmap Result(static_cast<int>(Layout.Width), static_cast<int>(Layout.Height));
  for (int Y = 0; Y < Result.Height(); ++Y) Layout.ReadRow(Y, Result.Row(Y));
  return Result;
}

// Chooses by signature: FF D8 FF for JPEG, the 8-byte PNG signature, then "BM". Anything else is
// refused.
TBitmap DecodeImage(const TBytes& Data) {
  if (Data.size() >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF)
    return DecodeJpeg(Data);
  if (Data.size() >= 8 && png_sig_cmp(Data.data(), 0, 8) == 0) return DecodePng(Data);
  if (Data.size() >= 2 && Data[0] == 'B' && Data[1] == 'M') return DecodeBmp(Data);
  throw EImageError("Unsupported image format");
}

namespace {

// Converts pixels per metre to dots per inch: 2835 * 0.0254 is about 72.
constexpr double kInchesPerMetre = 0.0254;

// Big-endian reader for PNG chunk lengths and pHYs values.
uint32_t Be32(const uint8_t* P) {
  return (static_cast<uint32_t>(P[0]) << 24) | (static_cast<uint32_t>(P[1]) << 16) |
         (static_cast<uint32_t>(P[2]) << 8) | static_cast<uint32_t>(P[3]);
}

// Sides above INT32_MAX are reported as INT32_MAX.
int ClampSide(uint64_t Value) { return static_cast<int>(std::min<uint64_t>(Value, INT32_MAX)); }

// Reads only the header. No CheckSize runs here, so sizes larger than a bitmap may hold are still
// reported.
TImageInfo JpegInfo(const TBytes& Data) {
  TJpegDecode State;
  if (!ReadJpegHeader(State, Data))
    throw EImageError(Format("JPEG could not be decoded: %s", State.Error.Message));
  TImageInfo Info;
  Info.Width = ClampSide(State.Info.image_width);
  Info.Height = ClampSide(State.Info.image_height);
  Info.JpegComponents = State.Info.num_components;
  // Density unit 0 gives an aspect ratio only.
  const double Scale = State.Info.density_unit == 1 ? 1.0 : State.Info.density_unit == 2 ? 2.54 : 0;
  if (State.Info.saw_JFIF_marker && Scale > 0) {
    Info.DpiX = State.Info.X_density * Scale;
    Info.DpiY = State.Info.Y_density * Scale;
  }
  return Info;
}

// libpng checks the header and gives the size, then its state is freed at once, and the chunks are
// walked by hand for the resolution.
TImageInfo PngInfo(const TBytes& Data) {
  png_image Image;
  std::memset(&Image, 0, sizeof Image);
  Image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&Image, Data.data(), Data.size()))
    throw EImageError(Format("PNG could not be decoded: %s", Image.message));
  TImageInfo Info;
  Info.Width = ClampSide(Image.width);
  Info.Height = ClampSide(Image.height);
  png_image_free(&Image);
  // The pHYs chunk, when there is one, stands before the first IDAT chunk.
  size_t Offset = 8;
  while (Offset + 8 <= Data.size()) {
    const uint32_t Length = Be32(&Data[Offset]);
    const std::string_view Type(reinterpret_cast<const char*>(&Data[Offset + 4]), 4);
    // Offset + 8 <= size holds here, so the subtraction cannot wrap. A length running past the
    // data stops the walk.
    if (Type == "IDAT" || Length > Data.size() - Offset - 8) break;
    // pHYs holds 4 bytes of X, 4 of Y, then the unit byte at data offset 8; the unit 0 gives an
    // aspect ratio only and is ignored.
    if (Type == "pHYs" && Length == 9 && Data[Offset + 16] == 1) {  // unit 1: the metre
      Info.DpiX = Be32(&Data[Offset + 8]) * kInchesPerMetre;
      Info.DpiY = Be32(&Data[Offset + 12]) * kInchesPerMetre;
    }
    Offset += 12 + static_cast<size_t>(Length);
  }
  return Info;
}

// Reads only the header fields, without CheckSize or the pixel checks ParseBmp makes.
TImageInfo BmpInfo(const TBytes& Data) {
  if (Data.size() < 26 || Data[0] != 'B' || Data[1] != 'M')
    throw EImageError("BMP header is missing");
  const uint8_t* P = Data.data();
  const uint32_t HeaderSize = Le32(P + 14);
  TImageInfo Info;
  if (HeaderSize == 12) {  // OS/2 BITMAPCOREHEADER: no resolution
    Info.Width = Le16(P + 18);
    Info.Height = Le16(P + 20);
    return Info;
  }
  if (HeaderSize < 40 || Data.size() < 54) throw EImageError("BMP header is not supported");
  const int64_t Width = static_cast<int32_t>(Le32(P + 18));
  const int64_t Height = static_cast<int32_t>(Le32(P + 22));
  // A negative width counts as 0; a negative (top-down) height counts by its size.
  Info.Width = ClampSide(static_cast<uint64_t>(std::max<int64_t>(0, Width)));
  Info.Height = ClampSide(static_cast<uint64_t>(Height < 0 ? -Height : Height));
  // Resolution is stored in pixels per metre at offsets 38 and 42; negative values count as 0, and
  // 2835 gives about 72 dpi.
  Info.DpiX = std::max<int32_t>(0, static_cast<int32_t>(Le32(P + 38))) * kInchesPerMetre;
  Info.DpiY = std::max<int32_t>(0, static_cast<int32_t>(Le32(P + 42))) * kInchesPerMetre;
  return Info;
}

}  // namespace

// Uses the same signature order as DecodeImage.
TImageInfo ReadImageInfo(const TBytes& Data) {
  if (Data.size() >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF)
    return JpegInfo(Data);
  if (Data.size() >= 8 && png_sig_cmp(Data.data(), 0, 8) == 0) return PngInfo(Data);
  if (Data.size() >= 2 && Data[0] == 'B' && Data[1] == 'M') return BmpInfo(Data);
  throw EImageError("Unsupported image format");
}

// Result is made first, so CheckSize rejects a target side below 1 before AxisTaps divides by it.
TBitmap StretchBitmap(const TBitmap& Source, int Width, int Height) {
  TBitmap Result(Width, Height);
  const auto Columns = AxisTaps(Source.Width(), Width);
  const auto Rows = AxisTaps(Source.Height(), Height);
  // Each target row sums its source rows, each resampled across first.
  std::vector<float> Sum(static_cast<size_t>(Width) * 3);
  for (int Y = 0; Y < Height; ++Y) {
    std::fill(Sum.begin(), Sum.end(), 0.0f);
    // Reducing 5 rows to 2, target row 0 is 0.4 x row 0 + 0.4 x row 1 + 0.2 x row 2, each row
    // already reduced across.
    for (const TTap& RowTap : Rows[static_cast<size_t>(Y)]) {
      const uint8_t* SourceRow = Source.Row(RowTap.Source);
      for (int X = 0; X < Width; ++X) {
        float Value[3] = {0, 0, 0};
        // The column pass repeats for each row tap, so a source row shared by two target rows is
        // resampled across twice.
        for (const TTap& ColumnTap : Columns[static_cast<size_t>(X)]) {
          const uint8_t* Pixel = SourceRow + static_cast<size_t>(ColumnTap.Source) * 3;
          for (int Channel = 0; Channel < 3; ++Channel)
            Value[Channel] += Pixel[Channel] * ColumnTap.Weight;
        }
        for (int Channel = 0; Channel < 3; ++Channel)
          Sum[static_cast<size_t>(X) * 3 + Channel] += Value[Channel] * RowTap.Weight;
      }
    }
    uint8_t* Target = Result.Row(Y);
    for (size_t Index = 0; Index < Sum.size(); ++Index)
      Target[Index] = static_cast<uint8_t>(std::clamp(std::lround(Sum[Index]), 0L, 255L));
  }
  return Result;
}

// ---- The JPEG written row by row --------------------------------------------------------

namespace {

// libjpeg's output collected in a byte vector a block at a time (the bytes are the same
// whatever destination takes them).
struct TVectorDestination {
  jpeg_destination_mgr Manager;
  // Points at TState::Out; the constructor sets it before compression starts.
  TBytes* Out;
  static constexpr size_t kBlock = 64 * 1024;

  // Called from jpeg_start_compress; opens the first 64 KiB block.
  static void Init(j_compress_ptr Info) {
    auto* Self = reinterpret_cast<TVectorDestination*>(Info->dest);
    Self->Out->resize(kBlock);
    Self->Manager.next_output_byte = Self->Out->data();
    Self->Manager.free_in_buffer = kBlock;
  }
  // Called when the block is full, so the whole vector so far is used. It grows by one block and
  // returns TRUE to keep going.
  static boolean Empty(j_compress_ptr Info) {
    auto* Self = reinterpret_cast<TVectorDestination*>(Info->dest);
    const size_t Used = Self->Out->size();
    Self->Out->resize(Used + kBlock);
    Self->Manager.next_output_byte = Self->Out->data() + Used;
    Self->Manager.free_in_buffer = kBlock;
    return TRUE;
  }
  // Called from jpeg_finish_compress; cuts off the unused tail of the last block.
  static void Term(j_compress_ptr Info) {
    auto* Self = reinterpret_cast<TVectorDestination*>(Info->dest);
    Self->Out->resize(Self->Out->size() - Self->Manager.free_in_buffer);
  }
};

}  // namespace

// State held behind a pointer, so the libjpeg structs and the destination keep their addresses for
// the encoder's lifetime.
struct TJpegRowEncoder::TState {
  jpeg_compress_struct Info;
  TJpegError Error;
  TVectorDestination Destination;
  TBytes Out;
  bool Created = false;
  bool Failed = false;
  // Counted only after a row was accepted.
  int Taken = 0;  // rows handed in
  // Grey rows go to the encoder as its own planes (raw data): the luminance is the grey
  // level, and both colour differences are 128, which is what its conversion of R = G = B
  // gives. One band of rows (an MCU row) is collected at a time; the planes are padded
  // as the encoder pads converted rows, by repeating the last column and the last row.
  bool Grey = false;
  // A vertical luminance factor of 2 gives 2 x 8 = 16 rows.
  int Band = 0;      // rows in a band
  int Buffered = 0;  // rows of the current band collected
  // The colour-difference planes are filled with 128 once and never written again; only plane 0 is
  // rewritten for each band.
  std::vector<std::vector<uint8_t>> Planes;  // one per component, Band rows each
  // Row pointers into each plane, as jpeg_write_raw_data reads them.
  std::vector<std::vector<JSAMPROW>> PlaneRows;
  // One row-pointer array per component: the image argument of jpeg_write_raw_data.
  std::vector<JSAMPARRAY> PlaneArrays;
  // Created tells whether there is a compressor to destroy.
  ~TState() {
    if (Created) jpeg_destroy_compress(&Info);
  }
};

namespace {

// Created is set through the reference, so TState's destructor can clean up after a failure past
// that point.
bool StartJpegRows(jpeg_compress_struct& Info, TJpegError& Error, TVectorDestination& Destination,
                   int Width, int Height, int Quality, bool RawData, bool& Created) {
  InitJpegError(Error);
  Info.err = &Error.Manager;
  if (setjmp(Error.Jump)) return false;
  jpeg_create_compress(&Info);
  Created = true;
  // The callbacks must be in place before jpeg_start_compress, which calls init_destination.
  Destination.Manager.init_destination = TVectorDestination::Init;
  Destination.Manager.empty_output_buffer = TVectorDestination::Empty;
  Destination.Manager.term_destination = TVectorDestination::Term;
  Info.dest = &Destination.Manager;
  Info.image_width = static_cast<JDIMENSION>(Width);
  Info.image_height = static_cast<JDIMENSION>(Height);
  // RGB input is declared even for grey rows, so the defaults choose three-component YCbCr, which
  // is what the grey planes are built for.
  Info.input_components = 3;
  Info.in_color_space = JCS_RGB;
  jpeg_set_defaults(&Info);
  jpeg_set_quality(&Info, Quality, TRUE);
  // Set after jpeg_set_defaults, which resets it, and before compression starts. With it set, the
  // encoder takes planes and skips colour conversion.
  Info.raw_data_in = RawData ? TRUE : FALSE;
  jpeg_start_compress(&Info, TRUE);
  return true;
}

// Writes one whole band (Band rows of each plane) per call.
bool WriteJpegBand(jpeg_compress_struct& Info, TJpegError& Error, JSAMPIMAGE Planes, int Rows) {
  if (setjmp(Error.Jump)) return false;
  jpeg_write_raw_data(&Info, Planes, static_cast<JDIMENSION>(Rows));
  return true;
}

bool WriteJpegRow(jpeg_compress_struct& Info, TJpegError& Error, const uint8_t* Rgb) {
  if (setjmp(Error.Jump)) return false;
  JSAMPROW Row = const_cast<JSAMPROW>(Rgb);
  jpeg_write_scanlines(&Info, &Row, 1);
  return true;
}

// Flushes what libjpeg still holds; Term then trims the vector.
bool FinishJpegRows(jpeg_compress_struct& Info, TJpegError& Error) {
  if (setjmp(Error.Jump)) return false;
  jpeg_finish_compress(&Info);
  return true;
}

}  // namespace

// Quality is clamped to 1..100. Width and Height are checked before libjpeg starts.
TJpegRowEncoder::TJpegRowEncoder(int Width, int Height, int Quality, TJpegRows Rows)
    : FState(std::make_unique<TState>()) {
  CheckSize(Width, Height);
  TState& S = *FState;
  // Must come before StartJpegRows, since init_destination writes through this pointer.
  S.Destination.Out = &S.Out;
  S.Grey = Rows == TJpegRows::Grey;
  if (!StartJpegRows(S.Info, S.Error, S.Destination, Width, Height, std::clamp(Quality, 1, 100),
                     S.Grey, S.Created))
    throw EImageError(Format("JPEG encoding failed: %s", S.Error.Message));
  // RGB rows go through the encoder's own conversion, so no planes are needed.
  if (!S.Grey) return;
  // The defaults for RGB input: YCbCr, luminance at full size, so a band is as tall as
  // the luminance's sampling says.
  const jpeg_component_info* Luma = &S.Info.comp_info[0];
  // Grey rows are written as a full-size luminance plane, which needs the luminance at the largest
  // sampling factors; anything else is refused.
  if (S.Info.num_components != 3 || Luma->h_samp_factor != S.Info.max_h_samp_factor ||
      Luma->v_samp_factor != S.Info.max_v_samp_factor)
    throw EImageError("JPEG encoding failed: unexpected component sampling");
  S.Band = S.Info.max_v_samp_factor * DCTSIZE;
  for (int C = 0; C < 3; ++C) {
    const jpeg_component_info& Component = S.Info.comp_info[C];
    // Each plane row is width_in_blocks x 8 bytes. For luminance this is the width rounded up to
    // 8: width 100 gives 104.
    const size_t Stride = static_cast<size_t>(Component.width_in_blocks) * DCTSIZE;
    // Luminance with a vertical factor of 2 takes 16 rows per band.
    const int PlaneRows = Component.v_samp_factor * DCTSIZE;
    S.Planes.emplace_back(Stride * static_cast<size_t>(PlaneRows),
                          static_cast<uint8_t>(C == 0 ? 0 : 128));
    std::vector<JSAMPROW> RowPointers;
    for (int Y = 0; Y < PlaneRows; ++Y)
      RowPointers.push_back(S.Planes.back().data() + Stride * static_cast<size_t>(Y));
    S.PlaneRows.push_back(std::move(RowPointers));
  }
  // Built once all planes exist, so each array points at its component's final row list.
  for (auto& RowPointers : S.PlaneRows) S.PlaneArrays.push_back(RowPointers.data());
}

TJpegRowEncoder::~TJpegRowEncoder() = default;

// In RGB mode Row holds Width x 3 bytes; in grey mode Width bytes, one grey level per pixel.
void TJpegRowEncoder::WriteRow(const uint8_t* Row) {
  TState& S = *FState;
  // After a failure libjpeg's state cannot be used again, and rows beyond the height are refused.
  if (S.Failed || S.Taken >= static_cast<int>(S.Info.image_height))
    throw EImageError("JPEG encoding failed: no row is expected");
  bool Written = true;
  if (!S.Grey) {
    Written = WriteJpegRow(S.Info, S.Error, Row);
  } else {
    const size_t Width = S.Info.image_width;
    // The plane's row width, from its size: Band rows make up plane 0.
    const size_t Stride = S.Planes[0].size() / static_cast<size_t>(S.Band);
    uint8_t* Target = S.PlaneRows[0][static_cast<size_t>(S.Buffered)];
    std::memcpy(Target, Row, Width);
    // Pads out to the plane width with the last pixel: with width 100 and stride 104, columns
    // 100..103 repeat Row[99].
    std::fill(Target + Width, Target + Stride, Row[Width - 1]);
    ++S.Buffered;
    // A band is written when full, or at the last picture row even if short.
    if (S.Buffered == S.Band || S.Taken + 1 == static_cast<int>(S.Info.image_height)) {
      // Pads a short last band with copies of the last row: height 40 with 16-row bands leaves 8
      // rows, so rows 8..15 repeat row 39.
      for (int Y = S.Buffered; Y < S.Band; ++Y)
        std::memcpy(S.PlaneRows[0][static_cast<size_t>(Y)], Target, Stride);
      S.Buffered = 0;
      // The full Band rows are always passed; rows past the picture height are padding.
      Written = WriteJpegBand(S.Info, S.Error, S.PlaneArrays.data(), S.Band);
    }
  }
  if (!Written) {
    S.Failed = true;
    throw EImageError(Format("JPEG encoding failed: %s", S.Error.Message));
  }
  // Counted only after success, so a failed row is never taken as written.
  ++S.Taken;
}

// Needs exactly the declared number of rows to have been written.
TBytes TJpegRowEncoder::Finish() {
  if (FState->Failed || FState->Taken != static_cast<int>(FState->Info.image_height))
    throw EImageError("JPEG encoding failed: rows are missing");
  if (!FinishJpegRows(FState->Info, FState->Error)) {
    FState->Failed = true;
    throw EImageError(Format("JPEG encoding failed: %s", FState->Error.Message));
  }
  // Marked so that any later WriteRow or Finish throws, since Out has been moved out.
  FState->Failed = true;  // nothing more can be written
  return std::move(FState->Out);
}

// ---- Pictures reduced while they are decoded ---------------------------------------------

namespace {

// The box filter of StretchBitmap (same weights, same order of sums, so the same pixels),
// fed one source row at a time, top to bottom; holds the target's sums only.
class TReduceSink {
 public:
  // FSum holds sums for the whole target picture from the start. Sources are checked too, since
  // callers pass sizes from decoders.
  TReduceSink(int SourceWidth, int SourceHeight, int Width, int Height)
      : FSourceWidth(SourceWidth),
        FSourceHeight(SourceHeight),
        FWidth(Width),
        FHeight(Height),
        FScaleX(static_cast<double>(SourceWidth) / Width),
        FScaleY(static_cast<double>(SourceHeight) / Height),
        FSpans(ColumnSpans(SourceWidth, Width, FScaleX)),
        FAcross(static_cast<size_t>(Width) * 3),
        FSum(static_cast<size_t>(Width) * static_cast<size_t>(Height) * 3, 0.0f) {
    CheckSize(Width, Height);
    CheckSize(SourceWidth, SourceHeight);
  }

  // Y is this row's index in the source, and rows must arrive top to bottom. Each row is reduced
  // across once, then added to every target row it feeds.
  void AddRow(int Y, const uint8_t* Rgb) {
    ReduceAcross(Rgb);
    // Enlarging: every target row whose nearest source row is Y takes it whole. Source 2 to target
    // 5: row 1 feeds targets 2, 3 and 4 (2.5, 3.5, 4.5 x 0.4 round down to 1).
    if (FScaleY <= 1.0) {
      for (int Target = 0; Target < FHeight; ++Target)
        if (std::min(static_cast<int>((Target + 0.5) * FScaleY), FSourceHeight - 1) == Y)
          AddTo(Target, 1.0f);
      return;
    }
    // Reducing: row Y lies in target floor(Y / scale), or a neighbour through rounding, so only
    // three targets are tried. Source 5 to target 2: row 2 gives 0.2 to target 0 (cover 2..2.5)
    // and 0.2 to target 1 (cover 2.5..3).
    const int Middle = static_cast<int>(Y / FScaleY);
    for (int Target = std::max(0, Middle - 1); Target <= std::min(FHeight - 1, Middle + 1);
         ++Target) {
      const double Start = Target * FScaleY;
      const double End = std::min<double>((Target + 1) * FScaleY, FSourceHeight);
      // The same test as AxisTaps's loop bounds, so a row contributes exactly where StretchBitmap
      // would use it.
      if (Y < static_cast<int>(Start) || Y >= End) continue;
      const double Cover = std::min<double>(End, Y + 1) - std::max<double>(Start, Y);
      if (Cover > 0) AddTo(Target, static_cast<float>(Cover / FScaleY));
    }
  }

  // Rounds and clamps every sum exactly as StretchBitmap does.
  TBitmap Finish() const {
    TBitmap Result(FWidth, FHeight);
    for (int Y = 0; Y < FHeight; ++Y) {
      const float* Sum = FSum.data() + static_cast<size_t>(Y) * FAcross.size();
      uint8_t* Target = Result.Row(Y);
      for (size_t Index = 0; Index < FAcross.size(); ++Index)
        Target[Index] = static_cast<uint8_t>(std::clamp(std::lround(Sum[Index]), 0L, 255L));
    }
    return Result;
  }

 private:
  // Which source columns make target column X and with what weights, as StretchBitmap's
  // taps have them: a whole column in the middle always weighs 1 / scale, so only the
  // first and the last need their own.
  struct TSpan {
    int First = 0, Last = 0;  // the source columns First .. Last, both included
    float FirstWeight = 0, MiddleWeight = 0, LastWeight = 0;
  };

  // Source 5 to target 2 (scale 2.5): column 0 spans 0..2 weighing 0.4, 0.4 (middle), 0.2; column
  // 1 spans 2..4 weighing 0.2, 0.4, 0.4.
  static std::vector<TSpan> ColumnSpans(int SourceWidth, int Width, double Scale) {
    std::vector<TSpan> Spans(static_cast<size_t>(Width));
    for (int X = 0; X < Width; ++X) {
      TSpan& Span = Spans[static_cast<size_t>(X)];
      if (Scale <= 1.0) {
        Span.First = Span.Last = std::min(static_cast<int>((X + 0.5) * Scale), SourceWidth - 1);
        Span.FirstWeight = Span.LastWeight = 1.0f;
        continue;
      }
      const double Start = X * Scale;
      const double End = std::min<double>((X + 1) * Scale, SourceWidth);
      const auto WeightOf = [&](int Source) {
        const double Cover = std::min<double>(End, Source + 1) - std::max<double>(Start, Source);
        return Cover > 0 ? static_cast<float>(Cover / Scale) : 0.0f;
      };
      Span.First = static_cast<int>(Start);
      // The last column the half-open span touches. When End is whole, that column has full cover.
      Span.Last = static_cast<int>(std::ceil(End)) - 1;
      Span.FirstWeight = WeightOf(Span.First);
      Span.LastWeight = WeightOf(Span.Last);
      Span.MiddleWeight = static_cast<float>(1.0 / Scale);
    }
    return Spans;
  }

  // Adds first, middle and last columns in ascending order, the order of AxisTaps's tap list, so
  // the float sums match.
  void ReduceAcross(const uint8_t* Row) {
    for (int X = 0; X < FWidth; ++X) {
      const TSpan& Span = FSpans[static_cast<size_t>(X)];
      float Value[3] = {0, 0, 0};
      // A weight of 0 stands for a column StretchBitmap leaves out.
      const auto Add = [&](int Source, float Weight) {
        // A weight of 0 comes from WeightOf's zero cover. It is skipped rather than adding 0 x
        // pixel, as that column has no tap in AxisTaps.
        if (Weight <= 0) return;
        const uint8_t* Pixel = Row + static_cast<size_t>(Source) * 3;
        for (int Channel = 0; Channel < 3; ++Channel) Value[Channel] += Pixel[Channel] * Weight;
      };
      Add(Span.First, Span.FirstWeight);
      for (int Source = Span.First + 1; Source < Span.Last; ++Source) {
        const uint8_t* Pixel = Row + static_cast<size_t>(Source) * 3;
        Value[0] += Pixel[0] * Span.MiddleWeight;
        Value[1] += Pixel[1] * Span.MiddleWeight;
        Value[2] += Pixel[2] * Span.MiddleWeight;
      }
      // Enlarging gives First == Last, so the column is not added twice.
      if (Span.Last != Span.First) Add(Span.Last, Span.LastWeight);
      for (int Channel = 0; Channel < 3; ++Channel)
        FAcross[static_cast<size_t>(X) * 3 + Channel] = Value[Channel];
    }
  }

  // Adds the reduced row into target row Target with its vertical weight; sums build up across
  // calls until Finish.
  void AddTo(int Target, float Weight) {
    float* Sum = FSum.data() + static_cast<size_t>(Target) * FAcross.size();
    for (size_t Index = 0; Index < FAcross.size(); ++Index) Sum[Index] += FAcross[Index] * Weight;
  }

  // FScaleX must stay declared before FSpans, which is initialised from it.
  int FSourceWidth, FSourceHeight, FWidth, FHeight;
  double FScaleX, FScaleY;
  // One span per target column.
  std::vector<TSpan> FSpans;
  std::vector<float> FAcross;  // the current source row reduced across: FWidth x 3
  std::vector<float> FSum;     // FWidth x FHeight x 3
};

// The largest of libjpeg's 1/8, 1/4, 1/2 scales that keeps the picture at least Width x
// Height; 1 when none does.
unsigned JpegScaleDenominator(JDIMENSION SourceWidth, JDIMENSION SourceHeight, int Width,
                              int Height) {
  // Tries the strongest reduction first. libjpeg's output at 1/N is the side rounded up after
  // dividing by N, computed the same way here. 4000 x 3000 to 400 x 300 gives 8 (500 x 375); to
  // 600 x 450 gives 4 (1000 x 750).
  for (unsigned Denominator : {8u, 4u, 2u}) {
    if ((SourceWidth + Denominator - 1) / Denominator >= static_cast<JDIMENSION>(Width) &&
        (SourceHeight + Denominator - 1) / Denominator >= static_cast<JDIMENSION>(Height))
      return Denominator;
  }
  return 1;
}

// The scale must be set before jpeg_start_decompress, which works out output_width and
// output_height from it.
bool StartJpegScaled(TJpegDecode& State, unsigned Denominator) {
  if (setjmp(State.Error.Jump)) return false;
  State.Info.scale_num = 1;
  State.Info.scale_denom = Denominator;
  jpeg_start_decompress(&State.Info);
  return true;
}

// Row must hold output_width x 3 bytes. Y is taken before the read, so it is the index of the row
// being read.
bool ReadJpegRowsInto(TJpegDecode& State, TReduceSink& Sink, std::vector<uint8_t>& Row) {
  if (setjmp(State.Error.Jump)) return false;
  while (State.Info.output_scanline < State.Info.output_height) {
    const int Y = static_cast<int>(State.Info.output_scanline);
    JSAMPROW Target = Row.data();
    jpeg_read_scanlines(&State.Info, &Target, 1);
    Sink.AddRow(Y, Row.data());
  }
  jpeg_finish_decompress(&State.Info);
  return true;
}

TBitmap JpegReduced(const TBytes& Data, int Width, int Height) {
  TJpegDecode State;
  if (!ReadJpegHeader(State, Data))
    throw EImageError(Format("JPEG could not be decoded: %s", State.Error.Message));
  // The full stored size is checked, even though only a scaled copy is decoded.
  CheckSize(State.Info.image_width, State.Info.image_height);
  const unsigned Denominator =
      JpegScaleDenominator(State.Info.image_width, State.Info.image_height, Width, Height);
  if (!StartJpegScaled(State, Denominator))
    throw EImageError(Format("JPEG could not be decoded: %s", State.Error.Message));
  // The sink works from libjpeg's already scaled output, and the box filter makes up the rest.
  TReduceSink Sink(static_cast<int>(State.Info.output_width),
                   static_cast<int>(State.Info.output_height), Width, Height);
  std::vector<uint8_t> Row(static_cast<size_t>(State.Info.output_width) * 3);
  if (!ReadJpegRowsInto(State, Sink, Row))
    throw EImageError(Format("JPEG could not be decoded: %s", State.Error.Message));
  return Sink.Finish();
}

// libpng's row reader over bytes in memory; its errors come back as a message.
struct TPngRows {
  png_structp Png = nullptr;
  png_infop Info = nullptr;
  const TBytes* Data = nullptr;
  // Bytes of Data already handed to libpng; never more than Data's size.
  size_t Position = 0;
  char Message[200] = "";
  ~TPngRows() { png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr); }

  // Copies libpng's message, then jumps to the setjmp of the routine making the current libpng
  // call.
  static void OnError(png_structp Png, png_const_charp Text) {
    auto* Self = static_cast<TPngRows*>(png_get_error_ptr(Png));
    std::snprintf(Self->Message, sizeof Self->Message, "%s", Text);
    png_longjmp(Png, 1);
  }
  static void OnWarning(png_structp, png_const_charp) {}
  // A read past the end becomes a libpng error, which jumps back out. The test cannot wrap,
  // because Position never exceeds the size.
  static void OnRead(png_structp Png, png_bytep Out, size_t Count) {
    auto* Self = static_cast<TPngRows*>(png_get_io_ptr(Png));
    if (Count > Self->Data->size() - Self->Position) png_error(Png, "PNG data is cut short");
    std::memcpy(Out, Self->Data->data() + Self->Position, Count);
    Self->Position += Count;
  }
};

// Headers read and every row set to come out as 8-bit RGB, or RGBA when the file has
// transparency.
bool StartPngRows(TPngRows& State, png_uint_32& Width, png_uint_32& Height, bool& Interlaced,
                  bool& HasAlpha) {
  // A libpng error during the header read returns false with State.Message set.
  if (setjmp(png_jmpbuf(State.Png))) return false;
  png_set_read_fn(State.Png, &State, TPngRows::OnRead);
  png_read_info(State.Png, State.Info);
  Width = png_get_image_width(State.Png, State.Info);
  Height = png_get_image_height(State.Png, State.Info);
  Interlaced = png_get_interlace_type(State.Png, State.Info) != PNG_INTERLACE_NONE;
  // tRNS counts as alpha, because png_set_expand turns it into an alpha channel.
  HasAlpha = (png_get_color_type(State.Png, State.Info) & PNG_COLOR_MASK_ALPHA) != 0 ||
             png_get_valid(State.Png, State.Info, PNG_INFO_tRNS) != 0;
  // Expands palettes to RGB, grey below 8 bits to 8 bits, and tRNS to alpha; then 16-bit samples
  // become 8-bit and grey becomes RGB.
  png_set_expand(State.Png);
  png_set_strip_16(State.Png);
  png_set_gray_to_rgb(State.Png);
  // Applies the transforms, so each row comes out as Width x 3 or Width x 4 bytes.
  png_read_update_info(State.Png, State.Info);
  return true;
}

// An interlaced file holds seven sub-pictures one after the other; Rows x Columns of each.
struct TPngPass {
  // Sides of one pass's sub-picture; for a plain file, the whole picture as one pass.
  png_uint_32 Rows, Columns;
};

// Reads the passes in order and hands the rows of pass Keep (all rows when not interlaced)
// to the sink, transparent parts composed on white.
bool ReadPngRowsInto(TPngRows& State, const TPngPass* Passes, int PassCount, int Keep,
                     bool HasAlpha, TReduceSink& Sink, std::vector<uint8_t>& Rgba,
                     std::vector<uint8_t>& Rgb) {
  // A libpng error during any row read returns false with State.Message set.
  if (setjmp(png_jmpbuf(State.Png))) return false;
  // Passes stored before Keep must still be read to reach it; passes after it are never read.
  for (int Pass = 0; Pass <= Keep && Pass < PassCount; ++Pass) {
    // A pass with no pixels has no rows to read.
    if (Passes[Pass].Rows == 0 || Passes[Pass].Columns == 0) continue;
    for (png_uint_32 Y = 0; Y < Passes[Pass].Rows; ++Y) {
      // Rows of earlier passes are read only to move through the stream.
      png_read_row(State.Png, HasAlpha ? Rgba.data() : Rgb.data(), nullptr);
      if (Pass != Keep) continue;
      if (!HasAlpha) {
        Sink.AddRow(static_cast<int>(Y), Rgb.data());
        continue;
      }
      // Composes on white with rounding: value 0 at alpha 128 gives (0 + 255 x 127 + 127) / 255 =
      // 127, and alpha 255 leaves the value as it was.
      for (png_uint_32 X = 0; X < Passes[Pass].Columns; ++X) {
        const uint8_t* Source = &Rgba[static_cast<size_t>(X) * 4];
        const unsigned Alpha = Source[3];
        for (int Channel = 0; Channel < 3; ++Channel)
          Rgb[static_cast<size_t>(X) * 3 + Channel] =
              static_cast<uint8_t>((Source[Channel] * Alpha + 255 * (255 - Alpha) + 127) / 255);
      }
      Sink.AddRow(static_cast<int>(Y), Rgb.data());
    }
  }
  return true;
}

// libpng's error handler and the callback data are tied to State, so State must outlive every
// libpng call below.
TBitmap PngReduced(const TBytes& Data, int Width, int Height) {
  TPngRows State;
  State.Data = &Data;
  State.Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &State, TPngRows::OnError,
                                     TPngRows::OnWarning);
  if (State.Png) State.Info = png_create_info_struct(State.Png);
  // Either create call can fail, and nothing has been read yet.
  if (!State.Png || !State.Info) throw EImageError("PNG could not be decoded: out of memory");
  png_uint_32 SourceWidth = 0, SourceHeight = 0;
  bool Interlaced = false, HasAlpha = false;
  if (!StartPngRows(State, SourceWidth, SourceHeight, Interlaced, HasAlpha))
    throw EImageError(Format("PNG could not be decoded: %s", State.Message));
  // The full stored size is checked even when only one pass is decoded.
  CheckSize(SourceWidth, SourceHeight);
  TPngPass Passes[7];
  int PassCount = 1, Keep = 0;
  Passes[0] = {SourceHeight, SourceWidth};
  if (Interlaced) {
    // The last pass that has pixels: for a picture of two rows or more, every odd row.
    PassCount = 7;
    // For interlaced files only the last pass with pixels is decoded. For 1000 x 801, pass 6 holds
    // rows 1, 3, ..., 799: 400 rows at full width.
    for (int Pass = 0; Pass < 7; ++Pass) {
      Passes[Pass] = {PNG_PASS_ROWS(SourceHeight, Pass), PNG_PASS_COLS(SourceWidth, Pass)};
      if (Passes[Pass].Rows > 0 && Passes[Pass].Columns > 0) Keep = Pass;
    }
  }
  // The sink scales from the kept pass's size, not from the stored size.
  TReduceSink Sink(static_cast<int>(Passes[Keep].Columns), static_cast<int>(Passes[Keep].Rows),
                   Width, Height);
  // Sized for the full width, the widest any pass can be; Rgb holds 3 bytes per pixel.
  std::vector<uint8_t> Rgba(static_cast<size_t>(SourceWidth) * 4), Rgb(Rgba.size() / 4 * 3);
  if (!ReadPngRowsInto(State, Passes, PassCount, Keep, HasAlpha, Sink, Rgba, Rgb))
    throw EImageError(Format("PNG could not be decoded: %s", State.Message));
  return Sink.Finish();
}

// ParseBmp has checked that every row is present, so rows can be read straight into the sink, top
// to bottom.
TBitmap BmpReduced(const TBytes& Data, int Width, int Height) {
  const TBmpLayout Layout = ParseBmp(Data);
  TReduceSink Sink(static_cast<int>(Layout.Width), static_cast<int>(Layout.Height), Width, Height);
  std::vector<uint8_t> Row(static_cast<size_t>(Layout.Width) * 3);
  for (int64_t Y = 0; Y < Layout.Height; ++Y) {
    Layout.ReadRow(Y, Row.data());
    Sink.AddRow(static_cast<int>(Y), Row.data());
  }
  return Sink.Finish();
}

}  // namespace

// Returns exactly Width x Height, without keeping the aspect ratio; TReduceSink checks both sizes.
// Uses the same signature order as DecodeImage.
TBitmap DecodeImageReduced(const TBytes& Data, int Width, int Height) {
  if (Data.size() >= 3 && Data[0] == 0xFF && Data[1] == 0xD8 && Data[2] == 0xFF)
    return JpegReduced(Data, Width, Height);
  if (Data.size() >= 8 && png_sig_cmp(Data.data(), 0, 8) == 0)
    return PngReduced(Data, Width, Height);
  if (Data.size() >= 2 && Data[0] == 'B' && Data[1] == 'M') return BmpReduced(Data, Width, Height);
  throw EImageError("Unsupported image format");
}

}  // namespace orv

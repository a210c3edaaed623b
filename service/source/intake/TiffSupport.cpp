#include "intake/TiffSupport.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "core/Logging.h"
#include "core/StrFormat.h"
#include "intake/Bitmap.h"
#include "intake/PDFSupport.h"

namespace orv {

namespace {

constexpr const char* kUndecodable = "GDI+ could not decode the TIFF";
constexpr int kJpegQuality = 85;
constexpr double kDefaultDpi = 200;

// The TIFF bytes as libtiff's read-only client file.
struct TMemoryFile {
  const TBytes& Data;
  toff_t Position = 0;
};

tmsize_t ReadProc(thandle_t Handle, void* Buffer, tmsize_t Size) {
  auto* File = static_cast<TMemoryFile*>(Handle);
  if (Size <= 0 || File->Position >= File->Data.size()) return 0;
  const size_t Count =
      std::min<size_t>(static_cast<size_t>(Size), File->Data.size() - File->Position);
  std::memcpy(Buffer, File->Data.data() + File->Position, Count);
  File->Position += Count;
  return static_cast<tmsize_t>(Count);
}

tmsize_t WriteProc(thandle_t, void*, tmsize_t) { return 0; }

toff_t SeekProc(thandle_t Handle, toff_t Offset, int Whence) {
  auto* File = static_cast<TMemoryFile*>(Handle);
  toff_t Base = 0;
  if (Whence == SEEK_CUR)
    Base = File->Position;
  else if (Whence == SEEK_END)
    Base = File->Data.size();
  File->Position = Base + Offset;
  return File->Position;
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t Handle) { return static_cast<TMemoryFile*>(Handle)->Data.size(); }
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

int OnTiffError(TIFF*, void*, const char* Module, const char* Fmt, va_list Args) {
  char Text[512];
  std::vsnprintf(Text, sizeof Text, Fmt, Args);
  LogDebugFmt("TIFF decoder: %s: %s", Module ? Module : "", Text);
  return 1;
}

// Fax TIFFs often carry private tags that libtiff warns about; none of it matters here.
int OnTiffWarning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

struct TTiffCloser {
  void operator()(TIFF* Tiff) const { TIFFClose(Tiff); }
};
using TTiffHandle = std::unique_ptr<TIFF, TTiffCloser>;

TTiffHandle OpenTiff(TMemoryFile& File) {
  TIFFOpenOptions* Options = TIFFOpenOptionsAlloc();
  TIFFOpenOptionsSetErrorHandlerExtR(Options, OnTiffError, nullptr);
  TIFFOpenOptionsSetWarningHandlerExtR(Options, OnTiffWarning, nullptr);
  TIFF* Tiff = TIFFClientOpenExt("memory", "rm", &File, ReadProc, WriteProc, SeekProc, CloseProc,
                                 SizeProc, MapProc, UnmapProc, Options);
  TIFFOpenOptionsFree(Options);
  if (!Tiff) throw std::runtime_error(kUndecodable);
  return TTiffHandle(Tiff);
}

// An opened file has at least the frame it was opened on.
int FrameCount(TIFF* Tiff) { return std::max<int>(1, TIFFNumberOfDirectories(Tiff)); }

// Dots per inch of one axis; a resolution in centimetres is converted.
double FrameDpi(TIFF* Tiff, ttag_t Tag) {
  float Value = 0;
  if (!TIFFGetField(Tiff, Tag, &Value)) return kDefaultDpi;
  uint16_t Unit = RESUNIT_INCH;
  TIFFGetFieldDefaulted(Tiff, TIFFTAG_RESOLUTIONUNIT, &Unit);
  double Dpi = Unit == RESUNIT_CENTIMETER ? Value * 2.54 : Value;
  return Dpi <= 1 ? kDefaultDpi : Dpi;
}

// Above this, a frame is not read in bands of rows: libtiff decodes a whole strip or tile
// at a time, so one larger than this would hold too much memory by itself.
constexpr tmsize_t kMaxDecodedBlock = tmsize_t{128} * 1024 * 1024;
// The rows of one band when a frame is read through libtiff's RGBA reader.
constexpr size_t kBandBytes = size_t{16} * 1024 * 1024;

void CheckFrameSize(uint32_t Width, uint32_t Height) {
  if (Width == 0 || Height == 0) throw std::runtime_error("TIFF frame has zero dimensions");
  if (static_cast<uint64_t>(Width) * Height > kMaxBitmapPixels)
    throw std::runtime_error(Format("TIFF frame too large: %d x %d", Width, Height));
}

uint16_t FieldOr(TIFF* Tiff, ttag_t Tag, uint16_t Default) {
  uint16_t Value = Default;
  TIFFGetFieldDefaulted(Tiff, Tag, &Value);
  return Value;
}

// Bilevel or 8-bit grey, or 8-bit RGB, stored in strips, top row first: these are read
// one scanline at a time (libtiff then decodes each strip once, row by row) and come out
// as its RGBA reader would give them.
bool ReadsByScanline(TIFF* Tiff) {
  if (TIFFIsTiled(Tiff)) return false;
  const uint16_t Samples = FieldOr(Tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  const uint16_t Bits = FieldOr(Tiff, TIFFTAG_BITSPERSAMPLE, 1);
  const uint16_t Compression = FieldOr(Tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  uint16_t Photometric = 0;
  if (!TIFFGetField(Tiff, TIFFTAG_PHOTOMETRIC, &Photometric)) return false;
  if (FieldOr(Tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) != ORIENTATION_TOPLEFT) return false;
  if (Compression == COMPRESSION_JPEG || Compression == COMPRESSION_OJPEG) return false;
  if (Samples == 1)
    return (Bits == 1 || Bits == 8) &&
           (Photometric == PHOTOMETRIC_MINISWHITE || Photometric == PHOTOMETRIC_MINISBLACK);
  return Samples == 3 && Bits == 8 && Photometric == PHOTOMETRIC_RGB &&
         FieldOr(Tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) == PLANARCONFIG_CONTIG;
}

void ReadScanlines(TIFF* Tiff, uint32_t Width, uint32_t Height, TJpegRowEncoder& Jpeg) {
  const uint16_t Samples = FieldOr(Tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  const uint16_t Bits = FieldOr(Tiff, TIFFTAG_BITSPERSAMPLE, 1);
  uint16_t Photometric = 0;
  TIFFGetField(Tiff, TIFFTAG_PHOTOMETRIC, &Photometric);
  const bool Inverted = Photometric == PHOTOMETRIC_MINISWHITE;
  const tmsize_t LineSize = TIFFScanlineSize(Tiff);
  const uint64_t Needed = (static_cast<uint64_t>(Width) * Samples * Bits + 7) / 8;
  if (LineSize <= 0 || static_cast<uint64_t>(LineSize) < Needed)
    throw std::runtime_error(kUndecodable);
  std::vector<uint8_t> Line(static_cast<size_t>(LineSize));
  std::vector<uint8_t> Rgb(static_cast<size_t>(Width) * 3);
  for (uint32_t Y = 0; Y < Height; ++Y) {
    // A damaged strip still gives a page, as libtiff's RGBA reader gives one: the rows it
    // could not decode come out as what was left in the buffer.
    TIFFReadScanline(Tiff, Line.data(), Y, 0);
    uint8_t* Target = Rgb.data();
    if (Samples == 3) {
      std::memcpy(Target, Line.data(), Rgb.size());
    } else {
      for (uint32_t X = 0; X < Width; ++X, Target += 3) {
        uint8_t Value = Bits == 8 ? Line[X] : ((Line[X / 8] >> (7 - X % 8)) & 1) ? 255 : 0;
        if (Inverted) Value = static_cast<uint8_t>(255 - Value);
        Target[0] = Target[1] = Target[2] = Value;
      }
    }
    Jpeg.WriteRow(Rgb.data());
  }
}

struct TRgbaImageEnd {
  void operator()(TIFFRGBAImage* Image) const { TIFFRGBAImageEnd(Image); }
};

// Every other layout goes through libtiff's RGBA reader, a band of rows at a time.
void ReadBands(TIFF* Tiff, uint32_t Width, uint32_t Height, TJpegRowEncoder& Jpeg) {
  const tmsize_t Block = TIFFIsTiled(Tiff) ? TIFFTileSize(Tiff) : TIFFStripSize(Tiff);
  if (Block <= 0) throw std::runtime_error(kUndecodable);
  if (Block > kMaxDecodedBlock)
    throw std::runtime_error(Format("TIFF frame too large: %d x %d", Width, Height));
  char Message[1024] = "";
  TIFFRGBAImage Image;
  if (!TIFFRGBAImageOK(Tiff, Message) || !TIFFRGBAImageBegin(&Image, Tiff, 0, Message))
    throw std::runtime_error(kUndecodable);
  const std::unique_ptr<TIFFRGBAImage, TRgbaImageEnd> Ending(&Image);
  Image.req_orientation = ORIENTATION_TOPLEFT;
  // Whole strips or tiles per band where they fit, so none is decoded twice.
  uint32_t Unit = 0;
  if (TIFFIsTiled(Tiff))
    TIFFGetField(Tiff, TIFFTAG_TILELENGTH, &Unit);
  else
    TIFFGetFieldDefaulted(Tiff, TIFFTAG_ROWSPERSTRIP, &Unit);
  uint32_t Band = static_cast<uint32_t>(
      std::clamp<uint64_t>(kBandBytes / (uint64_t{Width} * 4), 1, Height));
  if (Unit > 0 && Unit <= Band) Band -= Band % Unit;
  // Orientations that turn the picture upside down give each band's rows flipped, and the
  // bands come from the end of the file's rows.
  const bool Upward = Image.orientation == ORIENTATION_BOTLEFT ||
                      Image.orientation == ORIENTATION_BOTRIGHT ||
                      Image.orientation == ORIENTATION_LEFTBOT ||
                      Image.orientation == ORIENTATION_RIGHTBOT;
  const uint32_t Bands = (Height + Band - 1) / Band;
  std::vector<uint32_t> Raster(static_cast<size_t>(Width) * Band);
  std::vector<uint8_t> Rgb(static_cast<size_t>(Width) * 3);
  for (uint32_t Index = 0; Index < Bands; ++Index) {
    const uint32_t First = (Upward ? Bands - 1 - Index : Index) * Band;
    const uint32_t Rows = std::min(Band, Height - First);
    Image.row_offset = static_cast<int>(First);
    Image.col_offset = 0;
    if (!TIFFRGBAImageGet(&Image, Raster.data(), Width, Rows))
      throw std::runtime_error(kUndecodable);
    // libtiff hands out premultiplied alpha, so white shows through by adding 255 - alpha.
    for (uint32_t Y = 0; Y < Rows; ++Y) {
      const uint32_t* Source = Raster.data() + static_cast<size_t>(Y) * Width;
      uint8_t* Target = Rgb.data();
      for (uint32_t X = 0; X < Width; ++X, Target += 3) {
        const uint32_t Pixel = Source[X];
        const uint32_t Clear = 255 - TIFFGetA(Pixel);
        Target[0] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(Pixel) + Clear));
        Target[1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(Pixel) + Clear));
        Target[2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(Pixel) + Clear));
      }
      Jpeg.WriteRow(Rgb.data());
    }
  }
}

// The current frame as JPEG bytes, encoded as it is read: only a band of the frame's rows
// is held at a time.
TBytes TiffFrameToPage(TIFF* Tiff, uint32_t Width, uint32_t Height) {
  CheckFrameSize(Width, Height);
  TJpegRowEncoder Jpeg(static_cast<int>(Width), static_cast<int>(Height), kJpegQuality);
  if (ReadsByScanline(Tiff))
    ReadScanlines(Tiff, Width, Height, Jpeg);
  else
    ReadBands(Tiff, Width, Height, Jpeg);
  return Jpeg.Finish();
}

int CheckedFrameCount(TIFF* Tiff, int MaxFrames) {
  const int Frames = FrameCount(Tiff);
  if (Frames > MaxFrames)
    throw EPageLimitError(
        Format("TIFF has %d frames, above [inference] max_pages %d", Frames, MaxFrames));
  return Frames;
}

}  // namespace

bool IsTiffData(const TBytes& Data) {
  if (Data.size() <= 3) return false;
  return (Data[0] == 'I' && Data[1] == 'I' && Data[2] == 0x2A && Data[3] == 0x00) ||
         (Data[0] == 'M' && Data[1] == 'M' && Data[2] == 0x00 && Data[3] == 0x2A);
}

std::vector<TPdfPage> DecodeTiffPages(const TBytes& Data, int MaxFrames) {
  TMemoryFile File{Data};
  const TTiffHandle Tiff = OpenTiff(File);
  const int Frames = CheckedFrameCount(Tiff.get(), MaxFrames);
  std::vector<TPdfPage> Pages;
  Pages.reserve(static_cast<size_t>(Frames));
  for (int Frame = 0; Frame < Frames; ++Frame) {
    if (!TIFFSetDirectory(Tiff.get(), static_cast<tdir_t>(Frame)))
      throw std::runtime_error(kUndecodable);
    const double DpiX = FrameDpi(Tiff.get(), TIFFTAG_XRESOLUTION);
    const double DpiY = FrameDpi(Tiff.get(), TIFFTAG_YRESOLUTION);
    uint32_t Width = 0, Height = 0;
    TIFFGetField(Tiff.get(), TIFFTAG_IMAGEWIDTH, &Width);
    TIFFGetField(Tiff.get(), TIFFTAG_IMAGELENGTH, &Height);
    TPdfPage Page;
    Page.Jpeg = TiffFrameToPage(Tiff.get(), Width, Height);
    Page.WidthPx = static_cast<int32_t>(Width);
    Page.HeightPx = static_cast<int32_t>(Height);
    Page.WidthPt = Width * 72.0 / DpiX;
    Page.HeightPt = Height * 72.0 / DpiY;
    Pages.push_back(std::move(Page));
  }
  return Pages;
}

int CountTiffFrames(const TBytes& Data) noexcept {
  try {
    TMemoryFile File{Data};
    return FrameCount(OpenTiff(File).get());
  } catch (...) {
    return 0;
  }
}

void CheckTiffFrameSizes(const TBytes& Data, int MaxFrames) {
  TMemoryFile File{Data};
  const TTiffHandle Tiff = OpenTiff(File);
  const int Frames = CheckedFrameCount(Tiff.get(), MaxFrames);
  for (int Frame = 0; Frame < Frames; ++Frame) {
    if (!TIFFSetDirectory(Tiff.get(), static_cast<tdir_t>(Frame)))
      throw std::runtime_error(kUndecodable);
    uint32_t Width = 0, Height = 0;
    TIFFGetField(Tiff.get(), TIFFTAG_IMAGEWIDTH, &Width);
    TIFFGetField(Tiff.get(), TIFFTAG_IMAGELENGTH, &Height);
    CheckFrameSize(Width, Height);
  }
}

TBytes ConvertTiffToPdf(const TBytes& Data, int MaxFrames) {
  return BuildJpegPdf(DecodeTiffPages(Data, MaxFrames));
}

}  // namespace orv

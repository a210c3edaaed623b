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

// The current frame as JPEG bytes.
TBytes TiffFrameToPage(TIFF* Tiff, uint32_t Width, uint32_t Height) {
  if (Width == 0 || Height == 0) throw std::runtime_error("TIFF frame has zero dimensions");
  if (static_cast<uint64_t>(Width) * Height > kMaxBitmapPixels)
    throw std::runtime_error(Format("TIFF frame too large: %d x %d", Width, Height));
  std::vector<uint32_t> Raster(static_cast<size_t>(Width) * Height);
  if (!TIFFReadRGBAImageOriented(Tiff, Width, Height, Raster.data(), ORIENTATION_TOPLEFT, 0))
    throw std::runtime_error(kUndecodable);
  TBitmap Bitmap(static_cast<int>(Width), static_cast<int>(Height));
  // libtiff hands out premultiplied alpha, so white shows through by adding 255 - alpha.
  for (uint32_t Y = 0; Y < Height; ++Y) {
    const uint32_t* Source = Raster.data() + static_cast<size_t>(Y) * Width;
    uint8_t* Target = Bitmap.Row(static_cast<int>(Y));
    for (uint32_t X = 0; X < Width; ++X, Target += 3) {
      const uint32_t Pixel = Source[X];
      const uint32_t Clear = 255 - TIFFGetA(Pixel);
      Target[0] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetR(Pixel) + Clear));
      Target[1] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetG(Pixel) + Clear));
      Target[2] = static_cast<uint8_t>(std::min<uint32_t>(255, TIFFGetB(Pixel) + Clear));
    }
  }
  Raster = {};
  return EncodeJpeg(Bitmap, kJpegQuality);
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
  const int Frames = FrameCount(Tiff.get());
  if (Frames > MaxFrames)
    throw EPageLimitError(
        Format("TIFF has %d frames, above [inference] max_pages %d", Frames, MaxFrames));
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

TBytes ConvertTiffToPdf(const TBytes& Data, int MaxFrames) {
  return BuildJpegPdf(DecodeTiffPages(Data, MaxFrames));
}

}  // namespace orv

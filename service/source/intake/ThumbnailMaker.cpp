#include "intake/ThumbnailMaker.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <semaphore>

#include "core/Logging.h"
#include "core/ServiceTempFolder.h"
#include "core/StrFormat.h"
#include "intake/PDFSupport.h"

namespace orv {

namespace {

constexpr int kMaxWidth = 160;
constexpr int kMaxHeight = 210;
constexpr int kPdfDpi = 45;
constexpr int kJpegQuality = 58;

// A document id ends up in a file name: anything but letters, digits, '-' and '_'
// becomes '_', so no id can reach outside the temporary folder.
std::string SafeNamePart(const std::string& Text) {
  std::string Out = Text;
  for (char& Ch : Out) {
    const bool Plain = (Ch >= 'A' && Ch <= 'Z') || (Ch >= 'a' && Ch <= 'z') ||
                       (Ch >= '0' && Ch <= '9') || Ch == '-' || Ch == '_';
    if (!Plain) Ch = '_';
  }
  return Out;
}

// A new private file "tavik_thumb_<id>_XXXXXX.pdf" in the service's temporary folder,
// holding Bytes; removed with the object.
class TTempPdf {
 public:
  TTempPdf(const std::string& DocumentId, const TBytes& Bytes) {
    std::string Template =
        ServiceTempFolder() + "tavik_thumb_" + SafeNamePart(DocumentId) + "_XXXXXX.pdf";
    const int Fd = ::mkstemps(Template.data(), 4);
    if (Fd < 0)
      throw EFileError(
          Format("Cannot create temporary file \"%s\". %s", Template, std::strerror(errno)));
    ::close(Fd);
    FPath = Template;
    try {
      WritePrivateFile(FPath, Bytes);
    } catch (...) {
      ::unlink(FPath.c_str());
      throw;
    }
  }
  ~TTempPdf() { ::unlink(FPath.c_str()); }
  TTempPdf(const TTempPdf&) = delete;
  TTempPdf& operator=(const TTempPdf&) = delete;
  const std::string& Path() const { return FPath; }

 private:
  std::string FPath;
};

// Drawing one can take a page's worth of memory (a PDF page is rendered whole), so at
// most two are drawn at once; further callers wait for a turn.
constexpr std::ptrdiff_t kDrawnAtOnce = 2;

class TDrawingTurn {
 public:
  TDrawingTurn() { Turns().acquire(); }
  ~TDrawingTurn() { Turns().release(); }
  TDrawingTurn(const TDrawingTurn&) = delete;
  TDrawingTurn& operator=(const TDrawingTurn&) = delete;

 private:
  static std::counting_semaphore<kDrawnAtOnce>& Turns() {
    static std::counting_semaphore<kDrawnAtOnce> Shared(kDrawnAtOnce);
    return Shared;
  }
};

TBytes ThumbnailOf(const TBitmap& Picture) {
  const auto Scaled = MakeScaledThumbnail(Picture);
  if (!Scaled) throw EImageError("Picture has no size");
  return BitmapToJpegBytes(*Scaled);
}

}  // namespace

bool IsPdfData(const TBytes& Data) {
  return Data.size() > 3 && std::memcmp(Data.data(), "%PDF", 4) == 0;
}

TBytes MakeThumbnail(const TBytes& Data, const std::string& DocumentId) {
  try {
    const TDrawingTurn Turn;
    return IsPdfData(Data) ? PdfThumbnail(Data, DocumentId) : ImageThumbnail(Data);
  } catch (const std::exception& Error) {
    LogDebugFmt("Thumbnail: doc %s could not be rendered: %s", DocumentId, Error.what());
  }
  return {};
}

TBytes PdfThumbnail(const TBytes& Data, const std::string& DocumentId) {
  const TTempPdf File(DocumentId, Data);
  const auto Page = RenderPdfPage(File.Path(), 0, kPdfDpi, true);
  if (!Page) throw EImageError("PDF page renders to an empty picture");
  return ThumbnailOf(*Page);
}

TBytes ImageThumbnail(const TBytes& Data) {
  // Only the thumbnail's pixels are ever held, whatever the picture's size.
  const TImageInfo Info = ReadImageInfo(Data);
  int Width = 0, Height = 0;
  if (!FitThumbnailSize(Info.Width, Info.Height, Width, Height))
    throw EImageError("Picture has no size");
  return BitmapToJpegBytes(DecodeImageReduced(Data, Width, Height));
}

bool FitThumbnailSize(int SourceWidth, int SourceHeight, int& Width, int& Height) {
  if (SourceWidth <= 0 || SourceHeight <= 0) return false;
  double Scale = static_cast<double>(kMaxWidth) / SourceWidth;
  if (SourceHeight * Scale > kMaxHeight) Scale = static_cast<double>(kMaxHeight) / SourceHeight;
  if (Scale > 1) Scale = 1;
  // The nudge keeps 160 / w * w from truncating to 159 through rounding error.
  Width = std::max(1, static_cast<int>(SourceWidth * Scale + 1e-9));
  Height = std::max(1, static_cast<int>(SourceHeight * Scale + 1e-9));
  return true;
}

std::unique_ptr<TBitmap> MakeScaledThumbnail(const TBitmap& Picture) {
  int Width = 0, Height = 0;
  if (!FitThumbnailSize(Picture.Width(), Picture.Height(), Width, Height)) return nullptr;
  return std::make_unique<TBitmap>(StretchBitmap(Picture, Width, Height));
}

TBytes BitmapToJpegBytes(const TBitmap& Bitmap) { return EncodeJpeg(Bitmap, kJpegQuality); }

}  // namespace orv

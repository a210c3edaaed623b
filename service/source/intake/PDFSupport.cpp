#include "intake/PDFSupport.h"

#include <malloc.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>
#include <poppler/GlobalParams.h>
#include <poppler/PDFDoc.h>
#include <poppler/goo/GooString.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/Logging.h"
#include "core/StrFormat.h"
#include "intake/PdfPageImage.h"

namespace orv {

std::mutex PdfiumLock;

namespace {

std::atomic<bool> GInitialized{false};

void PopplerMessage(const std::string& Message, void*) { LogFmt("PDF library: %s", Message); }

// poppler prints its complaints about damaged files on standard error unless told
// otherwise; they belong in the service log.
void RoutePopplerMessages() {
  static std::once_flag Once;
  std::call_once(Once, [] { poppler::set_debug_error_function(PopplerMessage, nullptr); });
}

// The library builds its global settings (font and encoding tables, read from disk) when
// its first document opens and drops them when its last one closes: for a service that
// opens one document at a time, once per document. A second claim on them, taken while
// a document is open (so that the front end's error routing, set by that document, is
// the one in force), keeps them for the life of the process.
void KeepLibrarySettings() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    static GlobalParamsIniter* Keeper = new GlobalParamsIniter(nullptr);  // lives to process end
    (void)Keeper;
  });
}

std::unique_ptr<poppler::document> CheckOpened(poppler::document* Opened) {
  std::unique_ptr<poppler::document> Document(Opened);
  if (!Document) throw EPdfOpenError(kPdfDamaged, kPdfDamagedReason);
  KeepLibrarySettings();
  if (Document->is_locked()) throw EPdfOpenError(kPdfEncrypted, kPdfEncryptedReason);
  return Document;
}

// A page image is some 11 MB at 200 dpi, and the library makes and frees several per
// page. With glibc's adaptive defaults such blocks often go back to the kernel after
// each page, and faulting the fresh memory in again costs more than the rendering; keep
// blocks up to 64 MB in the heap, and up to 128 MB of free heap, for the next page.
void KeepPageMemoryInHeap() {
  static std::once_flag Once;
  std::call_once(Once, [] {
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 128 << 20);
  });
}

struct TBoundedPage {
  double Dpi = 0;
  int Width = 0;
  int Height = 0;
};

// The highest resolution at which a page of Size keeps within kMaxPagePixels, and the
// page's pixel size there. Sides are rounded down, so their product never passes the
// bound; floating-point error is mended by taking a pixel off the longer side.
TBoundedPage BoundPageSize(const TPdfPageSize& Size) {
  TBoundedPage Result;
  Result.Dpi = 72.0 * std::sqrt(static_cast<double>(kMaxPagePixels) / (Size.Width * Size.Height));
  const double Width = std::floor(Size.Width * Result.Dpi / 72.0);
  const double Height = std::floor(Size.Height * Result.Dpi / 72.0);
  Result.Width = Width >= INT_MAX ? INT_MAX : static_cast<int>(Width);
  Result.Height = Height >= INT_MAX ? INT_MAX : static_cast<int>(Height);
  while (Result.Width > 0 && Result.Height > 0 &&
         static_cast<uint64_t>(Result.Width) * static_cast<uint64_t>(Result.Height) >
             kMaxPagePixels) {
    if (Result.Width >= Result.Height)
      --Result.Width;
    else
      --Result.Height;
  }
  return Result;
}

// What a page of Size is drawn as at Dpi (see TPdfDocument::RenderSize).
TPdfDocument::TRenderSize RenderSizeOf(const TPdfPageSize& Size, int Dpi) {
  TPdfDocument::TRenderSize Result;
  Result.Width = PointsToPixels(Size.Width, Dpi);
  Result.Height = PointsToPixels(Size.Height, Dpi);
  Result.Dpi = Dpi;
  if (Result.Width <= 0 || Result.Height <= 0) return Result;
  if (static_cast<uint64_t>(Result.Width) * static_cast<uint64_t>(Result.Height) >
      kMaxPagePixels) {
    const TBoundedPage Bounded = BoundPageSize(Size);
    Result.Width = Bounded.Width;
    Result.Height = Bounded.Height;
    Result.Dpi = Bounded.Dpi;
    Result.Bounded = true;
  }
  return Result;
}

}  // namespace

void CheckPdfPageLimit(int Pages, int MaxPages) {
  if (Pages > MaxPages)
    throw EPageLimitError(
        Format("PDF has %d pages, above [inference] max_pages %d", Pages, MaxPages));
}

struct TPdfDocument::TImpl {
  std::vector<char> Data;  // poppler reads bytes in place: they live as long as the document
  std::string FileName;    // of a document opened from a file
  std::unique_ptr<poppler::document> Document;
  // The same document in poppler's own model, opened on first use: the front end above
  // does not show a page's objects, which the single-image path reads.
  std::unique_ptr<PDFDoc> Model;

  PDFDoc* OpenModel() {
    if (!Model) {
      if (Data.empty())
        Model = std::make_unique<PDFDoc>(std::make_unique<GooString>(FileName));
      else
        Model = std::make_unique<PDFDoc>(
            new MemStream(Data.data(), 0, static_cast<Goffset>(Data.size()), Object(objNull)));
    }
    return Model->isOk() ? Model.get() : nullptr;
  }

  std::unique_ptr<poppler::page> Page(int PageIndex) const {
    if (PageIndex < 0 || PageIndex >= Document->pages())
      throw EPdfError(
          Format("Invalid page index: %d (PDF has %d pages)", PageIndex, Document->pages()));
    std::unique_ptr<poppler::page> Result(Document->create_page(PageIndex));
    if (!Result) throw EPdfError(Format("PDF page %d could not be read", PageIndex + 1));
    return Result;
  }

  TPdfPageSize PageSize(int PageIndex) const {
    const auto ThePage = Page(PageIndex);
    const poppler::rectf Box = ThePage->page_rect(poppler::crop_box);
    const auto Turn = ThePage->orientation();
    if (Turn == poppler::page::landscape || Turn == poppler::page::seascape)
      return {Box.height(), Box.width()};
    return {Box.width(), Box.height()};
  }

  // What page PageIndex is drawn as at Dpi, with the log line of a page the pixel bound
  // lowers.
  TPdfDocument::TRenderSize Planned(int PageIndex, int Dpi) const {
    const TPdfPageSize Size = PageSize(PageIndex);
    const TPdfDocument::TRenderSize Drawn = RenderSizeOf(Size, Dpi);
    if (Drawn.Bounded)
      LogFmt(
          "PDF page %d of %.0f x %.0f points would be %d x %d pixels at %d dpi, above %d "
          "megapixels: rendered at %.2f dpi as %d x %d pixels",
          PageIndex + 1, Size.Width, Size.Height, PointsToPixels(Size.Width, Dpi),
          PointsToPixels(Size.Height, Dpi), Dpi, kMaxPagePixels / 1'000'000, Drawn.Dpi,
          Drawn.Width, Drawn.Height);
    return Drawn;
  }

  // The page through the library's renderer, as Drawn says.
  std::unique_ptr<TBitmap> Rasterise(int PageIndex, const TPdfDocument::TRenderSize& Drawn,
                                     bool Grayscale) const {
    const int Width = Drawn.Width;
    const int Height = Drawn.Height;
    poppler::page_renderer Renderer;
    Renderer.set_paper_color(0xFFFFFFFF);
    Renderer.set_render_hint(poppler::page_renderer::antialiasing);
    Renderer.set_render_hint(poppler::page_renderer::text_antialiasing);
    Renderer.set_image_format(Grayscale ? poppler::image::format_gray8
                                        : poppler::image::format_bgr24);
    const auto ThePage = Page(PageIndex);
    poppler::image Image =
        Renderer.render_page(ThePage.get(), Drawn.Dpi, Drawn.Dpi, 0, 0, Width, Height);
    if (!Image.is_valid() || Image.width() != Width || Image.height() != Height)
      throw EPdfError(Format("PDF page %d could not be rendered", PageIndex + 1));

    // Made after rendering, once the library has freed its drawing surface, to lower the peak.
    auto Result = std::make_unique<TBitmap>(Width, Height);
    for (int Y = 0; Y < Height; ++Y) {
      const auto* Source = reinterpret_cast<const uint8_t*>(Image.const_data()) +
                           static_cast<size_t>(Image.bytes_per_row()) * static_cast<size_t>(Y);
      uint8_t* Target = Result->Row(Y);
      if (Grayscale) {
        for (int X = 0; X < Width; ++X, Target += 3) Target[0] = Target[1] = Target[2] = Source[X];
      } else {
        for (int X = 0; X < Width; ++X, Source += 3, Target += 3) {
          Target[0] = Source[2];
          Target[1] = Source[1];
          Target[2] = Source[0];
        }
      }
    }
    return Result;
  }
};

TPdfDocument::TPdfDocument(std::unique_ptr<TImpl> Impl) : FImpl(std::move(Impl)) {}
TPdfDocument::~TPdfDocument() = default;

std::unique_ptr<TPdfDocument> TPdfDocument::OpenFile(const std::string& FileName) {
  RoutePopplerMessages();
  auto Impl = std::make_unique<TImpl>();
  Impl->FileName = FileName;
  Impl->Document = CheckOpened(poppler::document::load_from_file(FileName));
  return std::unique_ptr<TPdfDocument>(new TPdfDocument(std::move(Impl)));
}

std::unique_ptr<TPdfDocument> TPdfDocument::OpenBytes(const TBytes& Data) {
  RoutePopplerMessages();
  if (Data.size() > static_cast<size_t>(INT_MAX))
    throw EPdfOpenError("PDF is too large", "it is too large");
  auto Impl = std::make_unique<TImpl>();
  Impl->Data.assign(Data.begin(), Data.end());
  Impl->Document = CheckOpened(poppler::document::load_from_raw_data(
      Impl->Data.data(), static_cast<int>(Impl->Data.size())));
  return std::unique_ptr<TPdfDocument>(new TPdfDocument(std::move(Impl)));
}

int TPdfDocument::PageCount() const { return FImpl->Document->pages(); }

TPdfPageSize TPdfDocument::PageSize(int PageIndex) const { return FImpl->PageSize(PageIndex); }

TPdfDocument::TRenderSize TPdfDocument::RenderSize(int PageIndex, int Dpi) const {
  return RenderSizeOf(PageSize(PageIndex), Dpi);
}

std::unique_ptr<TBitmap> TPdfDocument::RenderPage(int PageIndex, int Dpi, bool Grayscale,
                                                  double* RenderedDpi,
                                                  TPageDrawing Drawing) const {
  const TRenderSize Drawn = FImpl->Planned(PageIndex, Dpi);
  if (Drawn.Width <= 0 || Drawn.Height <= 0) return nullptr;
  if (RenderedDpi) *RenderedDpi = Drawn.Dpi;

  // An image page comes out grey either way: poppler draws a grey image with R = G = B.
  if (Drawing == TPageDrawing::Any) {
    if (PDFDoc* Model = FImpl->OpenModel()) {
      if (auto Page = DrawSingleImagePage(*Model, PageIndex, Drawn.Width, Drawn.Height))
        return Page;
    }
  }
  return FImpl->Rasterise(PageIndex, Drawn, Grayscale);
}

TBytes TPdfDocument::RenderPageJpeg(int PageIndex, int Dpi, bool Grayscale, int Quality) const {
  const TRenderSize Drawn = FImpl->Planned(PageIndex, Dpi);
  if (Drawn.Width <= 0 || Drawn.Height <= 0) return {};
  if (PDFDoc* Model = FImpl->OpenModel()) {
    // A single-image page goes from its decoded rows straight into the encoder, as grey
    // rows (R = G = B): no page picture is made.
    std::optional<TJpegRowEncoder> Jpeg;
    if (DrawSingleImagePageRows(
            *Model, PageIndex, Drawn.Width, Drawn.Height, [&](const uint8_t* Grey) {
              if (!Jpeg) Jpeg.emplace(Drawn.Width, Drawn.Height, Quality, TJpegRows::Grey);
              Jpeg->WriteRow(Grey);
            }))
      return Jpeg->Finish();
  }
  return EncodeJpeg(*FImpl->Rasterise(PageIndex, Drawn, Grayscale), Quality);
}

bool TPdfDocument::IsSingleImagePage(int PageIndex) const {
  const TPdfPageSize Size = PageSize(PageIndex);
  PDFDoc* Model = FImpl->OpenModel();
  // Drawn at one point per pixel, the size only matters to the scaling.
  return Model && DrawSingleImagePageRows(*Model, PageIndex,
                                          std::max(1, static_cast<int>(Size.Width)),
                                          std::max(1, static_cast<int>(Size.Height)),
                                          [](const uint8_t*) {});
}

std::string TPdfDocument::PageText(int PageIndex) const {
  const poppler::byte_array Utf8 = FImpl->Page(PageIndex)->text().to_utf8();
  std::string Text(Utf8.begin(), Utf8.end());
  // poppler ends every page with a form feed of its own; it is no character of the page.
  if (!Text.empty() && Text.back() == '\f') Text.pop_back();
  return Text;
}

bool InitializePDFium(const std::string&) {
  RoutePopplerMessages();
  KeepPageMemoryInHeap();
  GInitialized = true;
  return true;
}

void FinalizePDFium() { GInitialized = false; }

bool IsPDFiumInitialized() { return GInitialized; }

int PointsToPixels(double Points, int Dpi) {
  // nearbyint rounds halves to even in the default rounding mode.
  const double Pixels = std::nearbyint(Points * Dpi / 72.0);
  if (!(Pixels > 0)) return 0;
  return Pixels > INT_MAX ? INT_MAX : static_cast<int>(Pixels);
}

namespace {

void CheckReady(const std::string& FileName) {
  if (!IsPDFiumInitialized()) throw EPdfError(kPdfNotInitialized);
  if (!std::filesystem::is_regular_file(FileName))
    throw EPdfError(Format("PDF file not found: %s", FileName));
}

}  // namespace

std::unique_ptr<TBitmap> RenderPdfPage(const std::string& FileName, int PageIndex, int Dpi,
                                       bool Grayscale) {
  CheckReady(FileName);
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  const auto Document = TPdfDocument::OpenFile(FileName);
  if (Document->PageCount() == 0) throw EPdfError("PDF has no pages");
  return Document->RenderPage(PageIndex, Dpi, Grayscale);
}

int GetPdfPageCount(const std::string& FileName) {
  if (!IsPDFiumInitialized()) throw EPdfError(kPdfNotInitialized);
  if (!std::filesystem::exists(FileName)) return 0;
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  return TPdfDocument::OpenFile(FileName)->PageCount();
}

bool SaveBitmapAsJpeg(const TBitmap& Bitmap, const std::string& FileName, int Quality) {
  WritePrivateFile(FileName, EncodeJpeg(Bitmap, Quality));
  return true;
}

TPDFConversionOptions DefaultConversionOptions() { return {}; }

TPDFConversionResult ConvertPdfToJpegs(const std::string& PdfPath, const std::string& OutputDir,
                                       int Dpi) {
  TPDFConversionOptions Options = DefaultConversionOptions();
  Options.DPI = Dpi;
  return ConvertPdfToJpegsEx(PdfPath, OutputDir, Options);
}

TPDFConversionResult ConvertPdfToJpegsEx(const std::string& PdfPath, const std::string& OutputDir,
                                         const TPDFConversionOptions& Options) {
  TPDFConversionResult Result;
  try {
    if (!IsPDFiumInitialized()) {
      Result.ErrorMessage = kPdfNotInitialized;
      return Result;
    }
    if (!std::filesystem::is_regular_file(PdfPath)) {
      Result.ErrorMessage = Format("PDF file not found: %s", PdfPath);
      return Result;
    }
    const std::string BaseName = std::filesystem::path(PdfPath).stem().string();
    std::lock_guard<std::mutex> Guard(PdfiumLock);
    const auto Document = TPdfDocument::OpenFile(PdfPath);
    return ConvertPdfDocumentToJpegs(*Document, BaseName, OutputDir, Options);
  } catch (const std::exception& Error) {
    Result.ErrorMessage = Error.what();
  }
  return Result;
}

TPDFConversionResult ConvertPdfDocumentToJpegs(const TPdfDocument& Document,
                                               const std::string& BaseName,
                                               const std::string& OutputDir,
                                               const TPDFConversionOptions& Options) {
  TPDFConversionResult Result;
  try {
    std::filesystem::create_directories(OutputDir);
    std::string Folder = OutputDir;
    if (Folder.empty() || Folder.back() != '/') Folder += '/';
    Result.PageCount = Document.PageCount();
    if (Result.PageCount == 0) {
      Result.ErrorMessage = "PDF has no pages";
      return Result;
    }
    Result.OutputFiles.assign(static_cast<size_t>(Result.PageCount), std::string());
    for (int Page = 1; Page <= Result.PageCount; ++Page) {
      const TBytes Jpeg =
          Document.RenderPageJpeg(Page - 1, Options.DPI, Options.GrayScale, Options.JpegQuality);
      // A resolution too low for a single pixel leaves nothing to save.
      if (Jpeg.empty())
        throw EPdfError(
            Format("PDF page %d renders to an empty picture at %d dpi", Page, Options.DPI));
      const std::string Path =
          Folder + Format("%s%s%3.3d.jpg", BaseName, Options.OutputPrefix, Page);
      WritePrivateFile(Path, Jpeg);
      Result.OutputFiles[static_cast<size_t>(Page - 1)] = Path;
    }
    Result.Success = true;
  } catch (const std::exception& Error) {
    Result.ErrorMessage = Error.what();
  }
  return Result;
}

}  // namespace orv

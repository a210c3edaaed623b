#pragma once
// PDF pages as pictures and as text, over the poppler library. Every use of the library
// is serialised by one process-wide lock, PdfiumLock: the routines below take it from
// before a document is opened until after it is closed, and never call each other while
// holding it. TPdfDocument is the thin layer over poppler; its users hold the lock for
// the whole life of the object. Loading and unloading the library (InitializePDFium,
// FinalizePDFium) do not take the lock.

#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/MiscUtils.h"
#include "intake/Bitmap.h"

namespace orv {

// Held for all PDF library work, process-wide.
extern std::mutex PdfiumLock;

class EPdfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The library cannot open the document at all. Reason is the why alone ("it is protected
// by a password"); what() is the whole message (kPdfDamaged, kPdfEncrypted).
class EPdfOpenError : public EPdfError {
 public:
  EPdfOpenError(const std::string& Message, std::string Reason)
      : EPdfError(Message), FReason(std::move(Reason)) {}
  const std::string& Reason() const { return FReason; }

 private:
  std::string FReason;
};

// Messages the PDF routines raise or report.
inline constexpr const char* kPdfNotInitialized =
    "PDFium library not initialized. Call InitializePDFium first.";
inline constexpr const char* kPdfDamagedReason = "file is damaged or not a PDF";
inline constexpr const char* kPdfEncryptedReason = "it is protected by a password";
inline constexpr const char* kPdfDamaged = "PDF could not be opened: file is damaged or not a PDF";
inline constexpr const char* kPdfEncrypted =
    "PDF could not be opened: it is protected by a password";

// The most pixels one rendered page may have. A page that would be larger at the asked
// resolution is drawn at the highest resolution that keeps it within the bound.
inline constexpr uint64_t kMaxPagePixels = 40'000'000;

// A document that no later attempt could read better, as its bytes never change: it
// cannot be opened as a PDF or picture at all, a PDF opens without pages, or it is above
// a bound below. Recognition hands it on at once with the reason instead of retrying.
class EUnreadableDocument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A document with more pages (a PDF) or frames (a TIFF) than [inference] max_pages. It is
// refused before anything is rendered.
class EPageLimitError : public EUnreadableDocument {
 public:
  using EUnreadableDocument::EUnreadableDocument;
};

// Raises EPageLimitError "PDF has %d pages, above [inference] max_pages %d" when Pages is
// above MaxPages.
void CheckPdfPageLimit(int Pages, int MaxPages);

// How RenderPage may draw a page.
enum class TPageDrawing {
  Any,        // a page that is one full-page grey or bilevel image and nothing else is
              // drawn by scaling that image (see PdfPageImage.h); others are rasterised
  Rasterise,  // always through the PDF library's renderer
};

struct TPdfPageSize {
  double Width = 0;  // points, as the page is displayed (/Rotate 90 or 270 swaps the sides)
  double Height = 0;
};

// One open PDF document. Not thread-safe: the caller holds PdfiumLock from opening until
// the object is destroyed.
class TPdfDocument {
 public:
  // Raise EPdfOpenError kPdfDamaged or kPdfEncrypted when the document cannot be read.
  static std::unique_ptr<TPdfDocument> OpenFile(const std::string& FileName);
  // Keeps its own copy of Data.
  static std::unique_ptr<TPdfDocument> OpenBytes(const TBytes& Data);
  ~TPdfDocument();
  TPdfDocument(const TPdfDocument&) = delete;
  TPdfDocument& operator=(const TPdfDocument&) = delete;

  int PageCount() const;
  // PageIndex 0-based and valid (checked: EPdfError otherwise).
  TPdfPageSize PageSize(int PageIndex) const;
  // The whole page drawn at Dpi on white, annotations included, grey or colour, as
  // PointsToPixels(width) x PointsToPixels(height) pixels; nullptr when a side comes
  // to 0 pixels. A page above kMaxPagePixels at Dpi is drawn instead at the highest
  // resolution R that keeps floor(width x R / 72) x floor(height x R / 72) within the
  // bound, with a log line. RenderedDpi, when given, receives the resolution used.
  // Drawing chooses whether a single-image page may skip the renderer.
  std::unique_ptr<TBitmap> RenderPage(int PageIndex, int Dpi, bool Grayscale,
                                      double* RenderedDpi = nullptr,
                                      TPageDrawing Drawing = TPageDrawing::Any) const;
  // The page as RenderPage draws it, encoded as EncodeJpeg encodes that picture at
  // Quality, byte for byte; empty when RenderPage gives nullptr. A single-image page is
  // encoded from its rows as they are drawn, without a whole page picture.
  TBytes RenderPageJpeg(int PageIndex, int Dpi, bool Grayscale, int Quality) const;
  // What RenderPage draws page PageIndex as at Dpi, found without drawing: its pixel
  // size (a side of 0 when RenderPage gives nullptr), the resolution used, and whether
  // kMaxPagePixels lowered it. A bounded page is the same picture at every Dpi that
  // bounds it.
  struct TRenderSize {
    int Width = 0;
    int Height = 0;
    double Dpi = 0;
    bool Bounded = false;
  };
  TRenderSize RenderSize(int PageIndex, int Dpi) const;
  // Whether RenderPage draws the page by scaling its one image (TPageDrawing::Any).
  bool IsSingleImagePage(int PageIndex) const;
  // Every character of the page, UTF-8, lines ended by line feeds.
  std::string PageText(int PageIndex) const;

 private:
  struct TImpl;
  explicit TPdfDocument(std::unique_ptr<TImpl> Impl);
  std::unique_ptr<TImpl> FImpl;
};

struct TPDFConversionOptions {
  int32_t DPI = 150;
  int32_t JpegQuality = 90;  // 1..100
  bool GrayScale = false;
  std::string OutputPrefix = "page_";
};

struct TPDFConversionResult {
  bool Success = false;
  std::vector<std::string> OutputFiles;  // one per page, in page order
  int32_t PageCount = 0;
  std::string ErrorMessage;  // empty on success
};

// Marks the library usable; true. The library is linked in, so LibraryPath (kept for
// callers that name one) is ignored. Also routes the library's own error printing
// into the service log, and (once per process) tunes glibc's malloc to keep freed
// page-sized blocks in the heap: see KeepPageMemoryInHeap in the .cpp.
bool InitializePDFium(const std::string& LibraryPath = {});
void FinalizePDFium();
bool IsPDFiumInitialized();

// Points x Dpi / 72, rounded to the nearest integer, halves to the even neighbour.
int PointsToPixels(double Points, int Dpi);

// A new bitmap of page PageIndex (0-based), as TPdfDocument::RenderPage draws it;
// nullptr when a side rounds to 0 pixels.
// Raises kPdfNotInitialized, "PDF file not found: %s", "PDF has no pages",
// "Invalid page index: %d (PDF has %d pages)", or the open errors above.
std::unique_ptr<TBitmap> RenderPdfPage(const std::string& FileName, int PageIndex, int Dpi,
                                       bool Grayscale);

// Number of pages; 0 for a missing file. Raises kPdfNotInitialized and the open errors.
int GetPdfPageCount(const std::string& FileName);

// Bitmap as a JPEG file at Quality, created private (mode 0600); true. Failures raise.
bool SaveBitmapAsJpeg(const TBitmap& Bitmap, const std::string& FileName, int Quality);

TPDFConversionOptions DefaultConversionOptions();

// ConvertPdfToJpegsEx with the default options at Dpi.
TPDFConversionResult ConvertPdfToJpegs(const std::string& PdfPath, const std::string& OutputDir,
                                       int Dpi);

// Every page of PdfPath as "<OutputDir>/<base name><OutputPrefix><nnn>.jpg" (fax.pdf:
// faxpage_001.jpg and on), one page image in memory at a time. Never raises: failures
// end with Success false and ErrorMessage; pages written before a failure stay.
TPDFConversionResult ConvertPdfToJpegsEx(const std::string& PdfPath, const std::string& OutputDir,
                                         const TPDFConversionOptions& Options);

// The same for a document the caller has open (and holds PdfiumLock for), its pages named
// after BaseName as ConvertPdfToJpegsEx names them after the file's base name; OutputDir
// is made when missing. Never raises.
TPDFConversionResult ConvertPdfDocumentToJpegs(const TPdfDocument& Document,
                                               const std::string& BaseName,
                                               const std::string& OutputDir,
                                               const TPDFConversionOptions& Options);

}  // namespace orv

/*
 * Attaches a faxed document to a Kroll patient as a script image, shrinking it first when needed.
 * AttachScriptImage wraps a non-PDF picture into a one-page PDF through ImageToPdf and hands
 * anything above kKrollAttachLimit to CompactPdf. It then fills a CreateScriptImage request and
 * sends it through the box, turning each refusal into one logged line and a 0 result. CompactPdf
 * walks the dpi and quality ladder rung by rung and asks a TPageCompactor for every page. The
 * compactor takes PdfiumLock for one page at a time and keeps the encodings of pages that hit the
 * renderer's pixel bound for later rungs.
 */
#include "kroll/KrollImageAttach.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/InferenceSettings.h"
#include "core/StrFormat.h"
#include "intake/Bitmap.h"
#include "intake/PDFSupport.h"
#include "intake/ThumbnailMaker.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/link/KrollBox.h"

namespace orv {

namespace {

// Both ladders run from largest to smallest, with dpi as the outer loop and quality as the inner,
// so the first rung that fits is the best-looking one tried; TPageCompactor stores bounded
// encodings by position in kCompactQualities, so this order is also its cache order.
constexpr std::array<int, 7> kCompactDpis = {150, 125, 100, 80, 65, 50, 40};
constexpr std::array<int, 5> kCompactQualities = {70, 60, 50, 40, 30};

// A picture that states no resolution is taken for a fax page; its re-encoding matches
// the TIFF pages of intake.
constexpr double kDefaultPictureDpi = 200;
constexpr int kPictureJpegQuality = 85;

constexpr const char* kPdfMimeType = "application/pdf";

void Report(const KrollLogProc& Log, const std::string& Line) {
  if (Log) Log(Line);
}

// Opens the whole document under the lock only to count its pages; the lock is released on return,
// before any rendering.
int PageCountOf(const TBytes& Pdf) {
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  return TPdfDocument::OpenBytes(Pdf)->PageCount();
}

// Points are pixels times 72 over the resolution used: 1275 px drawn at 150 dpi gives 612 pt, and
// the same page drawn at 100 dpi is 850 px, again 612 pt.
TCompactPdfPage EncodePage(const TBitmap& Bitmap, double RenderedDpi, int Quality) {
  TCompactPdfPage Page;
  Page.Jpeg = EncodeJpeg(Bitmap, Quality);
  Page.WidthPx = Bitmap.Width();
  Page.HeightPx = Bitmap.Height();
  // A huge page comes out at a lower resolution than asked; its size in points must
  // follow the one used.
  Page.WidthPt = Bitmap.Width() * 72.0 / RenderedDpi;
  Page.HeightPt = Bitmap.Height() * 72.0 / RenderedDpi;
  return Page;
}

// The pages of one compaction, drawn one at a time so other PDF work is never held up for
// a whole rung. A page above the renderer's pixel bound is the same picture at every
// resolution that bounds it: it is drawn once, encoded at every quality of the ladder,
// and those encodings serve each later rung that bounds it too.
class TPageCompactor {
 public:
  explicit TPageCompactor(const TBytes& Pdf) : FPdf(Pdf) {}

  // Reopens the document from FPdf on each call, so the lock is held for one page only. RenderSize
  // tells whether Dpi would exceed the pixel bound; a bounded page already in FBounded is served
  // from there without drawing, and otherwise RenderPage draws it and writes the resolution it
  // really used into RenderedDpi.
  TCompactPdfPage Page(int PageIndex, int Dpi, size_t QualityIndex) {
    std::unique_ptr<TBitmap> Bitmap;
    double RenderedDpi = Dpi;
    bool Bounded = false;
    const std::vector<TCompactPdfPage>* Drawn = nullptr;
    {
      std::lock_guard<std::mutex> Guard(PdfiumLock);
      const auto Document = TPdfDocument::OpenBytes(FPdf);
      Bounded = Document->RenderSize(PageIndex, Dpi).Bounded;
      const auto Found = FBounded.find(PageIndex);
      if (Bounded && Found != FBounded.end())
        Drawn = &Found->second;
      else
        Bitmap = Document->RenderPage(PageIndex, Dpi, true, &RenderedDpi);
    }
    if (Drawn) return (*Drawn)[QualityIndex];
    if (!Bitmap)
      throw EPdfError(Format("Page %d of the PDF has no area at %d dpi", PageIndex + 1, Dpi));
    if (!Bounded) {
      // Lower resolutions never reach the bound again.
      FBounded.erase(PageIndex);
      return EncodePage(*Bitmap, RenderedDpi, kCompactQualities[QualityIndex]);
    }
    // Reached only when the page is bounded and not yet cached, so the entry is new and empty: all
    // five qualities are encoded now. Example: a bounded page at 150 dpi, quality index 0, costs
    // one drawing and five encodings, and indices 1 to 4 at 150 dpi cost none.
    std::vector<TCompactPdfPage>& Encoded = FBounded[PageIndex];
    for (const int Quality : kCompactQualities)
      Encoded.push_back(EncodePage(*Bitmap, RenderedDpi, Quality));
    return Encoded[QualityIndex];
  }

 private:
  // A reference to the caller's bytes: the compactor must not outlive Source.
  const TBytes& FPdf;
  // Page index -> its bounded picture at each quality of the ladder, in ladder order.
  std::map<int, std::vector<TCompactPdfPage>> FBounded;
};

// A stated resolution of 1 or less counts as none: a picture 1600 px wide stating 0 dpi becomes
// 1600 × 72 / 200 = 576 pt wide.
double PictureDpi(double Stated) { return Stated > 1 ? Stated : kDefaultPictureDpi; }

}  // namespace

bool CompactPdf(const TBytes& Source, int64_t MaxBytes, int MaxPages, TBytes& Pdf,
                std::string& Info) {
  // Both outputs are cleared first, so every early false return leaves Pdf empty.
  Pdf.clear();
  Info.clear();
  if (!IsPdfData(Source)) {
    Info = "source is not a PDF";
    return false;
  }
  if (!IsPDFiumInitialized()) throw EPdfError(kPdfNotInitialized);
  const int Pages = PageCountOf(Source);
  if (Pages == 0) {
    Info = "PDF has no pages";
    return false;
  }
  try {
    // Only the page-limit error becomes a false return; the PDF library's errors, here and from
    // PageCountOf, reach the caller.
    CheckPdfPageLimit(Pages, MaxPages);
  } catch (const EPageLimitError& Error) {
    Info = Error.what();
    return false;
  }
  TPageCompactor Compactor(Source);
  for (const int Dpi : kCompactDpis) {
    for (size_t QualityIndex = 0; QualityIndex < kCompactQualities.size(); ++QualityIndex) {
      const int Quality = kCompactQualities[QualityIndex];
      std::vector<TCompactPdfPage> List;
      List.reserve(static_cast<size_t>(Pages));
      for (int Index = 0; Index < Pages; ++Index)
        List.push_back(Compactor.Page(Index, Dpi, QualityIndex));
      // Each rung builds the whole PDF anew and overwrites Pdf and Info, so a run where nothing
      // fits leaves the last rung's result behind.
      Pdf = BuildJpegPdf(List);
      Info =
          Format("%d page(s), %d dpi, JPEG quality %d, %d bytes", Pages, Dpi, Quality, Pdf.size());
      // An empty build never counts as fitting. Example: with MaxBytes 3000000, a 3400000-byte PDF
      // at 150 dpi and quality 70 moves on to quality 60 at the same dpi.
      if (!Pdf.empty() && static_cast<int64_t>(Pdf.size()) <= MaxBytes) return true;
    }
  }
  return false;
}

// Reads the picture's header first; its resolution on each axis sets the page size on that axis,
// whichever branch produces the JPEG.
TBytes ImageToPdf(const TBytes& Image) {
  const TImageInfo Info = ReadImageInfo(Image);
  TCompactPdfPage Page;
  if (Info.JpegComponents == 3) {
    // The page's image is declared DeviceRGB: only a three-component JPEG fits as it is.
    Page.Jpeg = Image;
    Page.WidthPx = Info.Width;
    Page.HeightPx = Info.Height;
  } else {
    const TBitmap Picture = DecodeImage(Image);
    Page.Jpeg = EncodeJpeg(Picture, kPictureJpegQuality);
    Page.WidthPx = Picture.Width();
    Page.HeightPx = Picture.Height();
  }
  Page.WidthPt = Page.WidthPx * 72.0 / PictureDpi(Info.DpiX);
  Page.HeightPt = Page.HeightPx * 72.0 / PictureDpi(Info.DpiY);
  return BuildJpegPdf({Page});
}

// Checks run in a set order: empty bytes, picture wrapping, size limit, patient id, then client.
// Connection errors and the PDF library's errors from compaction leave by exception, while a
// failed send becomes a logged 0.
int32_t AttachScriptImage(TKrollBox* Box, const TBytes& Image, int32_t PageCount,
                          const std::string& Comment, double ScanDate, int32_t PatientId,
                          const KrollLogProc& Log) {
  if (Image.empty()) {
    Report(Log, "script image not sent: no image bytes");
    return 0;
  }

  // Kroll is told the content is a PDF, so a picture goes as one; a picture above the
  // limit is left to the size step below, which refuses it.
  TBytes Pdf = Image;
  int32_t Pages = PageCount;
  // A non-PDF above the limit skips wrapping and reaches CompactPdf unchanged, which answers
  // "source is not a PDF" and so refuses it.
  if (!IsPdfData(Image) && Image.size() <= static_cast<size_t>(kKrollAttachLimit)) {
    try {
      Pdf = ImageToPdf(Image);
    } catch (const std::exception& Error) {
      Report(Log, Format("script image not sent: %d bytes are neither a PDF nor a readable "
                         "picture (%s); ToDo will be created without attached fax image",
                         Image.size(), Error.what()));
      return 0;
    }
    Pages = 1;
    Report(Log, Format("script image picture of %d bytes wrapped as a one-page PDF of %d bytes",
                       Image.size(), Pdf.size()));
  }

  if (Pdf.size() > static_cast<size_t>(kKrollAttachLimit)) {
    TBytes Compacted;
    std::string Info;
    if (!CompactPdf(Pdf, kKrollAttachLimit, GetTavikBackendSettings().MaxPages, Compacted, Info)) {
      Report(Log, Format("script image not sent: %d bytes exceeds safe Kroll attach limit %d "
                         "bytes and could not be compacted (%s); ToDo will be created without "
                         "attached fax image",
                         Pdf.size(), kKrollAttachLimit, Info));
      return 0;
    }
    Report(Log, Format("script image compacted for Kroll attach: %d bytes -> %d bytes (%s)",
                       Pdf.size(), Compacted.size(), Info));
    Pdf = std::move(Compacted);
  }

  if (PatientId <= 0) {
    Report(Log,
           "script image not sent: Kroll requires a patient id and none is known (set [kroll] "
           "unknown_patient_id, or create an \"Unknown, Newrx\" patient)");
    return 0;
  }

  // Taken before Pdf is moved into the request, so the log lines report the size that was sent.
  const size_t Size = Pdf.size();
  TCreateScriptImageRequest Request;
  Request.RequestData = std::make_unique<TCreateScriptImageRequestData>();
  TCreateScriptImageRequestData& Data = *Request.RequestData;
  Data.ScanDate = ScanDate;
  Data.ScanDateSpecified = true;
  Data.PatId = PatientId;
  Data.PatIdSpecified = true;
  Data.DocId = 0;
  Data.DocIdSpecified = false;
  Data.ScriptImage = std::move(Pdf);
  Data.PageCount = Pages;
  Data.PageCountSpecified = true;
  Data.ContentMimeType = kPdfMimeType;
  Data.ScriptImageType = scriptimagetypeScriptImageTypeDocOriginalRx;
  Data.GenericLabelItem = GenericLabelItem{0};
  Data.Comment = Comment;

  if (!Box) {
    Report(Log, "script image not sent: no Kroll connection");
    return 0;
  }
  // Outside the try: a failure to connect reaches the caller instead of becoming a logged 0.
  Box->BlockingConnect();
  std::unique_ptr<TProtoMessage> Answer;
  try {
    Answer = Box->SendAndGetResponse(Request);
  } catch (const std::exception& Error) {
    Report(Log, Format("script image failed: %s (%d bytes, %d page(s)); ToDo will be created "
                       "without attached fax image",
                       Error.what(), Size, Pages));
    return 0;
  }
  const auto* Response = dynamic_cast<const TCreateScriptImageResponse*>(Answer.get());
  if (!Response) {
    Report(Log, "script image failed: no response from Kroll");
    return 0;
  }
  if (!Response->ResponseData) {
    Report(Log, "script image failed: response carried no ResponseData");
    return 0;
  }
  const TCreateScriptImageResponseData& Result = *Response->ResponseData;
  if (!Result.IsAccepted) {
    Report(Log,
           Format("script image REJECTED by Kroll (response type %d, patient %d, %d bytes, "
                  "%d page(s), %s)",
                  static_cast<int>(Result.ResponseType), PatientId, Size, Pages, kPdfMimeType));
    return 0;
  }
  Report(Log, Format("script image accepted id=%d for patient %d (%d bytes, %d page(s), %s)",
                     Result.ScriptImageId, PatientId, Size, Pages, kPdfMimeType));
  return Result.ScriptImageId;
}

}  // namespace orv

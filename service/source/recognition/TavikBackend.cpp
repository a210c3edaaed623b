/*
 * Turns one uploaded document into page image files, classifies every page, drops class-12 pages
 * whose verdict is trusted, and queues a single model request for the rest, whose completion
 * builds the result. In vision mode the page images go to the model; in tesseract_llm mode
 * Tesseract reads them here and only its text is sent for structuring. Each scan's outcome,
 * whether a result, a skipped result or an error, reaches the caller's handler at most once
 * through TOnceHandler. The endpoint URL and key, and the replaceable page classifier, are shared
 * by every scan and read under their own locks. The temporary files are removed on each of these
 * paths.
 */
#include "recognition/TavikBackend.h"

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "core/AsyncHttp.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ServiceTempFolder.h"
#include "core/StrFormat.h"
#include "intake/Bitmap.h"
#include "intake/PDFSupport.h"
#include "intake/TiffSupport.h"
#include "platform/PrivateFiles.h"
#include "recognition/ImageMagickPreprocessor.h"
#include "recognition/PromptLoader.h"
#include "recognition/RxClassifier.h"
#include "recognition/ScanResult.h"
#include "recognition/TavikClassPrompts.h"
#include "recognition/TavikClient.h"
#include "recognition/TesseractOCR.h"
#include "store/DocLogger.h"
#include "store/StoreBatch.h"

namespace orv {

namespace {

namespace fs = std::filesystem;

// The URL and key share one lock, and the getters below hand out copies.
struct TEndpointState {
  std::mutex Lock;
  std::string Url;
  std::string Key;
};

TEndpointState& Endpoint() {
  // A function-local static is initialised once, even when first reached from several threads at
  // the same time.
  static TEndpointState* Instance = new TEndpointState;  // lives to process end
  return *Instance;
}

std::atomic<bool> GKeyDerived{false};
std::atomic<bool> GUrlConfigured{false};

// GClassifier stays empty until SetPageClassifier gives it a function; while it is empty,
// ClassifyPage does the work.
std::mutex GClassifierLock;
TPageClassifier GClassifier;

// Compared exactly with the OcrMode setting; any other value selects vision mode.
const char* const kTesseractMode = "tesseract_llm";
// Placed only between two pages' texts, never before the first.
const char* const kPageSeparator = "\r\n---\r\n";

// Hands the scan's outcome to the caller's handler once; later outcomes (a failure
// noticed after the handler ran) are dropped.
class TOnceHandler {
 public:
  explicit TOnceHandler(TScanResultHandler Handler) : FHandler(std::move(Handler)) {}
  bool Delivered() const { return FDelivered.load(); }
  void Deliver(std::unique_ptr<nlohmann::ordered_json> Result, const std::string& ErrorMessage) {
    // exchange lets the first caller win even when two threads race. The flag is set before the
    // handler runs, so a handler that raises still counts as delivered, and ProcessScan then only
    // logs the error.
    if (FDelivered.exchange(true)) return;
    FHandler(std::move(Result), ErrorMessage);
  }

 private:
  TScanResultHandler FHandler;
  std::atomic<bool> FDelivered{false};
};

// Held by the completion of one scan's request.
struct TScanState {
  // The completion lambda holds this state through a shared pointer, so it lives until the request
  // ends; Pages is kept so its files can be removed then.
  std::shared_ptr<TOnceHandler> Handler;
  std::string ScanId;
  TPreparedPages Pages;
  int TotalPages = 0;
  TDateTime StartTime{};
  std::string PromptText;
  TRxClassifyResult PromptClass;
  bool Tesseract = false;
  // Filled only when Tesseract is set.
  std::string CombinedText;
};

// A document id comes from outside: only these characters may reach a file name.
std::string SafeTag(const std::string& Tag) {
  // Length is kept and every other character becomes '_': "a/b c" gives "a_b_c". "a/b" and "a.b"
  // give the same tag; ProcessScan appends a GUID, which keeps such files apart.
  std::string Safe = Tag;
  for (char& C : Safe)
    if (!std::isalnum(static_cast<unsigned char>(C)) && C != '-' && C != '_') C = '_';
  return Safe;
}

// A new GUID as 32 upper-case hex digits.
std::string CompactGuid() {
  std::string Guid;
  // Dashes and braces are dropped and letters upper-cased, whichever of these forms NewGuidString
  // gives.
  for (char C : NewGuidString())
    if (C != '-' && C != '{' && C != '}')
      Guid += static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return Guid;
}

void MakePrivateFolder(const std::string& Path) {
  // An existing folder is accepted as it is, with no check of its mode; a new folder gets 0700
  // less the process umask.
  if (mkdir(Path.c_str(), 0700) != 0 && errno != EEXIST)
    throw EFileError(
        Format("Cannot create folder %s: %s", Path, std::string(std::strerror(errno))));
}

// The extension that names Content's picture type, among those sent to the model as they
// are; empty for anything else.
std::string PictureExtension(const TBytes& Content) {
  // The length test comes first, so content shorter than a signature is never read past its end.
  const auto StartsWith = [&Content](size_t Offset, std::string_view Magic) {
    return Content.size() >= Offset + Magic.size() &&
           std::memcmp(Content.data() + Offset, Magic.data(), Magic.size()) == 0;
  };
  if (StartsWith(0, "\xFF\xD8\xFF")) return ".jpg";
  if (StartsWith(0, "\x89PNG\r\n\x1A\n")) return ".png";
  if (StartsWith(0, "GIF87a") || StartsWith(0, "GIF89a")) return ".gif";
  // WebP needs both the container tag at offset 0 and the form tag at offset 8.
  if (StartsWith(0, "RIFF") && StartsWith(8, "WEBP")) return ".webp";
  return {};
}

// The written PDF, opened once for its page count and its pages; the caller holds
// PdfiumLock. Pages are counted before any is rendered. A PDF that does not open, or opens
// without pages, is as unreadable on every later attempt.
std::unique_ptr<TPdfDocument> OpenCountedPdf(const std::string& PdfPath, int MaxPages) {
  if (!IsPDFiumInitialized()) throw EPdfError(kPdfNotInitialized);
  // A missing file is reported as having no pages.
  if (!fs::exists(PdfPath)) throw EUnreadableDocument("PDF has no pages");
  std::unique_ptr<TPdfDocument> Document;
  try {
    Document = TPdfDocument::OpenFile(PdfPath);
  } catch (const EPdfOpenError& Error) {
    throw EUnreadableDocument(Format("PDF cannot be read: %s", Error.Reason()));
  }
  const int Pages = Document->PageCount();
  if (Pages == 0) throw EUnreadableDocument("PDF has no pages");
  CheckPdfPageLimit(Pages, MaxPages);
  return Document;
}

// The PDF of a TIFF; a TIFF the converter refuses is refused for good (its reason kept).
TBytes TiffAsPdf(const TBytes& Content, int MaxPages) {
  try {
    return ConvertTiffToPdf(Content, MaxPages);
  } catch (const EUnreadableDocument&) {
    throw;
  } catch (const std::runtime_error& Error) {
    throw EUnreadableDocument(Error.what());
  }
}

// A BMP as a JPEG; one that does not decode is refused for good.
TBytes BmpAsJpeg(const TBytes& Content) {
  try {
    return EncodeJpeg(DecodeBmp(Content), 90);
  } catch (const std::runtime_error& Error) {
    throw EUnreadableDocument(Error.what());
  }
}

void RemoveFile(const std::string& Path) {
  std::error_code Error;
  // Failures are ignored through the error_code overload, and an empty path, such as an unset
  // TempPdfPath, is skipped.
  if (!Path.empty()) fs::remove(Path, Error);
}

TRxClassifyResult ClassifyWithCurrent(const std::string& PageFile) {
  // The function is copied under the lock and called outside it, so a slow classifier does not
  // block SetPageClassifier, and a replacement made during the call does not affect this page.
  TPageClassifier Classifier;
  {
    std::lock_guard Lock(GClassifierLock);
    Classifier = GClassifier;
  }
  return Classifier ? Classifier(PageFile) : ClassifyPage(PageFile);
}

bool UsesGenericPrompt(const TRxClassifyResult& PromptClass) {
  // True for a failed classification and for a class-12 verdict kept as untrusted, which Select
  // marks with UseDefaultPrompt.
  return !PromptClass.Success || PromptClass.UseDefaultPrompt;
}

void LogClassDecision(const std::string& ScanId, const TPageSelection& Selection, int TotalPages,
                      const std::string& Prompt) {
  // Files holds only the kept pages, so its size plus DroppedCount equals TotalPages.
  DocLog(ScanId, "Class decision: class %d (%s); OCR %d of %d page(s), %d dropped",
         Selection.PromptClass.ClassId, Selection.PromptClass.Description,
         static_cast<int>(Selection.Files.size()), TotalPages, Selection.DroppedCount);
  DocLog(ScanId, "LLM prompt: %s", AbbreviateForLog(Prompt));
}

void LogDroppedPages(const TPageSelection& Selection, int TotalPages) {
  if (Selection.DroppedCount > 0)
    LogFmt("Dropped %d non-prescription/cover page(s) (class 12); OCR %d of %d page(s)",
           Selection.DroppedCount, static_cast<int>(Selection.Files.size()), TotalPages);
}

// Every page dropped: the skipped result, no model request.
void DeliverSkipped(const TScanState& State, TPageSelection& Selection, int64_t ElapsedMs) {
  // The files go first; the history lines and the decision line are committed together before the
  // handler runs, so they are stored before the caller sees the result.
  State.Pages.Cleanup();
  TStoreBatch Batch("scan " + State.ScanId + " skipped");
  Selection.WriteHistory(State.ScanId);
  DocLog(State.ScanId,
         "Class decision: all %d page(s) are non-prescription/cover (class 12); OCR skipped",
         State.TotalPages);
  Batch.Commit();
  State.Handler->Deliver(std::make_unique<nlohmann::ordered_json>(BuildSkippedScanResult(
                             Selection.NonRxClass, State.TotalPages, ElapsedMs, State.ScanId)),
                         "");
}

// The end of a scan whose request was queued; runs once, on the thread that finished it.
void CompleteScan(const TScanState& State, const TTavikResponse& Response) {
  State.Pages.Cleanup();
  // One format string serves both the service log and the document log.
  const char* Done =
      State.Tesseract ? "LLM structuring completed in %d ms" : "Vision OCR completed in %d ms";
  LogFmt(Done, Response.ElapsedMs);
  // The answer's history lines (and what reading it stores) in one commit, made before the
  // outcome is handed on.
  TStoreBatch Batch("scan " + State.ScanId + " answer");
  DocLog(State.ScanId, Done, Response.ElapsedMs);
  // On every path the batch is committed before Deliver, so the history is stored before the
  // caller hears of the outcome.
  if (!Response.Success) {
    Batch.Commit();
    State.Handler->Deliver(nullptr, Response.ErrorMessage);
    return;
  }
  DocLog(State.ScanId, "LLM JSON answer: %s", Response.Content);
  std::unique_ptr<nlohmann::ordered_json> Result;
  try {
    // This elapsed time runs from StartTime to now, the request included, and in tesseract mode
    // classification and Tesseract too; Response.ElapsedMs is the request's own figure.
    Result = std::make_unique<nlohmann::ordered_json>(BuildScanResult(
        Response.Content, State.PromptClass, State.TotalPages, MillisecondsSince(State.StartTime),
        State.ScanId, State.Tesseract ? State.CombinedText : std::string()));
  } catch (const std::exception& Error) {
    Batch.Commit();
    // A result that cannot be built is delivered as an error carrying the exception's text.
    State.Handler->Deliver(nullptr, Error.what());
    return;
  }
  Batch.Commit();
  State.Handler->Deliver(std::move(Result), "");
}

void Enqueue(const std::shared_ptr<TScanState>& State, const std::vector<std::string>& ImageFiles) {
  // The lambda copies the shared pointer, keeping the state alive until the completion runs. In
  // tesseract mode ImageFiles is empty and the text travels inside PromptText.
  EnqueueLLMRequest(
      State->PromptText, ImageFiles,
      [State](const TTavikResponse& Response) { CompleteScan(*State, Response); }, State->ScanId);
}

std::shared_ptr<TScanState> NewScanState(const TPreparedPages& Pages, const std::string& ScanId,
                                         const std::shared_ptr<TOnceHandler>& Handler) {
  auto State = std::make_shared<TScanState>();
  State->Handler = Handler;
  State->ScanId = ScanId;
  State->Pages = Pages;
  // Counts every prepared page, dropped ones included.
  State->TotalPages = static_cast<int>(Pages.Files.size());
  return State;
}

void ProcessWithVision(const TPreparedPages& Pages, const std::string& ScanId,
                       const std::shared_ptr<TOnceHandler>& Handler) {
  auto State = NewScanState(Pages, ScanId, Handler);
  TPageSelection Selection;
  // Every page is classified before anything is sent.
  Selection.Select(Pages.Files, ScanId);
  if (Selection.AllNonRx) {
    LogFmt("Skipping LLM OCR: all %d page(s) are non-prescription/cover (class 12)",
           State->TotalPages);
    // A skipped vision scan reports 0 ms, since no start time has been taken yet.
    DeliverSkipped(*State, Selection, 0);
    return;
  }
  LogDroppedPages(Selection, State->TotalPages);
  // The verdicts' and the decision's history lines in one commit, made before the
  // request is queued.
  TStoreBatch Batch("scan " + ScanId + " request");
  Selection.WriteHistory(ScanId);
  State->PromptClass = Selection.PromptClass;
  State->PromptText = ChooseVisionPrompt(Selection.PromptClass);
  LogClassDecision(ScanId, Selection, State->TotalPages, State->PromptText);
  const int Kept = static_cast<int>(Selection.Files.size());
  LogFmt("Vision OCR request for %d page(s)...", Kept);
  DocLog(ScanId, "Vision OCR request for %d page(s)", Kept);
  Batch.Commit();
  // Taken after the commit, just before the request is queued.
  State->StartTime = std::chrono::system_clock::now();
  Enqueue(State, Selection.Files);
}

void ProcessWithTesseract(const TPreparedPages& Pages, const std::string& ScanId,
                          const std::shared_ptr<TOnceHandler>& Handler) {
  auto State = NewScanState(Pages, ScanId, Handler);
  State->Tesseract = true;
  // Checked after the pages are prepared, so this error reaches the handler through ProcessScan,
  // with cleanup.
  if (!TesseractConfigured())
    throw ERecognitionError("Tesseract OCR is not configured: set [tesseract] path in orvanta.ini");
  // The elapsed time of this mode includes classification and Tesseract.
  State->StartTime = std::chrono::system_clock::now();
  TPageSelection Selection;
  Selection.Select(Pages.Files, ScanId);
  if (Selection.AllNonRx) {
    LogFmt("Skipping OCR: all %d page(s) are non-prescription/cover (class 12)", State->TotalPages);
    DeliverSkipped(*State, Selection, MillisecondsSince(State->StartTime));
    return;
  }
  {
    // Written before Tesseract runs, which takes a while.
    TStoreBatch Batch("scan " + ScanId + " page verdicts");
    Selection.WriteHistory(ScanId);
  }
  LogDroppedPages(Selection, State->TotalPages);

  const int Kept = static_cast<int>(Selection.Files.size());
  for (int Page = 1; Page <= Kept; ++Page) {
    LogFmt("Running Tesseract on page %d of %d...", Page, Kept);
    try {
      // A page that fails is logged and left out; the scan fails only when no page gave any text.
      const std::string Text = RunTesseract(Selection.Files[Page - 1]);
      // The separator is added only once some text exists, so a leading empty page adds nothing,
      // but pages "A", "" and "B" give "A", separator, separator, "B".
      if (!State->CombinedText.empty()) State->CombinedText += kPageSeparator;
      State->CombinedText += Text;
    } catch (const std::exception& Error) {
      LogFmt("Warning: Tesseract failed on page %d: %s", Page, std::string(Error.what()));
    }
  }
  if (State->CombinedText.empty())
    throw ERecognitionError("Tesseract produced no text from any page");

  State->PromptClass = Selection.PromptClass;
  State->PromptText = ChooseStructuringPrompt(Selection.PromptClass, State->CombinedText);
  TStoreBatch Batch("scan " + ScanId + " request");
  LogClassDecision(ScanId, Selection, State->TotalPages, State->PromptText);
  // Counted in bytes, not characters.
  const int Chars = static_cast<int>(State->CombinedText.size());
  LogFmt("Sending OCR text to LLM for structuring (%d chars)...", Chars);
  DocLog(ScanId, "Tesseract OCR done; structuring %d chars via LLM", Chars);
  Batch.Commit();
  Enqueue(State, {});
}

}  // namespace

std::string GetBackendUrl() {
  std::lock_guard Lock(Endpoint().Lock);
  return Endpoint().Url;
}

void SetBackendUrl(const std::string& Url) {
  std::lock_guard Lock(Endpoint().Lock);
  Endpoint().Url = Url;
}

std::string GetBackendKey() {
  std::lock_guard Lock(Endpoint().Lock);
  return Endpoint().Key;
}

void SetBackendKey(const std::string& Key) {
  std::lock_guard Lock(Endpoint().Lock);
  Endpoint().Key = Key;
}

// Only the URL decides; an empty key still counts as configured.
bool BackendConfigured() { return !GetBackendUrl().empty(); }

bool InferenceApiKeyDerived() { return GKeyDerived.load(); }
void SetInferenceApiKeyDerived(bool Derived) { GKeyDerived.store(Derived); }
bool InferenceUrlConfigured() { return GUrlConfigured.load(); }
void SetInferenceUrlConfigured(bool Configured) { GUrlConfigured.store(Configured); }

void WarnIfPlainHttpModelUrl(const std::string& Url) {
  // Warns only when PlainHttpRemoteHost gives a host back; the URL is never refused.
  const std::string Host = PlainHttpRemoteHost(Url);
  if (!Host.empty())
    LogFmt("WARNING: [inference] url sends page images unencrypted: plain http to %s, which "
           "is not a loopback host",
           Host);
}

bool IsPdfContent(const TBytes& Content) {
  static const char kMagic[] = "%PDF-";
  // Needs at least 5 bytes with the magic at byte 0; memcmp compares the five characters without
  // the terminating zero.
  return Content.size() > 4 && std::memcmp(Content.data(), kMagic, 5) == 0;
}

namespace {

// The PDF way of TPreparedPages::Prepare: Pdf written to "<FilePrefix>.pdf", its pages
// to JPEG files in "<FilePrefix>_pages".
void PreparePdfPages(TPreparedPages& Pages, const TBytes& Pdf, const std::string& Tag,
                     const std::string& FilePrefix, int MaxPages) {
  // Both paths are recorded before any step runs, so Prepare's catch can remove whatever exists
  // when a later step fails.
  Pages.TempPdfPath = FilePrefix + ".pdf";
  Pages.TempOutputDir = FilePrefix + "_pages";
  // PDFium is started by the first PDF that needs it.
  if (!IsPDFiumInitialized()) {
    Log("Initializing PDFium library...");
    if (!InitializePDFium()) throw ERecognitionError("Failed to initialize PDFium library");
  }
  LogFmt("Doc %s : writing PDF to temp file: %s (%d bytes)", Tag, Pages.TempPdfPath, Pdf.size());
  // The file is written before the lock is taken; the lock then covers opening, counting and
  // converting.
  WritePrivateFile(Pages.TempPdfPath, Pdf);
  std::lock_guard<std::mutex> Guard(PdfiumLock);
  const std::unique_ptr<TPdfDocument> Document = OpenCountedPdf(Pages.TempPdfPath, MaxPages);
  // The output folder is made only after the page count is accepted.
  MakePrivateFolder(Pages.TempOutputDir);
  TPDFConversionOptions Options = DefaultConversionOptions();
  Options.DPI = GetTavikBackendSettings().PdfDpi;
  LogFmt("Doc %s : converting PDF to JPG pages in: %s (DPI=%d)", Tag, Pages.TempOutputDir,
         Options.DPI);
  const TPDFConversionResult Converted = ConvertPdfDocumentToJpegs(
      *Document, fs::path(Pages.TempPdfPath).stem().string(), Pages.TempOutputDir, Options);
  if (!Converted.Success)
    throw ERecognitionError(Format("Failed to convert PDF to JPG: %s", Converted.ErrorMessage));
  Pages.Files = Converted.OutputFiles;
  LogFmt("Doc %s : PDF converted to %d page(s)", Tag, Pages.Files.size());
}

}  // namespace

void TPreparedPages::Prepare(const TBytes& Content, const std::string& FileName,
                             const std::string& Tag, bool IsPdf) {
  // Every temporary file of this scan starts with this prefix, built from the sanitised tag.
  const std::string FilePrefix = ServiceTempFolder() + "tavik_" + SafeTag(Tag);
  const int MaxPages = GetTavikBackendSettings().MaxPages;
  try {
    // The TIFF test comes before IsPdf, so TIFF bytes under a .pdf name take the TIFF path.
    if (IsTiffData(Content)) {
      // The model reads no TIFF: its frames go as the pages of the PDF made from them, and
      // a TIFF the converter refuses fails here with the converter's reason.
      LogFmt("Doc %s : converting TIFF to PDF (%d bytes)", Tag, Content.size());
      PreparePdfPages(*this, TiffAsPdf(Content, MaxPages), Tag, FilePrefix, MaxPages);
    } else if (IsPdf) {
      PreparePdfPages(*this, Content, Tag, FilePrefix, MaxPages);
    } else {
      // A BMP is known by its extension or by its first two bytes being "BM".
      const bool IsBmp = LowerAscii(fs::path(FileName).extension().string()) == ".bmp" ||
                         (Content.size() > 1 && Content[0] == 'B' && Content[1] == 'M');
      if (IsBmp) {
        const std::string PageFile = FilePrefix + ".jpg";
        LogFmt("Doc %s : transcoding BMP to JPG: %s (%d bytes)", Tag, PageFile, Content.size());
        // The path is recorded before the write, so a failed write still has its file removed.
        Files.push_back(PageFile);
        WritePrivateFile(PageFile, BmpAsJpeg(Content));
      } else {
        // The page file's extension gives the type the model is told: it follows the bytes,
        // never the name the document came with.
        const std::string Extension = PictureExtension(Content);
        if (Extension.empty())
          throw EUnreadableDocument(Format(
              "Unsupported image content in %s: not a PDF, TIFF, BMP, JPEG, PNG, GIF or WebP",
              FileName));
        const std::string PageFile = FilePrefix + Extension;
        LogFmt("Doc %s : writing image to temp file: %s (%d bytes)", Tag, PageFile, Content.size());
        Files.push_back(PageFile);
        WritePrivateFile(PageFile, Content);
      }
    }
    // A failure in preprocessing also leads to the removal below.
    if (ImageMagickEnabled())
      for (const std::string& Page : Files) PreprocessImage(Page);
  } catch (...) {
    std::error_code Error;
    // Unlike Cleanup, this removes the page folder with everything in it; only remove_all's error
    // is reported, and the first exception is raised again.
    for (const std::string& Page : Files) RemoveFile(Page);
    RemoveFile(TempPdfPath);
    if (!TempOutputDir.empty()) fs::remove_all(TempOutputDir, Error);
    if (Error)
      LogFmt("Doc %s : warning: failed to cleanup temp files after prepare error: %s", Tag,
             Error.message());
    throw;
  }
}

void TPreparedPages::Cleanup() const {
  for (const std::string& Page : Files) RemoveFile(Page);
  RemoveFile(TempPdfPath);
  // Only an empty folder goes; one that still holds files stays, silently.
  RemoveFile(TempOutputDir);
}

void TPageSelection::Select(const std::vector<std::string>& PageFiles, const std::string& ScanId) {
  // Files, History and DroppedCount are appended to, never reset, so Select expects a fresh
  // selection.
  const TClassifierSettings Settings = GetClassifierSettings();
  const int Count = static_cast<int>(PageFiles.size());
  const bool Wanted = DocLogWanted(ScanId);
  // History lines are formatted only when the scan's document log is wanted.
  const auto Keep = [&](std::string_view Fmt, const auto&... Args) {
    if (!Wanted) return;
    try {
      History.push_back(Format(Fmt, Args...));
    } catch (...) {
      // A line that cannot be made is left out, as DocLog leaves it.
    }
  };
  for (int Page = 1; Page <= Count; ++Page) {
    TRxClassifyResult Verdict = ClassifyWithCurrent(PageFiles[Page - 1]);
    if (Verdict.Success) {
      LogFmt("Page %d/%d classified: class=%d confidence=%.3f description=%s", Page, Count,
             Verdict.ClassId, Verdict.Confidence, Verdict.Description);
      Keep("Page %d/%d classified: class %d (conf %.3f) %s", Page, Count, Verdict.ClassId,
           Verdict.Confidence, Verdict.Description);
    } else {
      // A failed verdict keeps the page; if it is the first kept page it becomes PromptClass,
      // which then selects the generic prompt.
      LogFmt("Page %d/%d classification unavailable: %s; treating as prescription page", Page,
             Count, Verdict.ErrorMessage);
      Keep("Page %d/%d classification unavailable; treated as prescription page", Page, Count);
    }
    if (Verdict.Success && Verdict.ClassId == 12) {
      // Trust needs the minimum confidence and, when a runner-up scored, the minimum margin over
      // it. With a minimum of 0.6 and a margin of 0.1, 0.72 against a runner-up of 0.65 (margin
      // 0.07) is kept with the default prompt, while 0.72 with no runner-up is dropped.
      const bool Trusted =
          Verdict.Confidence >= Settings.Class12MinConfidence &&
          (Verdict.RunnerUpConfidence <= 0 ||
           Verdict.Confidence - Verdict.RunnerUpConfidence >= Settings.Class12MinMargin);
      if (Trusted) {
        LogFmt("Page %d/%d class 12 (confidence %.3f, runner-up %.3f): dropped as non-Rx", Page,
               Count, Verdict.Confidence, Verdict.RunnerUpConfidence);
        Keep("Page %d/%d: class 12 (conf %.3f, runner-up %.3f) dropped as non-prescription "
             "(cover/admin)",
             Page, Count, Verdict.Confidence, Verdict.RunnerUpConfidence);
        ++DroppedCount;
        // Ends as the verdict of the last dropped page.
        NonRxClass = Verdict;
        continue;
      }
      LogFmt(
          "Page %d/%d class 12 but not trusted (confidence %.3f, runner-up %.3f, min %.3f, margin "
          "%.3f): kept, "
          "OCR with default prompt",
          Page, Count, Verdict.Confidence, Verdict.RunnerUpConfidence,
          Settings.Class12MinConfidence, Settings.Class12MinMargin);
      Keep("Page %d/%d: class 12 not trusted (conf %.3f, runner-up %.3f); kept for OCR with "
           "default prompt",
           Page, Count, Verdict.Confidence, Verdict.RunnerUpConfidence);
      Verdict.UseDefaultPrompt = true;
    }
    // The verdict of the first kept page; later pages do not change it.
    if (Files.empty()) PromptClass = Verdict;
    Files.push_back(PageFiles[Page - 1]);
  }
  // Also true for an empty page list.
  AllNonRx = Files.empty();
}

void TPageSelection::WriteHistory(const std::string& ScanId) {
  for (const std::string& Line : History) DocLogText(ScanId, Line);
  // Cleared after writing, so a second call writes nothing.
  History.clear();
}

std::string ChooseVisionPrompt(const TRxClassifyResult& PromptClass) {
  const std::string Prompt = UsesGenericPrompt(PromptClass)
                                 ? GetVisionPrompt()
                                 : BuildClassVisionPrompt(PromptClass.ClassId);
  LogDebugFmt("Vision prompt: %s", AbbreviateForLog(Prompt));
  return Prompt;
}

std::string ChooseStructuringPrompt(const TRxClassifyResult& PromptClass,
                                    const std::string& OcrText) {
  const std::string Prompt = UsesGenericPrompt(PromptClass)
                                 ? GetStructuringPrompt(OcrText)
                                 : BuildClassStructuringPrompt(PromptClass.ClassId, OcrText);
  LogDebugFmt("Structuring prompt: %s", AbbreviateForLog(Prompt));
  return Prompt;
}

int64_t MillisecondsSince(TDateTime Time) {
  // The clock difference in fractional milliseconds, rounded half away from zero: 1234.5 ms gives
  // 1235.
  const std::chrono::duration<double, std::milli> Elapsed = std::chrono::system_clock::now() - Time;
  return std::llround(Elapsed.count());
}

void SetPageClassifier(TPageClassifier Classifier) {
  std::lock_guard Lock(GClassifierLock);
  // An empty function brings ClassifyPage back; the change applies from the next page classified.
  GClassifier = std::move(Classifier);
}

void ProcessScan(const TBytes& Content, const std::string& FileName, const std::string& DocId,
                 TScanResultHandler Handler) {
  if (!BackendConfigured())
    throw ERecognitionError("Tavik backend is not configured ([inference].url is empty)");
  if (Content.empty()) throw ERecognitionError("Empty content provided");

  const std::string Guid = CompactGuid();
  // ScanId is the document id when one is given; Tag always carries a fresh GUID, so two scans of
  // one document get different temporary files.
  const std::string ScanId = DocId.empty() ? Guid : DocId;
  const std::string Tag = DocId.empty() ? Guid : DocId + "_" + Guid;
  // A PDF is known by its magic bytes or by a .pdf name.
  const bool IsPdf =
      IsPdfContent(Content) ||
      (!FileName.empty() && LowerAscii(fs::path(FileName).extension().string()) == ".pdf");
  const std::string Mode = GetTavikBackendSettings().OcrMode;
  LogFmt("Doc %s : processing file: %s (PDF: %s, Size: %d bytes, Mode: %s)", DocId, FileName,
         std::string(IsPdf ? "True" : "False"), Content.size(), Mode);
  DocLog(DocId, "OCR backend started: %s (%d bytes, mode %s)", FileName, Content.size(), Mode);

  TPreparedPages Pages;
  // Errors raised by Prepare reach the caller directly, not the handler; Prepare has already
  // removed its files.
  Pages.Prepare(Content, FileName, Tag, IsPdf);

  auto Once = std::make_shared<TOnceHandler>(std::move(Handler));
  try {
    // From here on errors go to the handler, once; Cleanup may repeat a removal already made,
    // which RemoveFile tolerates.
    if (Pages.Files.empty()) throw ERecognitionError("No pages could be processed");
    if (Mode == kTesseractMode)
      ProcessWithTesseract(Pages, ScanId, Once);
    else
      ProcessWithVision(Pages, ScanId, Once);
  } catch (const std::exception& Error) {
    Pages.Cleanup();
    if (Once->Delivered())
      LogFmt("Doc %s : recognition result handler raised: %s", DocId, std::string(Error.what()));
    else
      Once->Deliver(nullptr, Error.what());
  }
}

}  // namespace orv

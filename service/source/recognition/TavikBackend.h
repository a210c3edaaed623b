#pragma once
// The front door of recognition: the model server's endpoint (address and key), the
// per-scan settings of page preparation, and ProcessScan, which writes a document's pages
// to temporary JPEG files, has the page classifier look at each, drops pages that are
// confidently not prescriptions, and sends one chat-completions request (the page images,
// or the text Tesseract read from them) whose answer becomes the recognition result.
//
// Page files hold patient data: the page folder is made with mode 0700 and every page
// file with mode 0600; all of them are removed when the scan ends, success or failure
// (a request dropped by the inference queue at shutdown never ends, and its files stay).

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/InferenceSettings.h"
#include "core/MiscUtils.h"
#include "platform/DateTime.h"
#include "recognition/TavikClassifier.h"

namespace orv {

// The endpoint, read anew by every request and health check; guarded by one lock.
std::string GetBackendUrl();
void SetBackendUrl(const std::string& Url);
std::string GetBackendKey();
void SetBackendKey(const std::string& Key);
// The address is not empty.
bool BackendConfigured();

// True when [inference] api_key was empty at load and the key in use was derived.
bool InferenceApiKeyDerived();
void SetInferenceApiKeyDerived(bool Derived);
// True when [inference] url named a remote model server.
bool InferenceUrlConfigured();
void SetInferenceUrlConfigured(bool Configured);
// Logs the warning that page images and the key would travel unencrypted when Url is plain
// http to a host that is not loopback (at start and at every change of the address).
void WarnIfPlainHttpModelUrl(const std::string& Url);

// TTavikBackendSettings, the [inference] settings of page preparation, live in
// core/InferenceSettings.h: intake, the worker and the Kroll attachment read them too.

// The outcome of one scan: on success the recognition result (the handler owns it) and
// an empty message; on failure nothing and the message.
using TScanResultHandler = std::function<void(std::unique_ptr<nlohmann::ordered_json> Result,
                                              const std::string& ErrorMessage)>;

class ERecognitionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Runs one recognition of Content (a PDF, a TIFF, or one page image named FileName).
// Raises ERecognitionError or the preparation's errors, without calling Handler, when the
// endpoint is not configured, Content is empty, or the pages cannot be written (its own
// files are then already removed); EUnreadableDocument (PDFSupport.h) among them says
// that the document will never be rendered: it does not open as a PDF or picture, a PDF
// has no pages, or it has more pages than [inference] max_pages (EPageLimitError).
// Otherwise never raises, and Handler is called exactly once: on the calling thread when
// every page was dropped or the scan failed before its request was queued, else on the
// thread that finishes the request (an HTTP completion thread, or the inference
// dispatcher when the post could not be launched). The result ends with document_class
// (when the prompt class is known), scan_id, page_count and ocr_elapsed_ms. Any thread
// may call; scans share nothing but the settings.
void ProcessScan(const TBytes& Content, const std::string& FileName, const std::string& DocId,
                 TScanResultHandler Handler);

// More than four bytes, beginning "%PDF-".
bool IsPdfContent(const TBytes& Content);

// The temporary page files of one scan, in ServiceTempFolder.
struct TPreparedPages {
  // The page images in page order.
  std::vector<std::string> Files;
  // "tavik_<tag>.pdf" and its page folder "tavik_<tag>_pages"; empty for image input.
  std::string TempPdfPath;
  std::string TempOutputDir;

  // Writes the pages and runs ImageMagick on each when it is switched on: a PDF rendered
  // at [inference] pdf_dpi; a TIFF (whatever its name) converted to PDF first; a BMP
  // transcoded to JPEG at quality 90; a JPEG, PNG, GIF or WebP picture as it is, in a
  // file whose extension names its type. Raises EUnreadableDocument before anything is
  // rendered for a PDF or TIFF above [inference] max_pages (EPageLimitError), a PDF that
  // does not open ("PDF cannot be read: %s" with the library's reason) or has no pages
  // ("PDF has no pages"), a TIFF the converter refuses or a BMP that does not decode
  // (their reasons), and other content. On failure removes what it wrote and raises. Tag
  // names the files; any character other than a letter, digit, '-' or '_' becomes '_'.
  void Prepare(const TBytes& Content, const std::string& FileName, const std::string& Tag,
               bool IsPdf);
  // Removes the page files, the PDF and the page folder once empty. Never raises.
  void Cleanup() const;
};

// The pages a scan sends on, after the classifier's verdicts.
struct TPageSelection {
  std::vector<std::string> Files;
  // The first kept page's verdict.
  TRxClassifyResult PromptClass;
  int DroppedCount = 0;
  // No page kept.
  bool AllNonRx = false;
  // The last dropped page's verdict.
  TRxClassifyResult NonRxClass;
  // The document history's lines of the verdicts, in page order, for the caller to write
  // (see WriteHistory), so that they need no commit of their own while pages are
  // classified.
  std::vector<std::string> History;

  // Classifies each page; a class-12 page leaves the selection when its confidence
  // reaches [classifier] class12_min_confidence and leads the runner-up by at least
  // class12_min_margin (or there is none). Any other page stays; a class-12 page that
  // stays is marked for the default prompt. Service log lines are written as each page
  // is classified; history lines are kept in History.
  void Select(const std::vector<std::string>& PageFiles, const std::string& ScanId);
  // Writes History to ScanId's history and empties it.
  void WriteHistory(const std::string& ScanId);
};

// The generic prompt when the class is unknown or marked for it, else the class prompt.
std::string ChooseVisionPrompt(const TRxClassifyResult& PromptClass);
std::string ChooseStructuringPrompt(const TRxClassifyResult& PromptClass,
                                    const std::string& OcrText);

// Milliseconds from Time to now, rounded.
int64_t MillisecondsSince(TDateTime Time);

// The page classifier that page selection asks; ClassifyPage unless replaced (tests hand
// in a stub). An empty function restores ClassifyPage. Thread-safe.
using TPageClassifier = std::function<TRxClassifyResult(const std::string& PageFile)>;
void SetPageClassifier(TPageClassifier Classifier);

}  // namespace orv

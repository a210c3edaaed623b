/*
 * Dispatches the viewer's JSON POST requests to handlers by exact path and answers each with a
 * JSON object. RunViewerRoute looks the path up in a fixed table, checks that the body is an
 * object and calls the handler, which raises on failure. The member readers accept lenient forms:
 * numbers as text, and "1" or "true" as booleans. Handlers work on the published store. Upload,
 * restart and resend write the store row before handing the item to the intake or uplink queue, so
 * a refused enqueue still leaves the document stored under its id.
 */
#include "api/ViewerRoutes.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "core/DataModel.h"
#include "core/InferenceSettings.h"
#include "core/JsonText.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/StrFormat.h"
#include "intake/Bitmap.h"
#include "intake/ContentKind.h"
#include "intake/PdfUtils.h"
#include "intake/ThumbnailMaker.h"
#include "intake/TiffSupport.h"
#include "intake/WorkerQueue.h"
#include "kroll/UplinkQueue.h"
#include "recognition/ResultText.h"
#include "store/DbProxy.h"
#include "store/DocLogger.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;
using TRouteHandler = TJson (*)(const TJson&);

// One table entry: the exact request path and the handler that RunViewerRoute calls for it.
struct TRoute {
  std::string_view Path;
  TRouteHandler Handler;
};

// Lookup walks this array in order and compares paths exactly, so "/Data" or "/data/" match no
// route.
constexpr TRoute kRoutes[] = {
    {"/data", OnGetData},
    {"/getdetail", OnGetDetail},
    {"/insert", OnInsertData},
    {"/update", OnUpdateData},
    {"/delete", OnDeleteData},
    {"/getimage", OnGetFaxImage},
    {"/getthumbnail", OnGetThumbnail},
    {"/upload", OnUploadFax},
    {"/restart", OnRestartData},
    {"/resend", OnResendUplink},
    {"/getlog", OnGetLog},
    {"/getreconcile", OnGetReconcile},
    {"/getreconcileaccuracy", OnGetReconcileAccuracy},
};

// Linear search over the table; nullptr for an unknown path, which IsViewerRoute reports as false
// and RunViewerRoute turns into "Path not found".
const TRoute* FindRoute(std::string_view Path) {
  for (const TRoute& Route : kRoutes)
    if (Route.Path == Path) return &Route;
  return nullptr;
}

constexpr std::string_view kUploadTypes[] = {".pdf", ".jpg", ".jpeg", ".png",
                                             ".bmp", ".tif", ".tiff"};
constexpr size_t kMaxDocumentIDLength = 64;

// Every route reaches the store through here, so each fails with the same message while no model
// is published.
TDatabaseModel& Store() {
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) throw std::runtime_error("Database is not available");
  return *Model;
}

TDateTime Now() { return std::chrono::system_clock::now(); }

// The member Key of the request; nullptr when it is absent or null.
const TJson* Member(const TJson& Request, const char* Key) {
  const auto Found = Request.find(Key);
  if (Found == Request.end() || Found->is_null()) return nullptr;
  return &*Found;
}

// Numbers are taken as their JSON text: 42 gives "42" and 1.5 gives "1.5". A boolean, array or
// object raises EConvertError naming the key.
std::string TextMember(const TJson& Request, const char* Key) {
  const TJson* Value = Member(Request, Key);
  if (!Value) return {};
  if (Value->is_string()) return Value->get<std::string>();
  if (Value->is_number()) return Value->dump();
  throw EConvertError(Format("\"%s\" is not a text value", Key));
}

// Accepts true/false, any integer (0 is false, 2 is true) and the strings "true", "false", "1" and
// "0" after trimming and lower-casing, so " TRUE " is true. A floating number or any other text
// raises.
bool BooleanMember(const TJson& Request, const char* Key) {
  const TJson* Value = Member(Request, Key);
  if (!Value) return false;
  if (Value->is_boolean()) return Value->get<bool>();
  if (Value->is_number_integer()) return Value->get<int64_t>() != 0;
  if (Value->is_string()) {
    const std::string Text = resulttext::Lower(TrimBlanks(Value->get_ref<const std::string&>()));
    if (Text == "true" || Text == "1") return true;
    if (Text == "false" || Text == "0") return false;
  }
  throw EConvertError(Format("\"%s\" is not a valid Boolean value", Key));
}

// The range test is done in 64 bits before narrowing. For example, 3,000,000,000 arrives unsigned,
// exceeds INT32_MAX, and falls through to the raise instead of wrapping. The string " 42 " is
// trimmed and parsed, and 1.5 raises.
int32_t IntegerMember(const TJson& Request, const char* Key) {
  const TJson* Value = Member(Request, Key);
  if (!Value) return 0;
  int32_t Result = 0;
  if (Value->is_number_integer()) {
    const bool Fits =
        Value->is_number_unsigned()
            ? Value->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())
            : Value->get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
                  Value->get<int64_t>() <= std::numeric_limits<int32_t>::max();
    if (Fits) return static_cast<int32_t>(Value->get<int64_t>());
  } else if (Value->is_string() &&
             TryReadInteger(TrimBlanks(Value->get_ref<const std::string&>()), Result)) {
    return Result;
  }
  throw EConvertError(Format("\"%s\" is not a valid integer value", Key));
}

// An absent, null or empty DocumentID raises; a numeric one such as 7 is accepted as "7".
std::string RequiredDocumentID(const TJson& Request) {
  std::string Id = TextMember(Request, "DocumentID");
  if (Id.empty()) throw std::runtime_error("DocumentID is required");
  return Id;
}

// Turns the store's nullptr into a failure that names the id, so callers always get a document.
std::unique_ptr<TFaxInfo> StoredDocument(TDatabaseModel& Model, const std::string& Id) {
  std::unique_ptr<TFaxInfo> Doc = Model.GetDocByDocumentID(Id);
  if (!Doc) throw std::runtime_error("Fax not found for DocumentID: " + Id);
  return Doc;
}

// Ids the viewer and the store can carry anywhere: in a URL, a file name, a log line.
bool IsValidDocumentID(std::string_view Id) {
  if (Id.empty() || Id.size() > kMaxDocumentIDLength) return false;
  return std::all_of(Id.begin(), Id.end(), [](char Ch) {
    const auto Byte = static_cast<unsigned char>(Ch);
    return (Byte < 0x80 && std::isalnum(Byte)) || Ch == '-' || Ch == '_';
  });
}

// The success answer of upload, restart and resend: {"Status":"OK","DocumentID":id}.
TJson QueuedAnswer(const std::string& Id) {
  TJson Answer = TJson::object();
  Answer["Status"] = "OK";
  Answer["DocumentID"] = Id;
  return Answer;
}

TJson AlreadyQueuedAnswer(const std::string& Id) {
  TJson Answer = QueuedAnswer(Id);
  Answer["Message"] = "Already queued for processing";
  return Answer;
}

const char* TrueFalse(bool Value) { return Value ? "True" : "False"; }

// Browsers may send a full client path, with either kind of separator.
std::string FileNameOnly(const std::string& Given) {
  const size_t Slash = Given.find_last_of("/\\");
  return Slash == std::string::npos ? Given : Given.substr(Slash + 1);
}

// From the last dot on, lower-cased; empty when the name has no dot.
std::string LowerExtension(const std::string& Name) {
  const size_t Dot = Name.rfind('.');
  if (Dot == std::string::npos) return {};
  return resulttext::Lower(std::string_view(Name).substr(Dot));
}

// Replaces only the last extension: "scan.tiff" becomes "scan.pdf", and a name without a dot just
// gains ".pdf".
std::string WithPdfExtension(const std::string& Name) {
  const size_t Dot = Name.rfind('.');
  return (Dot == std::string::npos ? Name : Name.substr(0, Dot)) + ".pdf";
}

bool IsUploadType(const std::string& Extension) {
  return std::find(std::begin(kUploadTypes), std::end(kUploadTypes), Extension) !=
         std::end(kUploadTypes);
}

// Content the pipeline cannot take is refused here, while the person who sent it still
// has it, rather than stored and failed later. Sizes are read from the headers (every
// frame of a TIFF) before anything is decoded.
void CheckUploadContent(const TBytes& Bytes, int MaxPages) {
  // The content is sniffed from the bytes, so the file's extension does not decide its kind.
  const TContentKind Kind = SniffContentKind(Bytes.data(), Bytes.size());
  if (Kind == TContentKind::Unknown)
    throw std::runtime_error("Unsupported file content: not a PDF, TIFF, JPEG, PNG or BMP");
  // TIFF frames are checked against MaxPages and their sizes by CheckTiffFrameSizes, and no
  // further check follows here.
  if (Kind == TContentKind::Tiff) {
    CheckTiffFrameSizes(Bytes, MaxPages);
    return;
  }
  // A PDF passes with no size check here; only JPEG, PNG and BMP go on to the pixel count.
  if (Kind != TContentKind::Jpeg && Kind != TContentKind::Png && Kind != TContentKind::Bmp) return;
  TImageInfo Info;
  try {
    // A decoder error is rethrown with the "Image could not be read" prefix so the caller sees why
    // the upload was refused.
    Info = ReadImageInfo(Bytes);
  } catch (const std::exception& Error) {
    throw std::runtime_error(Format("Image could not be read: %s", Error.what()));
  }
  // Widened to 64 bits before multiplying, so 100,000 x 100,000 gives 10,000,000,000 and cannot
  // wrap around under kMaxBitmapPixels.
  if (static_cast<uint64_t>(Info.Width) * static_cast<uint64_t>(Info.Height) > kMaxBitmapPixels)
    throw std::runtime_error(Format("Image too large: %d x %d", Info.Width, Info.Height));
}

}  // namespace

// The Base64 text of Limit bytes is at most this long; a longer one need not be decoded.
size_t Base64TextLimit(int64_t Limit) { return static_cast<size_t>((Limit + 2) / 3 * 4); }

// Lets the server tell a viewer route from an unknown POST path before it reads the body.
bool IsViewerRoute(const std::string& Path) { return FindRoute(Path) != nullptr; }

nlohmann::ordered_json RunViewerRoute(const std::string& Path,
                                      const nlohmann::ordered_json& Request) {
  // The body's kind is checked only after the path is found, so an unknown path reports "Path not
  // found" whatever the body holds.
  const TRoute* Route = FindRoute(Path);
  if (!Route) throw std::runtime_error("Path not found");
  if (!Request.is_object()) throw std::runtime_error("Request body must be a JSON object");
  return Route->Handler(Request);
}

nlohmann::ordered_json OnGetData(const nlohmann::ordered_json& Request) {
  LogDebug("OnGetData");
  const TGetRequest Page = GetRequestFromJSON(Request);
  TDatabaseModel& Model = Store();
  const int32_t Total = Model.GetDocCount(Page.Search);
  // The end of the page is computed in 64 bits and clamped to the int32 range. For example, Offset
  // 2,147,483,600 with Length 100 sums to 2,147,483,700 and is clamped to 2,147,483,647. The store
  // receives this end rather than the length.
  const int64_t End =
      std::clamp<int64_t>(int64_t{Page.Offset} + Page.Length, std::numeric_limits<int32_t>::min(),
                          std::numeric_limits<int32_t>::max());
  const TFaxInfoList Rows =
      Model.GetDocList(Page.Offset, static_cast<int32_t>(End), Page.SortOrder, Page.Search);
  TJson Answer = TJson::object();
  Answer["Data"] = FaxInfoListToJSON(Rows);
  Answer["Total"] = Total;
  return Answer;
}

nlohmann::ordered_json OnGetDetail(const nlohmann::ordered_json& Request) {
  LogDebug("OnGetDetail");
  const std::string Id = RequiredDocumentID(Request);
  TDatabaseModel& Model = Store();
  const std::unique_ptr<TFaxInfo> Doc = StoredDocument(Model, Id);
  TJson Answer = FaxInfoToJSON(*Doc);
  // Text from the store that does not parse as JSON becomes an empty array, so "OverrideHits" is
  // always JSON.
  TJson Hits = ParseJsonText(Model.GetPharmacyOverrideHits(Id));
  Answer["OverrideHits"] = Hits.is_discarded() ? TJson::array() : std::move(Hits);
  return Answer;
}

nlohmann::ordered_json OnInsertData(const nlohmann::ordered_json& Request) {
  LogDebug("OnInsertData");
  const std::unique_ptr<TFaxInfo> Item = FaxInfoFromJSON(Request);
  const std::string Id = Item->GetDocumentID();
  if (Id.empty()) throw std::runtime_error("DocumentID is required");
  if (!IsValidDocumentID(Id))
    throw std::runtime_error(
        "DocumentID must be 1 to 64 characters, each a letter, a digit, '-' or '_'");
  TDatabaseModel& Model = Store();
  // The check and the insert run in one batch, so two requests with one id cannot both
  // pass the check.
  Model.BeginBatch();
  // Set before CommitBatch: if the commit itself raises, no rollback is attempted, and the
  // commit's failure is rethrown.
  bool Ended = false;
  try {
    // A duplicate id raises inside the try, so the batch is rolled back before the error reaches
    // the caller.
    if (Model.IsDocumentIDStored(Id))
      throw std::runtime_error("A document with DocumentID " + Id + " is already stored");
    Model.InsertDoc(*Item);
    Ended = true;
    Model.CommitBatch();
  } catch (...) {
    if (!Ended) {
      try {
        Model.RollbackBatch();
      } catch (const std::exception& Error) {
        // The first failure is the one the caller needs to see.
        LogFmt("Insert: rollback failed: %s", Error.what());
      }
    }
    // The original exception is rethrown whether or not the rollback succeeded.
    throw;
  }
  return TJson::object();
}

nlohmann::ordered_json OnUpdateData(const nlohmann::ordered_json& Request) {
  LogDebug("OnUpdateData");
  const std::unique_ptr<TFaxInfo> Item = FaxInfoFromJSON(Request);
  Store().UpdateDoc(*Item);
  return TJson::object();
}

nlohmann::ordered_json OnDeleteData(const nlohmann::ordered_json& Request) {
  LogDebug("OnDeleteData");
  const std::unique_ptr<TFaxInfo> Item = FaxInfoFromJSON(Request);
  Store().DeleteDoc(*Item);
  return TJson::object();
}

nlohmann::ordered_json OnGetFaxImage(const nlohmann::ordered_json& Request) {
  LogDebug("OnGetFaxImage");
  // Only the DocumentID of the parsed item is used; the rest of the request is ignored.
  const std::unique_ptr<TFaxInfo> Item = FaxInfoFromJSON(Request);
  const TBytes Image = Store().GetDocImage(Item->GetDocumentID());
  LogFmt("Found fax image, size: %d", Image.size());
  TJson Answer = TJson::object();
  Answer["Image"] = Base64Encode(Image);
  return Answer;
}

nlohmann::ordered_json OnGetThumbnail(const nlohmann::ordered_json& Request) {
  const std::string Id = RequiredDocumentID(Request);
  TDatabaseModel& Model = Store();
  TBytes Thumb = Model.GetDocThumbnail(Id);
  // When there is no stored thumbnail, one is rendered from the image and saved. If the image is
  // empty or rendering yields nothing, nothing is saved, the answer is empty Base64, and the next
  // call tries again.
  if (Thumb.empty()) {
    const TBytes Image = Model.GetDocImage(Id);
    if (!Image.empty()) Thumb = MakeThumbnail(Image, Id);
    if (!Thumb.empty()) {
      Model.SetDocThumbnail(Id, Thumb);
      LogDebugFmt("Thumbnail: doc %s rendered, %d bytes", Id, Thumb.size());
    }
  }
  TJson Answer = TJson::object();
  Answer["Image"] = Base64Encode(Thumb);
  return Answer;
}

namespace {

// The HTTP server answers while the service is still starting, before the intake queue
// exists: an upload then waits this long for it.
constexpr auto kIntakeQueueWait = std::chrono::seconds(5);
constexpr auto kIntakeQueuePoll = std::chrono::milliseconds(50);

// Polls every 50 ms for up to 5 s, about 100 tries. The queue is checked once more before the
// deadline test, so a queue published at the last moment is still found.
std::shared_ptr<TWorkerQueue> AwaitIntakeQueue() {
  const auto Until = std::chrono::steady_clock::now() + kIntakeQueueWait;
  for (;;) {
    if (std::shared_ptr<TWorkerQueue> Queue = GetIntakeQueue()) return Queue;
    if (std::chrono::steady_clock::now() >= Until) return nullptr;
    std::this_thread::sleep_for(kIntakeQueuePoll);
  }
}

}  // namespace

nlohmann::ordered_json OnUploadFax(const nlohmann::ordered_json& Request) {
  Log("OnUploadFax");
  const std::string Filename = TextMember(Request, "Filename");
  const std::string Notes = TextMember(Request, "Notes");
  const TJson* Content = Member(Request, "FileContent");
  if (Filename.empty()) throw std::runtime_error("Filename is required");
  // An empty string is refused before the type check, so "" gets "is required" rather than a type
  // error.
  if (!Content || (Content->is_string() && Content->get_ref<const std::string&>().empty()))
    throw std::runtime_error("FileContent is required");
  if (!Content->is_string()) throw EConvertError("\"FileContent\" is not a text value");
  const std::string& ContentText = Content->get_ref<const std::string&>();

  // Given keeps the client's bare name for SourceFilename and the log; Name may be changed to .pdf
  // below.
  std::string Name = FileNameOnly(Filename);
  const std::string Given = Name;
  const std::string Extension = LowerExtension(Name);
  if (!IsUploadType(Extension)) throw std::runtime_error("Unsupported file type: " + Extension);
  // The store is fetched before decoding, so a missing database fails before any heavy work is
  // done.
  TDatabaseModel& Model = Store();

  const std::string TooLarge = Format("File too large: the limit is %d bytes", kMaxUploadBytes);
  // The Base64 text is checked before decoding so an oversize body is never decoded. The limit is
  // 89,478,488 characters, which can still decode to 67,108,866 bytes, 2 over 64 MiB; the check
  // after decoding catches that.
  if (ContentText.size() > Base64TextLimit(kMaxUploadBytes)) throw std::runtime_error(TooLarge);
  TBytes Bytes;
  if (!Base64Decode(ContentText, Bytes))
    throw std::runtime_error("FileContent is not valid Base64");
  if (static_cast<int64_t>(Bytes.size()) > kMaxUploadBytes) throw std::runtime_error(TooLarge);
  const int MaxPages = GetTavikBackendSettings().MaxPages;
  CheckUploadContent(Bytes, MaxPages);

  // The decision to convert rests on the bytes, not the extension, so TIFF content sent under a
  // ".pdf" name is converted too.
  const bool Converted = IsTiffData(Bytes);
  if (Converted) {
    Bytes = ConvertTiffToPdf(Bytes, MaxPages);
    Name = WithPdfExtension(Name);
    LogFmt("Upload: converted TIFF to PDF (%d bytes)", Bytes.size());
  }

  auto Item = std::make_unique<TFaxInfo>();
  const std::string Id = NewGuidString();
  Item->SetName(Name);
  Item->Filename = Name;
  Item->SourceFilename = Given;
  Item->Notes = Notes;
  Item->SetDocumentID(Id);
  Item->FaxDate = Now();
  Item->CallerNumber = "UPLOAD";
  Item->SetScannerStatus(false);
  Item->SetUplinkStatus(false);
  Item->Source = TWorkItemSource::wsImageFile;
  std::string TextError;
  // After a conversion Name ends in ".pdf", so a TIFF turned PDF gets its page text extracted as
  // well.
  if (LowerExtension(Name) == ".pdf") {
    // The page text only helps the viewer; a PDF it cannot be read from is still taken in.
    try {
      Item->PageText = ExtractPdfText(Bytes, MaxPages);
    } catch (const std::exception& Error) {
      TextError = Error.what();
      LogFmt("Upload: PDF text extraction failed, stored without page text: %s", TextError);
    }
  }
  const size_t Size = Bytes.size();
  Item->Image = std::move(Bytes);

  // The row is written before any queue is involved. From here on a failure still leaves a stored
  // document whose id the error message carries.
  Item->RowID = Model.InsertDoc(*Item);
  LogFmt("Upload inserted into DB. DocID: %s, RowID: %d", Id, Item->RowID);
  // Document log lines are written after the insert, so they belong to a stored id.
  DocLog(Id, "Received via upload: %s", Given);
  if (Converted) DocLog(Id, "Converted TIFF to PDF (%d bytes)", Size);
  if (!TextError.empty()) DocLog(Id, "PDF text extraction failed: %s", TextError);

  const std::shared_ptr<TWorkerQueue> Queue = AwaitIntakeQueue();
  if (!Queue) {
    // Stored but never processed unless the client knows to restart it.
    Log("WARNING: GlobalWorkerQueue not ready, file stored in DB but not queued.");
    throw std::runtime_error(Format("Worker queue is not ready; document %s saved \xE2\x80\x94 use "
                                    "Restart when the service has started",
                                    Id));
  }
  // The timestamp is set just before enqueueing, so it reflects the hand-over and not the upload's
  // arrival.
  Item->SetTimestamp(Now());
  if (!Queue->EnqueueItem(Item)) {
    LogFmt("Upload enqueue rejected (queue full); DB row %s retained for /restart", Id);
    throw std::runtime_error(Format(
        "Worker queue is full; document %s saved \xE2\x80\x94 use Restart when queue clears", Id));
  }
  Log("Enqueued upload for processing.");
  return QueuedAnswer(Id);
}

nlohmann::ordered_json OnRestartData(const nlohmann::ordered_json& Request) {
  LogDebug("OnRestartData");
  const std::string Id = RequiredDocumentID(Request);
  const bool Force = BooleanMember(Request, "Force");
  TDatabaseModel& Model = Store();
  // Restart needs the intake queue; the uplink queue, if any, is only consulted for duplicates.
  const std::shared_ptr<TWorkerQueue> Intake = GetIntakeQueue();
  if (!Intake) throw std::runtime_error("Worker queue is not ready");
  const std::shared_ptr<TUplinkQueue> Uplink = GetUplinkQueue();
  // A document in either queue is left untouched: no reset is written and no second copy is
  // queued.
  if (Intake->IsDocInQueue(Id) || (Uplink && Uplink->IsDocInQueue(Id))) {
    LogFmt("Restart no-op: doc %s already queued/processing", Id);
    return AlreadyQueuedAnswer(Id);
  }

  // All scanning and uplink results are cleared, and State returns to None, so the document goes
  // through recognition from the beginning.
  std::unique_ptr<TFaxInfo> Doc = StoredDocument(Model, Id);
  Doc->SetScannerStatus(false);
  Doc->ScannerReport.clear();
  Doc->SetUplinkStatus(false);
  Doc->UplinkMessage.clear();
  Doc->State = TFaxState::None;
  Doc->SetRetryCount(0);
  // Force is stored on the document itself, so it reaches whatever later stage reads
  // AllowDuplicateUplink.
  Doc->AllowDuplicateUplink = Force;
  Model.UpdateDoc(*Doc);
  LogFmt("Restart requested for DocID: %s (RowID: %d, force=%s, todoids=%s)", Id, Doc->RowID,
         TrueFalse(Force), Doc->TodoIds);
  if (Force && !Doc->TodoIds.empty())
    DocLog(Id,
           "Restart requested WITH force: the existing Kroll ToDo(s) %s will not stop a second "
           "send",
           Doc->TodoIds);

  Doc->SetTimestamp(Now());
  // Enqueueing can fail because the queue is full or because a concurrent request queued the same
  // id after the check above; the second recheck tells the two apart.
  if (!Intake->EnqueueItem(Doc)) {
    // Another request may have queued it since the check above.
    if (Intake->IsDocInQueue(Id)) return AlreadyQueuedAnswer(Id);
    throw std::runtime_error("Worker queue is full; try again later");
  }
  LogFmt("Restart enqueued for DocID: %s", Id);
  return QueuedAnswer(Id);
}

nlohmann::ordered_json OnResendUplink(const nlohmann::ordered_json& Request) {
  LogDebug("OnResendUplink");
  const std::string Id = RequiredDocumentID(Request);
  const bool Force = BooleanMember(Request, "Force");
  TDatabaseModel& Model = Store();
  // Resend needs the uplink queue, while the intake queue is optional and only checked for
  // duplicates.
  const std::shared_ptr<TUplinkQueue> Uplink = GetUplinkQueue();
  if (!Uplink) throw std::runtime_error("Uplink queue is not ready");
  const std::shared_ptr<TWorkerQueue> Intake = GetIntakeQueue();
  if ((Intake && Intake->IsDocInQueue(Id)) || Uplink->IsDocInQueue(Id)) {
    LogFmt("Resend no-op: doc %s already queued/processing", Id);
    return AlreadyQueuedAnswer(Id);
  }

  std::unique_ptr<TFaxInfo> Doc = StoredDocument(Model, Id);
  // Only a document whose scanning succeeded may be resent. Unlike restart, its ScannerReport is
  // kept and State is set straight to Uplink.
  if (!Doc->GetScannerStatus())
    throw std::runtime_error("Cannot resend to uplink: scanning has not completed successfully");
  Doc->SetUplinkStatus(false);
  Doc->UplinkMessage.clear();
  Doc->SetRetryCount(0);
  Doc->State = TFaxState::Uplink;
  Doc->AllowDuplicateUplink = Force;
  Model.UpdateDoc(*Doc);
  LogFmt("Resend uplink requested for DocID: %s (RowID: %d, force=%s, todoids=%s)", Id, Doc->RowID,
         TrueFalse(Force), Doc->TodoIds);
  if (Force && !Doc->TodoIds.empty())
    DocLog(Id,
           "Resend requested WITH force: the existing Kroll ToDo(s) %s will not stop a second "
           "send",
           Doc->TodoIds);

  Doc->SetTimestamp(Now());
  // As in restart, a refused enqueue that finds the id already queued answers as a no-op instead
  // of an error.
  if (!Uplink->Enqueue(Doc)) {
    if (Uplink->IsDocInQueue(Id)) return AlreadyQueuedAnswer(Id);
    throw std::runtime_error("Uplink queue is full; try again later");
  }
  LogFmt("Resend uplink enqueued for DocID: %s", Id);
  return QueuedAnswer(Id);
}

nlohmann::ordered_json OnGetLog(const nlohmann::ordered_json& Request) {
  const std::string Id = RequiredDocumentID(Request);
  // An absent AfterId reads as 0.
  const int32_t AfterId = IntegerMember(Request, "AfterId");
  const TDocLogList Entries = Store().GetDocLogs(Id, AfterId);
  TJson Lines = TJson::array();
  for (const TDocLogEntry& Entry : Entries) {
    TJson Line = TJson::object();
    Line["Id"] = Entry.Id;
    Line["Ts"] = Entry.Ts;
    Line["Message"] = Entry.Message;
    Lines.push_back(std::move(Line));
  }
  TJson Answer = TJson::object();
  Answer["Lines"] = std::move(Lines);
  // LastId is a cursor for the next poll. With AfterId 12 and entries 13 and 14 it is 14; with no
  // new entries it stays 12, so the client can repeat the same request.
  Answer["LastId"] = Entries.empty() ? AfterId : Entries.back().Id;
  return Answer;
}

nlohmann::ordered_json OnGetReconcile(const nlohmann::ordered_json& Request) {
  const std::string Id = RequiredDocumentID(Request);
  TDatabaseModel& Model = Store();
  // Rows are seeded before they are read, so a document without reconciliation rows yet gets them
  // on first request.
  Model.SeedReconciliationForDoc(Id);
  TJson Rows = TJson::array();
  for (const TReconcileResult& Result : Model.GetReconciliationsByDoc(Id)) {
    TJson Row = TJson::object();
    Row["TodoId"] = Result.TodoId;
    // 1 reads "reconciled", 2 reads "never_resolved", and any other value reads "pending".
    Row["State"] = Result.State == 1   ? "reconciled"
                   : Result.State == 2 ? "never_resolved"
                                       : "pending";
    Row["CheckCount"] = Result.CheckCount;
    Row["CheckedDate"] = Result.CheckedDate;
    Row["ResolvedDate"] = Result.ResolvedDate;
    if (!Result.ChangesJson.empty()) {
      TJson Changes = ParseJsonText(Result.ChangesJson);
      // Changes text that does not parse is passed on verbatim under "ChangesRaw" instead of being
      // dropped.
      if (Changes.is_discarded())
        Row["ChangesRaw"] = Result.ChangesJson;
      else
        Row["Changes"] = std::move(Changes);
    }
    Rows.push_back(std::move(Row));
  }
  TJson Answer = TJson::object();
  Answer["Rows"] = std::move(Rows);
  return Answer;
}

nlohmann::ordered_json OnGetReconcileAccuracy(const nlohmann::ordered_json&) {
  TDatabaseModel& Model = Store();
  // Seeded before reading, as in OnGetReconcile; the request body is not read at all.
  Model.SeedReconciliation(0);
  TJson Accuracy = ParseJsonText(Model.GetReconciliationAccuracyJson());
  // Anything other than a JSON object from the store, unparsable text included, gives the empty
  // shape below, so the viewer always receives Totals and Classes.
  if (Accuracy.is_object()) return Accuracy;
  TJson Empty = TJson::object();
  Empty["Totals"] = TJson::object();
  Empty["Classes"] = TJson::array();
  return Empty;
}

}  // namespace orv

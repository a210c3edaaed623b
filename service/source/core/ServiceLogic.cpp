#include "core/ServiceLogic.h"

#include <chrono>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include "controlplane/ControlPlane.h"
#include "core/ActivityTracker.h"
#include "core/AsyncHttp.h"
#include "core/CrashReporter.h"
#include "core/IniUtils.h"
#include "core/JsonText.h"
#include "core/LogMask.h"
#include "core/Logging.h"
#include "core/MiscUtils.h"
#include "core/ServiceTempFolder.h"
#include "core/StrFormat.h"
#include "intake/FaxSourceManager.h"
#include "intake/FileMonitorThread.h"
#include "intake/FirstStore.h"
#include "intake/PDFSupport.h"
#include "intake/TiffSupport.h"
#include "intake/WorkerQueue.h"
#include "kroll/KrollBackendDirect.h"
#include "kroll/ReconcilePoller.h"
#include "kroll/ReconcileQueue.h"
#include "kroll/UplinkQueue.h"
#include "platform/FileMove.h"
#include "platform/PrivateFiles.h"
#include "recognition/InferenceQueue.h"
#include "recognition/LlamaHealthMonitor.h"
#include "recognition/LlamaServerManager.h"
#include "recognition/PromptSync.h"
#include "recognition/RxClassifier.h"
#include "recognition/ScanResult.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"
#include "store/DbStartup.h"
#include "store/DocLogger.h"
#include "store/StoreBatch.h"

namespace orv {

namespace {

constexpr int32_t kIntakeQueueCapacity = 1000;
constexpr int32_t kUplinkQueueCapacity = 1000;
constexpr int32_t kUplinkWorkers = 1;
constexpr int32_t kUplinkAttempts = 5;
constexpr int32_t kUplinkRetryIntervalSec = 60;
constexpr uint32_t kMainLoopWaitMs = 250;
constexpr uint32_t kFaxSourcePollingIntervalMs = 10000;
constexpr int32_t kRecognitionAttempts = 5;
constexpr auto kRetryDelay = std::chrono::minutes(1);

// Test seam (end-to-end tests only; never in an installation): the environment variable
// ORVANTA_TEST_UPLINK_RETRY_INTERVAL_SEC, a whole number from 1 to 60, gives the uplink
// queue that retry interval in place of a minute, so that a test sees the whole retry
// ladder in seconds. Anything else is ignored.
int32_t UplinkRetryIntervalSec() {
  const char* Text = std::getenv("ORVANTA_TEST_UPLINK_RETRY_INTERVAL_SEC");
  int32_t Value = 0;
  if (Text == nullptr || !TryReadInteger(Text, Value) || Value < 1 || Value > 60)
    return kUplinkRetryIntervalSec;
  LogFmt("Uplink retry interval %d s (test seam)", Value);
  return Value;
}

std::mutex GHooksLock;
TServiceHooks GHooks;

TServiceHooks Hooks() {
  std::lock_guard Lock(GHooksLock);
  return GHooks;
}

void StartScan(const TBytes& Content, const std::string& FileName, const std::string& DocId,
               TScanResultHandler Handler) {
  if (auto Hook = Hooks().ProcessScan) {
    Hook(Content, FileName, DocId, std::move(Handler));
  } else {
    ProcessScan(Content, FileName, DocId, std::move(Handler));
  }
}

bool EnqueueToUplink(TFaxInfo& Item) {
  if (auto Hook = Hooks().EnqueueUplink) return Hook(Item);
  const std::shared_ptr<TUplinkQueue> Queue = GetUplinkQueue();
  return Queue && Queue->Enqueue(&Item);
}

// Writes the item's current fields to the store; raises when that fails or there is none.
void PersistDoc(const TFaxInfo& Item) {
  TDatabaseModel* Model = DatabaseModel();
  if (!Model) throw std::runtime_error("no data model");
  Model->UpdateDoc(Item);
}

void PersistOcrError(const TFaxInfo& Item) {
  try {
    PersistDoc(Item);
  } catch (const std::exception& Error) {
    LogFmt("Doc %s : failed to persist OCR error %s", Item.GetDocumentID(), Error.what());
  }
}

// Recognition given up for Reason: the item carries the OCR-down review report, counts as
// scanned, and is yet to be sent.
void MarkOcrDown(TFaxInfo& Item, const std::string& Reason) {
  Item.ScannerReport = BuildOcrDownReport(Item, Reason);
  Item.SetScannerStatus(true);
  Item.SetUplinkStatus(false);
}

// The pages of the fax as far as they can be counted (a PDF's pages, a TIFF's frames), else
// the item's own count, which a dropped file has as 1 whatever it holds.
int ReportedPageCount(const TFaxInfo& Item) {
  int Pages = 0;
  if (IsPdfContent(Item.Image)) {
    try {
      std::lock_guard<std::mutex> Guard(PdfiumLock);
      Pages = TPdfDocument::OpenBytes(Item.Image)->PageCount();
    } catch (const std::exception&) {
      Pages = 0;
    }
  } else if (IsTiffData(Item.Image)) {
    Pages = CountTiffFrames(Item.Image);
  }
  return Pages > 0 ? Pages : Item.PageCount;
}

TDateTime OneMinuteFromNow() { return std::chrono::system_clock::now() + kRetryDelay; }

// A file in the finished folder holds a prescription: owner-only. One that cannot be
// restricted (another user's file) stays where it is.
void RestrictToOwner(const std::string& Path) {
  try {
    MakeFilePrivate(Path);
  } catch (const std::system_error& Error) {
    LogFmt("WARNING: %s", Error.what());
  }
}

// Store step of a new document. False when the item was put back for a later attempt.
bool StoreNewDocument(TFaxInfo& Item) {
  try {
    StoreFirstDocument(Item);
  } catch (const std::exception& Error) {
    // Not stored: try the whole step again later rather than strand the item.
    LogFmt("Smth strange happened: %s", Error.what());
    Item.Reschedule(OneMinuteFromNow());
    return false;
  }
  return true;
}

struct TWorkerParts {
  std::shared_ptr<TInferenceQueue> Inference;
  std::shared_ptr<TWorkerQueue> Intake;
  std::shared_ptr<TUplinkQueue> Uplink;
  std::unique_ptr<TFileMonitorThread> FileMonitor;
  std::unique_ptr<TLlamaHealthMonitor> HealthMonitor;
};

void RunShutdownSequence(TWorkerParts& Parts) {
  Log("Shutting down worker threads...");
  Log("Stopping LLM health monitor...");
  Parts.HealthMonitor.reset();
  Log("Stopping control plane monitor...");
  StopControlPlane();
  Log("Stopping reconcile poller...");
  BeginReconcileShutdown();
  StopFaxSources();
  Parts.FileMonitor.reset();
  Log("Shutting down inference queue and worker thread(s)...");
  SetInferenceQueue(nullptr);
  Parts.Inference.reset();
  Log("Shutting down uplink queue and worker thread...");
  ClearUplinkQueue();
  Parts.Uplink.reset();
  ClearIntakeQueue();
  Parts.Intake.reset();
  Log("Shutting down async HTTP layer...");
  ShutdownAsyncHttp();
  if (IsLlamaServerRunning()) {
    Log("Stopping llama-server...");
    StopLlamaServer();
  }
  // A direct Kroll send left running compacts its PDF with the library.
  if (const int32_t Running = DirectSendsRunning(); Running > 0) {
    LogFmt("PDFium left loaded: %d direct Kroll send(s) still running", Running);
  } else {
    FinalizePDFium();
  }
}

void StartModelServer() {
  if (InferenceUrlConfigured()) WarnIfPlainHttpModelUrl(GetBackendUrl());
  if (GetLlamaServerConfig().AutoStart) {
    Log("Starting llama-server (auto-start enabled)...");
    if (!StartLlamaServer()) Log("ERROR: Failed to start llama-server. OCR will not be available.");
  } else if (BackendConfigured()) {
    LogFmt("Using remote llama-server at: %s", MaskUrlPassword(GetBackendUrl()));
  } else {
    Log("WARNING: llama-server auto-start is disabled and no URL configured. OCR will not be available.");
  }
}

void RunMainLoop(TEvent& ShutdownEvent, TWorkerQueue& Queue) {
  for (;;) {
    if (ShutdownEvent.WaitFor(kMainLoopWaitMs) == TWaitResult::Signaled) return;
    if (Queue.IsEmpty()) continue;
    try {
      if (TFaxInfo* Item = Queue.GetNewItem()) {
        if (Item->GetDocumentID().empty()) Item->SetDocumentID(NewGuidString());
        LogFmt("Doc %s : starts to processing", Item->GetDocumentID());
        ProcessWorkItem(*Item);
      }
    } catch (const std::exception& Error) {
      Log(Error.what());
    }
    if (std::unique_ptr<TFaxInfo> Done = Queue.DequeueDoneItem()) {
      LogFmt("Doc %s : freeing from processing", Done->GetDocumentID());
      FinishSourceFile(*Done);
    }
  }
}

}  // namespace

void SetServiceHooks(TServiceHooks NewHooks) {
  std::lock_guard Lock(GHooksLock);
  GHooks = std::move(NewHooks);
}

void ServiceWorker(TEvent& ShutdownEvent) {
  SetLogEcho(true);
  try {
    OpenLogFile(GetLogFilePath());
  } catch (const std::exception& Error) {
    Log(Error.what());
  }

  LogBuiltInKeyWarnings();
  ClearServiceTempFolder();
  ReportPreviousRunCrashes();

  TWorkerParts Parts;
  try {
    LogConfigSummary();
    Log("Connecting to database...");
    if (!ConnectDatabase(&ShutdownEvent)) return;
    Log("Initializing PDFium library...");
    if (!InitializePDFium()) Log("WARNING: Failed to initialize PDFium library. OCR may not work.");
    LoadClassifierAtStart();
    StartModelServer();

    const TInferenceProxySettings Proxy = GetInferenceProxySettings();
    Parts.Inference = std::make_shared<TInferenceQueue>(Proxy.MaxQueueSize, Proxy.RunCapacity, &ShutdownEvent);
    SetInferenceQueue(Parts.Inference);
    LogFmt("Inference queue created (max %d), %d worker thread(s) started", Proxy.MaxQueueSize,
           Proxy.RunCapacity);
    if (const THealthCheckSettings Health = GetHealthCheckSettings(); BackendConfigured() && Health.IntervalMs > 0)
      Parts.HealthMonitor = std::make_unique<TLlamaHealthMonitor>(&ShutdownEvent, Health.IntervalMs, Health.TimeoutMs);

    StartControlPlane(&ShutdownEvent);
    Parts.Intake = std::make_shared<TWorkerQueue>(kIntakeQueueCapacity);
    SetIntakeQueue(Parts.Intake);
    Parts.Uplink = std::make_shared<TUplinkQueue>(kUplinkQueueCapacity, kUplinkWorkers, kUplinkAttempts,
                                                  UplinkRetryIntervalSec(), &ShutdownEvent);
    SetUplinkQueue(Parts.Uplink);
    Log("Uplink queue created (1 worker)");
    // The poller lives in the one slot that the administration routes switch too.
    ResetReconcileShutdown();
    if (GetReconcileSettings().Enabled) {
      StartReconcilePoller(&ShutdownEvent);
    } else {
      Log("Reconcile poller disabled ([reconcile] enabled=no)");
    }
    ResumeInProgressDocs(*Parts.Intake, &ShutdownEvent);
  } catch (const std::exception& Error) {
    LogFmt("FATAL: service worker start-up failed: %s: %s - the service is running but will process "
           "nothing until it is restarted",
           ExceptionClassName(Error), Error.what());
    ReportHandled(Error, "ServiceLogic.ServiceWorker start-up");
    return;
  }

  try {
    StartFaxSources(Parts.Intake.get(), &ShutdownEvent, kFaxSourcePollingIntervalMs);
    if (const std::string Entry = GetImageSourceSettings().Entry; !Entry.empty())
      Parts.FileMonitor = std::make_unique<TFileMonitorThread>(Parts.Intake.get(), &ShutdownEvent, Entry);
    RunMainLoop(ShutdownEvent, *Parts.Intake);
  } catch (...) {
    RunShutdownSequence(Parts);
    throw;
  }
  RunShutdownSequence(Parts);
  Log("Worker thread exit as shutdown signal detected.");
}

bool ConnectDatabase(TEvent* ShutdownEvent) {
  const std::string Path = SqliteDatabase();
  if (Path.empty()) {
    Log("SQLite database not specified in configuration.");
    return false;
  }
  // A fresh installation names a database in a folder that does not exist yet: made the
  // service user's only. Should that fail, opening the database says why.
  if (const auto Folder = std::filesystem::path(Path).parent_path(); !Folder.empty()) {
    try {
      CreatePrivateFolder(Folder.string());
    } catch (const std::exception&) {
    }
  }
  auto Make = Hooks().MakeDataModel;
  std::unique_ptr<TDatabaseModel> Model =
      Make ? Make(Path) : std::make_unique<TSQLiteModel>(Path, DatabaseKey());
  TDatabaseModel* Opened = Model.get();
  PublishDatabaseModel(std::move(Model));
  if (!RunDbStartStep("opening the database", [Opened] { Opened->InitConnection(); },
                      ShutdownEvent))
    return false;
  // Seeding again after a lock is harmless: a prompt already stored is kept.
  if (!RunDbStartStep(
          "seeding the prompts",
          [] {
            SeedPrompts();
            SeedClassPrompts();
          },
          ShutdownEvent))
    return false;
  Log("Connected to SQLite database.");
  return true;
}

void ResumeInProgressDocs(TWorkerQueue& Queue, TEvent* ShutdownEvent) {
  TFaxInfoList List;
  try {
    TDatabaseModel* Model = DatabaseModel();
    if (!Model) throw std::runtime_error("no data model");
    if (!RunDbStartStep(
            "reading the documents in progress",
            [Model, &List] { List = Model->GetInProgressDocs(); }, ShutdownEvent))
      return;
  } catch (const std::exception& Error) {
    LogFmt("Resume: failed to query in-progress docs: %s", Error.what());
    return;
  }
  if (List.empty()) return;
  LogFmt("Resume: found %d in-progress doc(s) from previous run", List.size());
  for (std::unique_ptr<TFaxInfo>& Item : List) {
    const std::string Id = Item->GetDocumentID();
    const TFaxState State = Item->State;
    if (Queue.EnqueueItem(Item)) {
      LogFmt("Doc %s : re-enqueued (state=%s)", Id, FaxStateToStr(State));
    } else {
      LogFmt("Doc %s : enqueue rejected (queue full or duplicate)", Id);
      Item.reset();
    }
  }
}

void FinishSourceFile(const TFaxInfo& Item) {
  if (Item.Source != TWorkItemSource::wsImageFile || Item.SourcePath.empty()) return;
  std::error_code Missing;
  if (!std::filesystem::exists(Item.SourcePath, Missing)) return;
  const std::string Finished = GetImageSourceSettings().Finished;
  try {
    if (!Finished.empty()) {
      CreatePrivateFolder(Finished);
      // An earlier document of the same name keeps its file; this one gets a numbered name.
      const std::string Target = MoveIntoFolder(Item.SourcePath, Finished);
      RestrictToOwner(Target);
      LogFmt("Moved processed file to finished directory: %s", Target);
    } else {
      LogFmt("No output directory configured, deleting processed file: %s", Item.SourcePath);
      std::filesystem::remove(Item.SourcePath);
    }
  } catch (const std::exception& Error) {
    LogFmt("Error %s occurred when moving file to %s; trying to delete it instead.", Error.what(), Finished);
    try {
      std::filesystem::remove(Item.SourcePath);
    } catch (const std::exception& DeleteError) {
      LogFmt("Failed to delete file %s: %s", Item.SourcePath, DeleteError.what());
    }
  }
}

// ---- Document pipeline ----

void ProcessWorkItem(TFaxInfo& Item) noexcept {
  try {
    if (Item.GetQueueState() == TQueueState::Processing) return;
    Item.SetQueueState(TQueueState::Processing);
    const std::string SourceName = WorkItemSourceName(Item.Source);
    LogFmt("Doc %s : processing work item from %s...", Item.GetDocumentID(), SourceName);
    DocLog(Item.GetDocumentID(), "Processing started (source: %s)", SourceName);
    try {
      if (Item.State < TFaxState::OCR && !StoreNewDocument(Item)) return;
      if (Item.State < TFaxState::Uplink) {
        ProcessOCR(Item);
      } else if (Item.State == TFaxState::Uplink) {
        HandOffToUplink(Item);
      }
    } catch (const std::exception& Error) {
      Log(std::string("Smth strange happened: ") + Error.what());
    }
  } catch (...) {
    // Logging or the item's own accessors failing (out of memory): nothing more to do.
  }
}

void ProcessOCR(TFaxInfo& Item) { EnqueueOCRTask(Item, HandleOcrOutcome); }

void EnqueueOCRTask(TFaxInfo& Item, TOcrResultHandler OcrHandler) {
  const std::string Id = Item.GetDocumentID();
  if (Item.GetScannerStatus()) {
    // An accepted result is already stored (the last run stopped before the hand-off):
    // hand it on instead of leaving the item stuck.
    HandOffToUplink(Item);
    return;
  }
  Item.State = TFaxState::OCR;
  // The state and its history line in one commit; the page work that follows is outside.
  TStoreBatch Batch("doc " + Id + " entering OCR");
  try {
    PersistDoc(Item);
  } catch (const std::exception& Error) {
    LogFmt("Failed to persist OCR state for doc %s: %s", Id, Error.what());
  }
  BeginScan();
  try {
    if (!BackendConfigured()) {
      throw std::runtime_error("No OCR backend configured. Set [inference] url in orvanta.ini");
    }
    LogFmt("Doc %s : scanning via LLM OCR...", Id);
    DocLog(Id, "OCR scanning started");
    Batch.Commit();
    StartScan(Item.Image, Item.Filename, Id,
              [&Item, OcrHandler](std::unique_ptr<nlohmann::ordered_json> Result, const std::string& ErrorMessage) {
                HandleScanResult(Item, OcrHandler, std::move(Result), ErrorMessage);
              });
  } catch (const EUnreadableDocument& Error) {
    // A file that cannot be rendered now cannot be on any later attempt either: the
    // document goes on at once, so that a pharmacist still sees the fax.
    const std::string Message = Error.what();
    LogFmt("Doc %s : %s; not rendered, forwarding image with OCR-down review report", Id, Message);
    DocLog(Id, "Not rendered (%s); forwarding image with OCR-down review report", Message);
    MarkOcrDown(Item, Message);
    PersistOcrError(Item);
    Batch.Commit();
    EndScan();
    OcrHandler(Item);
  } catch (const std::exception& Error) {
    const std::string Message = Error.what();
    Item.ScannerReport = Message;
    Item.SetScannerStatus(false);
    Log("Scanner error: " + Message);
    DocLog(Id, "Scanner error: %s", Message);
    PersistOcrError(Item);
    Batch.Commit();
    EndScan();
    OcrHandler(Item);
  }
}

void HandleScanResult(TFaxInfo& Item, const TOcrResultHandler& OcrHandler,
                      std::unique_ptr<nlohmann::ordered_json> Result, const std::string& ErrorMessage) {
  const std::string Id = Item.GetDocumentID();
  const int MaxDrugs = GetTavikBackendSettings().MaxDrugs;
  const bool TooManyDrugs = Result && ErrorMessage.empty() && DrugCount(Result.get()) > MaxDrugs;
  // The outcome's history line and the stored result in one commit, before the item moves
  // on; not around the review report, which opens the PDF.
  std::optional<TStoreBatch> Batch;
  if (!TooManyDrugs) Batch.emplace("doc " + Id + " OCR outcome");
  if (TooManyDrugs) {
    // A garbled or hostile answer must not flood the pharmacy's work queue with to-dos:
    // the fax goes on for review instead, as a retry would only ask the same again.
    const std::string Reason = Format("result lists %d drugs, above [inference] max_drugs %d",
                                      DrugCount(Result.get()), MaxDrugs);
    Result.reset();
    LogFmt("Doc %s : %s; forwarding image with OCR-down review report", Id, Reason);
    DocLog(Id, "OCR result not used (%s); forwarding image with OCR-down review report", Reason);
    MarkOcrDown(Item, Reason);
  } else if (Result && ErrorMessage.empty()) {
    // The answer's nesting was bounded when it was parsed, so indenting stays within a
    // fixed multiple of its size.
    Item.ScannerReport = Result->dump(4, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    const int ClassId = GetDocumentClassId(Result.get());
    const int Drugs = DrugCount(Result.get());
    const bool Accepted = IsAcceptedDocumentClass(ClassId) || Drugs > 0;
    Item.SetScannerStatus(Accepted);
    // The result names the patient; it is stored encrypted, so only [log] verbose shows it.
    LogFmt("Doc %s : OCR result class %d, %d drug(s), %d bytes", Id, ClassId, Drugs,
           Item.ScannerReport.size());
    LogDebug(Item.ScannerReport);
    DocLog(Id, "OCR result stored (accepted=%s)", Accepted ? "True" : "False");
    Result.reset();
  } else {
    Item.SetScannerStatus(false);
    Item.ScannerReport = ErrorMessage;
    LogFmt("Failed OCR task for doc %s: %s", Id,
           LogDebugOn() ? ErrorMessage : WithoutAnswerQuote(ErrorMessage));
    DocLog(Id, "OCR failed: %s", ErrorMessage);
  }
  try {
    PersistDoc(Item);
  } catch (const std::exception& Error) {
    LogFmt("Failed to persist OCR result for doc %s: %s", Id, Error.what());
  }
  Batch.reset();
  EndScan();
  OcrHandler(Item);
}

void HandleOcrOutcome(TFaxInfo& Item) {
  if (Item.GetScannerStatus()) {
    HandOffToUplink(Item);
    return;
  }
  const std::string Id = Item.GetDocumentID();
  const int32_t Attempts = Item.GetRetryCount() + 1;
  Item.SetRetryCount(Attempts);
  if (Attempts < kRecognitionAttempts) {
    LogFmt("Doc %s : row ID: %d OCR not finished. Retry attempt %d", Id, Item.RowID, Attempts + 1);
    DocLog(Id, "OCR will retry (attempt %d)", Attempts + 1);
    Item.Reschedule(OneMinuteFromNow());  // hands the item back to the worker: last act
    return;
  }
  LogFmt("Doc %s : OCR exhausted ; falling back to OCR-down review uplink to Kroll", Id);
  DocLog(Id, "OCR exhausted after %d attempts; forwarding image with OCR-down review report", Attempts);
  MarkOcrDown(Item, Item.ScannerReport);
  HandOffToUplink(Item);
}

void HandOffToUplink(TFaxInfo& Item) {
  const std::string Id = Item.GetDocumentID();
  LogFmt("Doc %s : handing off to uplink with image %d bytes (state=%s)", Id, Item.Image.size(),
         FaxStateToStr(Item.State));
  // Committed before the uplink thread may touch the item.
  TStoreBatch Batch("doc " + Id + " hand-off to uplink");
  DocLog(Id, "Handing off to uplink queue");
  Item.State = TFaxState::Uplink;
  Item.SetRetryCount(0);
  try {
    PersistDoc(Item);
  } catch (const std::exception& Error) {
    LogFmt("Doc %s : failed to persist Uplink state %s", Id, Error.what());
  }
  Batch.Commit();
  if (EnqueueToUplink(Item)) return;
  LogFmt("Doc %s : uplink queue unavailable; will retry hand-off", Id);
  Item.Reschedule(OneMinuteFromNow());
}

std::string BuildOcrDownReport(const TFaxInfo& Item, const std::string& Reason) {
  using TJson = nlohmann::ordered_json;
  TJson Report = TJson::object();
  Report["prescription_date"] = "";
  Report["scan_id"] = Item.GetDocumentID();
  Report["ocr_status"] = "ocr_down";
  Report["ocr_failure_reason"] = Reason;
  TJson Patient = TJson::object();
  for (const char* Key : {"patient_lastname", "patient_firstname", "patient_dob", "patient_healthnum"}) Patient[Key] = "";
  for (const char* Key : {"patient_address1", "patient_city", "patient_province", "patient_postalcode",
                          "patient_address", "patient_phone"}) {
    Patient[Key] = nullptr;
  }
  Report["patient"] = Patient;
  TJson Doctor = TJson::object();
  for (const char* Key : {"doctor_firstname", "doctor_lastname", "doctor_name", "doctor_license_nums_cpsid",
                          "doctor_phone", "doctor_fax"}) {
    Doctor[Key] = "";
  }
  for (const char* Key : {"clinic_address1", "clinic_city", "clinic_province", "clinic_postalcode", "doctor_address"}) {
    Doctor[Key] = nullptr;
  }
  Report["doctor"] = Doctor;
  Report["drugs"] = TJson::array();
  Report["prescriptions"] = TJson::array();
  Report["handwritten_summary"] = "";
  Report["ocr_text"] = "OCR down";
  Report["confidence"] = TJson{{"printed_text", 0}, {"handwritten_text", 0}};
  Report["page_count"] = ReportedPageCount(Item);
  Report["ocr_elapsed_ms"] = 0;
  return ToAsciiJson(Report, TControlEscapes::Short);
}

int GetDocumentClassId(const nlohmann::ordered_json* Result) {
  if (!Result || !Result->is_object()) return -1;
  auto Class = Result->find("document_class");
  if (Class == Result->end() || !Class->is_object()) return -1;
  auto Id = Class->find("id");
  if (Id == Class->end() || !Id->is_number()) return -1;
  return static_cast<int>(Id->get<double>());
}

int DrugCount(const nlohmann::ordered_json* Result) {
  if (!Result || !Result->is_object()) return 0;
  auto Drugs = Result->find("drugs");
  if (Drugs == Result->end() || !Drugs->is_array()) return 0;
  return static_cast<int>(Drugs->size());
}

bool IsAcceptedDocumentClass(int ClassId) { return ClassId == 7 || ClassId == 12; }

}  // namespace orv

/*
 * Drives the document pipeline. ProcessWorkItem stores a work item, reads its page text, converts
 * TIFF to PDF, asks recognition for a result, applies the acceptance and bound checks and hands
 * the item to the uplink queue, rescheduling the item when a step fails. The ServiceLogic fixture
 * opens a log file, a SQLite store and a finished folder in a temporary directory. Its hooks let
 * TScriptedScan answer scans and record each hand-off, so tests check item state, the stored row
 * and the log text. TRealRecognition keeps the real inference queue against a fake model server
 * for paths that must send no request. Other tests cover resuming stored documents, finishing
 * source files and the modes of created folders.
 */
#include "core/ServiceLogic.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <regex>

#include "TestSupport.h"
#include "core/AsyncHttp.h"
#include "core/IniUtils.h"
#include "core/CrashReporter.h"
#include "core/Logging.h"
#include "fakes/FakeModelServer.h"
#include "intake/GeneratedDocuments.h"
#include "intake/PDFSupport.h"
#include "intake/WorkerQueue.h"
#include "recognition/InferenceQueue.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

using TJson = nlohmann::ordered_json;

// Absolute path of an imaging fixture under the source tree, so tests do not depend on the working
// directory.
std::string Fixture(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/" + Name;
}

// A recognition double: records each scan and answers with the next scripted outcome.
struct TScriptedScan {
  // One scripted answer: a result or null, plus the error text passed to the handler.
  struct TOutcome {
    std::unique_ptr<TJson> Result;
    std::string Error;
  };
  std::vector<TOutcome> Outcomes;
  std::vector<std::string> FileNames;
  size_t Calls = 0;

  void Answer(const std::string& FileName, TScanResultHandler Handler) {
    FileNames.push_back(FileName);
    // Once the script runs out, the last outcome repeats: with two outcomes, calls 0, 1, 2 and 3
    // answer with outcomes 0, 1, 1 and 1. With an empty script, at throws.
    TOutcome& Next = Outcomes.at(std::min(Calls, Outcomes.size() - 1));
    ++Calls;
    // Each call gets its own copy of the result, so the handler can take ownership without
    // touching the script.
    Handler(Next.Result ? std::make_unique<TJson>(*Next.Result) : nullptr, Next.Error);
  }
};

// Builds a minimal recognition result with Drugs entries; a negative ClassId leaves document_class
// out entirely.
TJson ResultWith(int ClassId, int Drugs) {
  TJson Result = TJson::object();
  Result["patient"] = TJson::object();
  Result["drugs"] = TJson::array();
  for (int Index = 0; Index < Drugs; ++Index) Result["drugs"].push_back(TJson{{"drug_name", "X"}});
  if (ClassId >= 0) Result["document_class"] = TJson{{"id", ClassId}, {"description", "c"}};
  return Result;
}

// A one-frame TIFF declaring 60000 x 60000 pixels, far above what a frame may have.
TBytes HugeFrameTiff() {
  // Starts from a valid one-frame TIFF, so only the declared size is out of range.
  TBytes Tiff = test::BlankFramesTiff(1);
  // The width and height entries follow the header (10 bytes) and the entry count; each
  // value is a SHORT in the entry's last four bytes.
  for (const size_t ValueAt : {size_t{20}, size_t{32}}) {
    Tiff.at(ValueAt) = 0x60;
    Tiff.at(ValueAt + 1) = 0xEA;
  }
  return Tiff;
}

// A store whose inserts fail, as with a full disk.
class TFailingInsertModel : public TSQLiteModel {
 public:
  using TSQLiteModel::TSQLiteModel;
  // Every insert throws, which the store step must survive by rescheduling the item.
  int32_t InsertDoc(const TFaxInfo&) override { throw std::runtime_error("database or disk is full"); }
};

// Recognition for real, against the fake model server; only the uplink queue is a double,
// which records the hand-offs (they may come from an HTTP completion thread).
class TRealRecognition {
 public:
  TRealRecognition() {
    // Every request gets a completion that names one drug, unless a test sets another default.
    Server.SetDefault(test::TFakeReply::Completion(R"({"drugs":[{"drug_name":"Amoxil"}]})"));
    Server.Start();
    SetBackendUrl(Server.Url());
    // Installs the real inference queue as the global one; the destructor clears it before
    // resetting the queue.
    SetInferenceQueue(Queue);
    TTavikBackendSettings Settings;
    Settings.TempDirectory = Temp.Path().string();
    SetTavikBackendSettings(Settings);
    TServiceHooks Hooks;
    // Only the uplink hook is set, so scans go through the real recognition path.
    Hooks.EnqueueUplink = [this](TFaxInfo& Item) {
      std::lock_guard Guard(FLock);
      FHandedOff.push_back(Item.GetDocumentID());
      // Hand-offs may arrive on an HTTP completion thread, so they are guarded by FLock and
      // announced through FChanged.
      FChanged.notify_all();
      return true;
    };
    SetServiceHooks(Hooks);
  }
  // Teardown order: detach the queue, destroy it, shut down async HTTP so no completion is
  // pending, then stop the server and reset the settings.
  ~TRealRecognition() {
    SetInferenceQueue(nullptr);
    Queue.reset();
    ShutdownAsyncHttp();
    Server.Stop();
    SetTavikBackendSettings({});
  }
  // Waits up to 15 s for Count hand-offs; the ids handed off so far.
  std::vector<std::string> HandedOff(size_t Count = 0) {
    std::unique_lock Guard(FLock);
    // With the default Count of 0 the predicate holds at once, and the call returns a snapshot
    // without waiting.
    FChanged.wait_for(Guard, std::chrono::seconds(15), [&] { return FHandedOff.size() >= Count; });
    return FHandedOff;
  }

  test::TTempDir Temp;
  test::TFakeModelServer Server;
  std::shared_ptr<TInferenceQueue> Queue = std::make_shared<TInferenceQueue>(10, 1, nullptr);

 private:
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<std::string> FHandedOff;
};

class ServiceLogic : public ::testing::Test {
 protected:
  // The log is closed before it is reopened, so each test writes only to its own file.
  void SetUp() override {
    SetLogEcho(false);
    CloseLogFile();
    OpenLogFile(Dir.File("service.log"));
    InitializePDFium();
    // A backend URL is set so the missing-backend check passes; with the scan hook installed, the
    // script answers instead of any server.
    SetBackendUrl("http://127.0.0.1:9");
    SetSqliteDatabase(Dir.File("store.db"));
    TImageSourceSettings Folders;
    Folders.Finished = Dir.File("finished");
    SetImageSourceSettings(Folders);
    // Opens the store at the path just set; tests read rows back through DatabaseModel.
    ASSERT_TRUE(ConnectDatabase());
    InstallHooks();
  }
  void TearDown() override {
    // Clears the hooks and unpublishes the store before the temporary directory goes, so later
    // tests start with no store.
    SetServiceHooks({});
    PublishDatabaseModel(nullptr);
    SetSqliteDatabase("");
    SetBackendUrl("");
    SetImageSourceSettings({});
    CloseLogFile();
    SetLogEcho(true);
    SetLogDebug(false);
  }

  void InstallHooks() {
    TServiceHooks Hooks;
    // The script calls the handler before the hook returns, so each ProcessWorkItem call finishes
    // its step before the test checks anything.
    Hooks.ProcessScan = [this](const TBytes&, const std::string& FileName, const std::string&,
                               TScanResultHandler Handler) { Scan.Answer(FileName, std::move(Handler)); };
    Hooks.EnqueueUplink = [this](TFaxInfo& Item) {
      HandedOff.push_back(Item.GetDocumentID());
      // UplinkAccepts lets a test make the hand-off refuse, which ProcessWorkItem treats as a
      // reason to retry.
      return UplinkAccepts;
    };
    SetServiceHooks(Hooks);
  }

  std::unique_ptr<TFaxInfo> NewItem(const std::string& FixtureName, const std::string& Name) {
    return NewItemOf(ReadFileBytes(Fixture(FixtureName)), Name);
  }
  std::unique_ptr<TFaxInfo> NewItemOf(const TBytes& Image, const std::string& Name) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->Image = Image;
    Item->SetName(Name);
    Item->Filename = Name;
    Item->Source = TWorkItemSource::wsSRFax;
    // Each new item starts Queued from the cloud fax source and holds the whole file in Image.
    Item->State = TFaxState::Queued;
    return Item;
  }

  std::string LogText() { return test::ReadTextFile(Dir.File("service.log")); }
  size_t CountInLog(const std::string& Text) {
    const std::string Log = LogText();
    size_t Count = 0;
    // The search restarts one character past each match, so overlapping occurrences are counted
    // too.
    for (size_t Pos = Log.find(Text); Pos != std::string::npos; Pos = Log.find(Text, Pos + 1)) ++Count;
    return Count;
  }

  test::TTempDir Dir;
  TScriptedScan Scan;
  std::vector<std::string> HandedOff;
  bool UplinkAccepts = true;
};

}  // namespace

TEST_F(ServiceLogic, NewPdfIsStoredWithItsTextAndHandedToRecognitionThenUplink) {
  Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(3, 1)), ""});
  auto Item = NewItem("text2.pdf", "fax.pdf");
  ProcessWorkItem(*Item);
  ASSERT_GT(Item->RowID, 0);
  // 36 characters is the length of a GUID string with hyphens.
  EXPECT_EQ(Item->GetDocumentID().size(), 36u);
  EXPECT_FALSE(Item->PageText.empty());
  EXPECT_EQ(Scan.FileNames, std::vector<std::string>{"fax.pdf"});
  EXPECT_TRUE(Item->GetScannerStatus());
  EXPECT_EQ(Item->State, TFaxState::Uplink);
  EXPECT_EQ(HandedOff, std::vector<std::string>{Item->GetDocumentID()});
  auto Stored = DatabaseModel()->GetDocByDocumentID(Item->GetDocumentID());
  ASSERT_TRUE(Stored);
  EXPECT_EQ(Stored->State, TFaxState::Uplink);
  // The stored report is the result printed with a four-space indent, so the drugs key sits on its
  // own line.
  EXPECT_NE(Stored->ScannerReport.find("\n    \"drugs\": ["), std::string::npos) << "indented four spaces";
}

TEST_F(ServiceLogic, NewTiffIsConvertedToPdfBeforeItIsStored) {
  Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(12, 0)), ""});
  auto Item = NewItem("fax_g4.tif", "scan.tif");
  ProcessWorkItem(*Item);
  // Name and Filename both take the .pdf extension, and the scan sees the new name.
  EXPECT_EQ(Item->GetName(), "scan.pdf");
  EXPECT_EQ(Item->Filename, "scan.pdf");
  ASSERT_GE(Item->Image.size(), 5u);
  // The image now begins with the PDF signature.
  EXPECT_EQ(std::string(Item->Image.begin(), Item->Image.begin() + 5), "%PDF-");
  EXPECT_EQ(Scan.FileNames, std::vector<std::string>{"scan.pdf"});
  EXPECT_NE(LogText().find("converted TIFF to PDF ("), std::string::npos);
}

TEST_F(ServiceLogic, AcceptanceByDocumentClassOrDrugs) {
  struct {
    int ClassId;
    int Drugs;
    bool Accepted;
  } Cases[] = {{12, 0, true}, {7, 0, true}, {3, 0, false}, {-1, 2, true}, {-1, 0, false}, {5, 1, true}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(testing::Message() << "class " << Case.ClassId << " drugs " << Case.Drugs);
    const TJson Result = ResultWith(Case.ClassId, Case.Drugs);
    EXPECT_EQ(IsAcceptedDocumentClass(GetDocumentClassId(&Result)) || DrugCount(&Result) > 0, Case.Accepted);
  }
  // A missing result, a document_class that is not an object, or an id stored as text each give
  // -1; drugs that are not an array count as 0.
  EXPECT_EQ(GetDocumentClassId(nullptr), -1);
  const TJson NotObject = TJson{{"document_class", 7}};
  EXPECT_EQ(GetDocumentClassId(&NotObject), -1);
  const TJson TextId = TJson{{"document_class", {{"id", "7"}}}};
  EXPECT_EQ(GetDocumentClassId(&TextId), -1);
  const TJson DrugsNotArray = TJson{{"drugs", TJson::object()}};
  EXPECT_EQ(DrugCount(&DrugsNotArray), 0);
}

TEST_F(ServiceLogic, TheLogNamesNoPatientUnlessLogVerboseIsOn) {
  const TJson Answer = TJson::parse(test::ReadTextFile(std::string(ORVANTA_SOURCE_DIR) +
                                                      "/tests/fixtures/kroll/rx_full.json"));
  // Patient values from the fixture: each must appear in the log only when debug logging is on,
  // but always in the stored report.
  const std::vector<std::string> PatientData = {"Tremblay", "Jos\xC3\xA9" "e", "1950-07-14",
                                                "9876 543 210", "12 Main St", "V1Y 2A3"};
  for (const bool Verbose : {false, true}) {
    SCOPED_TRACE(Verbose ? "[log] verbose on" : "[log] verbose off");
    SetLogDebug(Verbose);
    // Only the log text added by this round is checked, so the first round's lines do not count in
    // the second.
    const size_t Before = LogText().size();
    Scan.Outcomes.clear();
    Scan.Calls = 0;
    Scan.Outcomes.push_back({std::make_unique<TJson>(Answer), ""});
    auto Item = NewItem("text2.pdf", Verbose ? "verbose.pdf" : "quiet.pdf");
    ProcessWorkItem(*Item);
    const std::string Added = LogText().substr(Before);
    // The summary line gives the class, the drug count and the report size, but no patient field.
    EXPECT_NE(Added.find(Format("Doc %s : OCR result class 3, 4 drug(s), %d bytes",
                                Item->GetDocumentID(), Item->ScannerReport.size())),
              std::string::npos)
        << Added;
    for (const std::string& Value : PatientData) {
      EXPECT_EQ(Added.find(Value) != std::string::npos, Verbose) << Value << "\n" << Added;
      EXPECT_NE(Item->ScannerReport.find(Value), std::string::npos) << "kept in the stored result";
    }
  }
}

TEST_F(ServiceLogic, FiveFailedAttemptsAMinuteApartThenTheOcrDownReport) {
  // Five failures are scripted, each with its own text, so the final report can be shown to carry
  // the last one.
  for (int Attempt = 1; Attempt <= 5; ++Attempt) Scan.Outcomes.push_back({nullptr, "model down " + std::to_string(Attempt)});
  auto Item = NewItem("text2.pdf", "fax.pdf");
  for (int Attempt = 1; Attempt <= 5; ++Attempt) {
    const auto Before = std::chrono::system_clock::now();
    ProcessWorkItem(*Item);
    if (Attempt < 5) {
      EXPECT_EQ(Item->GetQueueState(), TQueueState::Pickup);
      EXPECT_EQ(Item->State, TFaxState::OCR);
      const auto Delay = Item->GetSchedule() - Before;
      // Each retry is scheduled about 60 s after the attempt, with a second of slack either way.
      EXPECT_GE(Delay, std::chrono::seconds(59));
      EXPECT_LE(Delay, std::chrono::seconds(61));
      // The retry line names the next attempt, from 2 through 5.
      EXPECT_NE(LogText().find("OCR not finished. Retry attempt " + std::to_string(Attempt + 1)), std::string::npos);
    }
  }
  // The fifth failure ends the ladder: the item is marked scanned but not uplinked and goes on in
  // state Uplink, with an ocr_down report that gives the last failure's text.
  EXPECT_EQ(Scan.Calls, 5u);
  EXPECT_EQ(CountInLog("OCR not finished. Retry attempt"), 4u);
  EXPECT_TRUE(Item->GetScannerStatus());
  EXPECT_FALSE(Item->GetUplinkStatus());
  EXPECT_EQ(Item->State, TFaxState::Uplink);
  const TJson Report = TJson::parse(Item->ScannerReport);
  EXPECT_EQ(Report["ocr_status"], "ocr_down");
  EXPECT_EQ(Report["ocr_failure_reason"], "model down 5");
  EXPECT_EQ(HandedOff.size(), 1u);
}

TEST_F(ServiceLogic, MissingBackendFailsEachAttemptAtOnce) {
  SetBackendUrl("");
  auto Item = NewItem("text2.pdf", "fax.pdf");
  ProcessWorkItem(*Item);
  // With no URL the attempt fails before any scan; the report field holds the error and the item
  // is rescheduled for pickup.
  EXPECT_EQ(Scan.Calls, 0u);
  EXPECT_EQ(Item->ScannerReport, "No OCR backend configured. Set [inference] url in orvanta.ini");
  EXPECT_EQ(Item->GetQueueState(), TQueueState::Pickup);
  EXPECT_NE(LogText().find("Scanner error: No OCR backend configured."), std::string::npos);
}

TEST_F(ServiceLogic, DocumentsAboveMaxPagesGoStraightToTheOcrDownReportWithoutAModelRequest) {
  TRealRecognition Recognition;
  struct {
    const char* Name;
    TBytes Image;
    std::string Reason;
  } Cases[] = {
      {"fax.pdf", test::BlankPagesPdf(5000, 612, 792),
       "PDF has 5000 pages, above [inference] max_pages 50"},
      {"fax.tif", test::BlankFramesTiff(51), "TIFF has 51 frames, above [inference] max_pages 50"},
  };
  // Each oversized file skips rendering and the model: the image goes on unchanged with an
  // ocr_down report naming the max_pages limit of 50.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    auto Item = NewItemOf(Case.Image, Case.Name);
    ProcessWorkItem(*Item);
    EXPECT_EQ(Item->State, TFaxState::Uplink);
    EXPECT_TRUE(Item->GetScannerStatus());
    EXPECT_FALSE(Item->GetUplinkStatus());
    EXPECT_EQ(Item->Image, Case.Image) << "the fax goes on as it came";
    const TJson Report = TJson::parse(Item->ScannerReport);
    EXPECT_EQ(Report["ocr_status"], "ocr_down");
    EXPECT_EQ(Report["ocr_failure_reason"], Case.Reason);
    // Called with no count, HandedOff returns at once; the document must appear in it exactly
    // once.
    const std::vector<std::string> HandedOff = Recognition.HandedOff();
    EXPECT_EQ(std::count(HandedOff.begin(), HandedOff.end(), Item->GetDocumentID()), 1);
    auto Stored = DatabaseModel()->GetDocByDocumentID(Item->GetDocumentID());
    ASSERT_TRUE(Stored);
    EXPECT_EQ(Stored->State, TFaxState::Uplink);
    EXPECT_EQ(Stored->ScannerReport, Item->ScannerReport);
  }
  EXPECT_EQ(CountInLog("OCR not finished. Retry attempt"), 0u);
  // Both files log the forwarding line; the PDF also logs that it was stored without page text,
  // and the TIFF that its conversion was skipped.
  EXPECT_EQ(CountInLog("; not rendered, forwarding image with OCR-down review report"), 2u);
  EXPECT_EQ(CountInLog("stored without page text: PDF has 5000 pages, above [inference] max_pages 50"), 1u);
  EXPECT_EQ(CountInLog("TIFF->PDF conversion failed, leaving as-is: TIFF has 51 frames"), 1u);
  // Neither oversized file caused a request to the fake server.
  EXPECT_EQ(Recognition.Server.RequestCount(), 0);

  // The same road takes a document within the bound to the model.
  auto Item = NewItem("text2.pdf", "fax.pdf");
  ProcessWorkItem(*Item);
  // The two earlier hand-offs plus this one make three, and the server has now seen exactly one
  // request.
  ASSERT_EQ(Recognition.HandedOff(3).size(), 3u);
  EXPECT_EQ(Recognition.Server.RequestCount(), 1);
  EXPECT_TRUE(Item->GetScannerStatus());
}

TEST_F(ServiceLogic, FilesThatCannotBeOpenedGoStraightToTheOcrDownReportWithTheirReason) {
  TRealRecognition Recognition;
  // Looks enough like a TIFF to be sent to the TIFF decoder, which then fails.
  const std::string Junk("II*\0junkjunkjunk", 16);
  const TBytes Text2 = ReadFileBytes(Fixture("text2.pdf"));
  // The first third of a good PDF, so the rest of its structure is missing.
  const TBytes CutShort(Text2.begin(), Text2.begin() + static_cast<long>(Text2.size() / 3));
  struct {
    const char* Name;
    TBytes Image;
    std::string Reason;
  } Cases[] = {
      {"encrypted.pdf", ReadFileBytes(Fixture("encrypted.pdf")),
       "PDF cannot be read: it is protected by a password"},
      {"damaged.pdf", ReadFileBytes(Fixture("damaged.pdf")),
       "PDF cannot be read: file is damaged or not a PDF"},
      {"cut.pdf", CutShort, "PDF cannot be read: file is damaged or not a PDF"},
      {"empty.pdf", ReadFileBytes(Fixture("empty.pdf")), "PDF has no pages"},
      {"junk.tif", TBytes(Junk.begin(), Junk.end()), "GDI+ could not decode the TIFF"},
      {"huge.tif", HugeFrameTiff(), "TIFF frame too large: 60000 x 60000"},
      {"junk.bmp", TBytes{'B', 'M', 1, 2, 3}, "BMP header is missing"},
      {"note.txt", TBytes{'h', 'e', 'l', 'l', 'o'},
       "Unsupported image content in note.txt: not a PDF, TIFF, BMP, JPEG, PNG, GIF or WebP"},
  };
  // Each case must go straight to the ocr_down report with its reason, with no retry, one hand-off
  // and no model request.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    const size_t Before = LogText().size();
    auto Item = NewItemOf(Case.Image, Case.Name);
    ProcessWorkItem(*Item);
    const std::string Added = LogText().substr(Before);
    EXPECT_EQ(Item->State, TFaxState::Uplink) << Added;
    EXPECT_TRUE(Item->GetScannerStatus());
    EXPECT_FALSE(Item->GetUplinkStatus());
    EXPECT_EQ(Item->GetRetryCount(), 0);
    // Checked before parsing, so a plain-text report fails with its content shown rather than as a
    // parse error.
    ASSERT_EQ(Item->ScannerReport.front(), '{') << Item->ScannerReport;
    const TJson Report = TJson::parse(Item->ScannerReport);
    EXPECT_EQ(Report["ocr_status"], "ocr_down");
    EXPECT_EQ(Report["ocr_failure_reason"], Case.Reason);
    EXPECT_NE(Added.find(Case.Reason + "; not rendered, forwarding image with OCR-down review report"),
              std::string::npos)
        << Added;
    EXPECT_EQ(Added.find("Retry attempt"), std::string::npos) << Added;
    const std::vector<std::string> HandedOff = Recognition.HandedOff();
    EXPECT_EQ(std::count(HandedOff.begin(), HandedOff.end(), Item->GetDocumentID()), 1);
  }
  EXPECT_EQ(Recognition.Server.RequestCount(), 0) << "no page went out under a type it is not";
}

TEST_F(ServiceLogic, ModelFailuresStillTakeTheRetryLadder) {
  TRealRecognition Recognition;
  // A reply with no JSON is a model failure, unlike an unreadable file, so it takes the retry
  // path.
  Recognition.Server.SetDefault(test::TFakeReply::Completion("no JSON in this answer"));
  auto Item = NewItem("text2.pdf", "fax.pdf");
  ProcessWorkItem(*Item);
  // Recognition completes on another thread, so the test polls until the item is back in Pickup.
  ASSERT_TRUE(test::WaitUntil([&] { return Item->GetQueueState() == TQueueState::Pickup; }));
  EXPECT_EQ(Item->State, TFaxState::OCR);
  EXPECT_FALSE(Item->GetScannerStatus());
  EXPECT_EQ(Item->GetRetryCount(), 1);
  // No hand-off happens while retries remain.
  EXPECT_TRUE(Recognition.HandedOff().empty());
  EXPECT_EQ(CountInLog("OCR not finished. Retry attempt 2"), 1u);
}

TEST_F(ServiceLogic, ResultWithMoreDrugsThanMaxDrugsGoesOnAsTheOcrDownReport) {
  struct {
    int Drugs;
    int MaxDrugs;
    bool Refused;
  } Cases[] = {{50, 50, false}, {51, 50, true}, {50000, 50, true}, {3, 2, true}, {2, 2, false}};
  for (const auto& Case : Cases) {
    SCOPED_TRACE(testing::Message() << Case.Drugs << " drugs, max " << Case.MaxDrugs);
    TTavikBackendSettings Settings;
    Settings.MaxDrugs = Case.MaxDrugs;
    SetTavikBackendSettings(Settings);
    Scan.Outcomes.clear();
    Scan.Calls = 0;
    Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(3, Case.Drugs)), ""});
    HandedOff.clear();
    auto Item = NewItem("text2.pdf", "fax.pdf");
    ProcessWorkItem(*Item);
    EXPECT_EQ(Item->State, TFaxState::Uplink);
    EXPECT_TRUE(Item->GetScannerStatus());
    EXPECT_EQ(HandedOff, std::vector<std::string>{Item->GetDocumentID()});
    const TJson Report = TJson::parse(Item->ScannerReport);
    if (Case.Refused) {
      EXPECT_EQ(Report.value("ocr_status", ""), "ocr_down");
      EXPECT_EQ(Report.value("ocr_failure_reason", ""),
                Format("result lists %d drugs, above [inference] max_drugs %d", Case.Drugs,
                       Case.MaxDrugs));
      // A refused result carries an empty drugs list and is not marked uplinked, but it is still
      // handed off once.
      EXPECT_EQ(Report.value("drugs", TJson::array()), TJson::array());
      EXPECT_FALSE(Item->GetUplinkStatus());
    } else {
      EXPECT_EQ(Report.value("drugs", TJson::array()).size(), static_cast<size_t>(Case.Drugs));
    }
    auto Stored = DatabaseModel()->GetDocByDocumentID(Item->GetDocumentID());
    ASSERT_TRUE(Stored);
    // The stored row holds the same report as the item, whether the result was refused or not.
    EXPECT_EQ(Stored->ScannerReport, Item->ScannerReport);
  }
  // Resets MaxDrugs so later tests run with the default settings.
  SetTavikBackendSettings({});
  EXPECT_EQ(CountInLog("OCR not finished. Retry attempt"), 0u);
}

TEST(ServiceLogicReport, OcrDownReportCountsThePagesOrFramesOfTheFax) {
  struct {
    const char* Name;
    TBytes Image;
    int Pages;
  } Cases[] = {
      {"three-page PDF", test::BlankPagesPdf(3, 612, 792), 3},
      {"PDF above max_pages", test::BlankPagesPdf(5000, 612, 792), 5000},
      {"four-frame TIFF", test::BlankFramesTiff(4), 4},
      {"PDF that does not open", ReadFileBytes(Fixture("encrypted.pdf")), 1},
      {"picture", ReadFileBytes(Fixture("sample.jpg")), 1},
      {"nothing", TBytes{}, 1},
  };
  // page_count counts the PDF pages or TIFF frames in the image, even 5000 above the limit; an
  // unopenable PDF, a picture or an empty image each give 1.
  for (const auto& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TFaxInfo Item;
    Item.PageCount = 1;  // what a dropped file carries, whatever it holds
    Item.Image = Case.Image;
    EXPECT_EQ(TJson::parse(BuildOcrDownReport(Item, "down"))["page_count"], Case.Pages);
  }
}

TEST(ServiceLogicReport, OcrDownReportIsCompactAsciiJsonInItsOrder) {
  TFaxInfo Item;
  Item.SetDocumentID("0A1B2C3D-0000-4000-8000-000000000001");
  Item.PageCount = 2;
  EXPECT_EQ(BuildOcrDownReport(Item, "line one\r\nRen\xC3\xA9 \"down\""),
            R"({"prescription_date":"","scan_id":"0A1B2C3D-0000-4000-8000-000000000001","ocr_status":"ocr_down",)"
            R"("ocr_failure_reason":"line one\r\nRen\u00E9 \"down\"",)"
            R"("patient":{"patient_lastname":"","patient_firstname":"","patient_dob":"","patient_healthnum":"",)"
            R"("patient_address1":null,"patient_city":null,"patient_province":null,"patient_postalcode":null,)"
            R"("patient_address":null,"patient_phone":null},)"
            R"("doctor":{"doctor_firstname":"","doctor_lastname":"","doctor_name":"","doctor_license_nums_cpsid":"",)"
            R"("doctor_phone":"","doctor_fax":"","clinic_address1":null,"clinic_city":null,"clinic_province":null,)"
            R"("clinic_postalcode":null,"doctor_address":null},)"
            R"("drugs":[],"prescriptions":[],"handwritten_summary":"","ocr_text":"OCR down",)"
            R"("confidence":{"printed_text":0,"handwritten_text":0},"page_count":2,"ocr_elapsed_ms":0})");
}

TEST_F(ServiceLogic, RefusedHandOffIsRetriedAMinuteLaterWithoutLimit) {
  UplinkAccepts = false;
  Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(7, 0)), ""});
  auto Item = NewItem("text2.pdf", "fax.pdf");
  ProcessWorkItem(*Item);
  // Each later pick finds the item in Uplink and only repeats the hand-off, again about a minute
  // out, with no cap on the number of attempts.
  for (int Pick = 0; Pick < 3; ++Pick) {
    EXPECT_EQ(Item->State, TFaxState::Uplink);
    EXPECT_EQ(Item->GetQueueState(), TQueueState::Pickup);
    EXPECT_GE(Item->GetSchedule() - std::chrono::system_clock::now(), std::chrono::seconds(58));
    ProcessWorkItem(*Item);
  }
  EXPECT_EQ(Scan.Calls, 1u) << "no new recognition for a document in state Uplink";
  // One hand-off from the first call plus three picks make four, each with its own log line.
  EXPECT_EQ(HandedOff.size(), 4u);
  EXPECT_EQ(CountInLog("uplink queue unavailable; will retry hand-off"), 4u);
}

// A document resumed in state OCR with an accepted result stored goes on to the hand-off
// (it used to stay Processing for good).
TEST_F(ServiceLogic, ResumedDocumentsContinueWhereTheLastRunStopped) {
  struct {
    TFaxState State;
    bool ScannerStatus;
    size_t ScansExpected;
    size_t HandOffsExpected;
  } Cases[] = {
      // A cloud fax its source stored and nothing took further.
      {TFaxState::None, false, 1, 1},
      {TFaxState::Queued, false, 1, 1},
      {TFaxState::OCR, false, 1, 1},
      {TFaxState::OCR, true, 0, 1},
      {TFaxState::Uplink, true, 0, 1},
  };
  for (const auto& Case : Cases) {
    SCOPED_TRACE(FaxStateToStr(Case.State));
    Scan = {};
    Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(12, 0)), ""});
    HandedOff.clear();
    auto Stored = NewItem("text2.pdf", "fax.pdf");
    // Each round stores its own document with a fresh id.
    Stored->SetDocumentID(NewGuidString());
    Stored->State = Case.State;
    Stored->SetScannerStatus(Case.ScannerStatus);
    Stored->RowID = DatabaseModel()->InsertDoc(*Stored);

    TWorkerQueue Queue(1000);
    // Reads unfinished rows from the store back into the queue; the item taken out carries the
    // stored row id.
    ResumeInProgressDocs(Queue);
    TFaxInfo* Item = Queue.GetNewItem();
    ASSERT_NE(Item, nullptr);
    ProcessWorkItem(*Item);
    // Only a row in OCR already marked scanned, or a row in Uplink, skips recognition; every case
    // ends with exactly one hand-off.
    EXPECT_EQ(Scan.Calls, Case.ScansExpected);
    EXPECT_EQ(HandedOff.size(), Case.HandOffsExpected);
    EXPECT_EQ(Item->RowID, Stored->RowID) << "not stored a second time";
    // No insert line shows that the resumed row is updated, not stored again.
    EXPECT_EQ(CountInLog(": inserted into database"), 0u);
    // Marked Done and saved, so the next round's resume finds only its own row.
    Item->State = TFaxState::Done;
    DatabaseModel()->UpdateDoc(*Item);
  }
}

TEST_F(ServiceLogic, AStoredDocumentKeepsItsPageTextWithoutTheFileBeingReadAgain) {
  // Stored by its source (or an upload) with its page text: the store step reads no more.
  Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(12, 0)), ""});
  auto Item = NewItem("text2.pdf", "fax.pdf");
  Item->SetDocumentID(NewGuidString());
  Item->State = TFaxState::None;
  Item->PageText = "the text read at its first store";
  Item->RowID = DatabaseModel()->InsertDoc(*Item);
  // The item already has a row id, so the store step keeps its page text instead of reading the
  // PDF again.
  ProcessWorkItem(*Item);
  EXPECT_EQ(Scan.Calls, 1u);
  EXPECT_EQ(Item->PageText, "the text read at its first store");
  auto Stored = DatabaseModel()->GetDocByDocumentID(Item->GetDocumentID());
  ASSERT_TRUE(Stored);
  EXPECT_EQ(Stored->PageText, "the text read at its first store");
}

TEST_F(ServiceLogic, ResumeRefusesASecondCopyOfTheSameDocument) {
  auto First = NewItem("text2.pdf", "a.pdf");
  First->SetDocumentID(NewGuidString());
  First->RowID = DatabaseModel()->InsertDoc(*First);
  // A second insert of the same document gives two rows; resume finds both, but the queue refuses
  // the duplicate.
  DatabaseModel()->InsertDoc(*First);
  TWorkerQueue Queue(1000);
  ResumeInProgressDocs(Queue);
  EXPECT_EQ(Queue.GetQueueSize(), 1);
  EXPECT_NE(LogText().find("Resume: found 2 in-progress doc(s) from previous run"), std::string::npos);
  EXPECT_NE(LogText().find(" : enqueue rejected (queue full or duplicate)"), std::string::npos);
}

TEST_F(ServiceLogic, FailedInsertPutsTheItemBackInsteadOfStrandingIt) {
  // Swaps the published store for one whose inserts throw.
  PublishDatabaseModel(nullptr);
  auto Model = std::make_unique<TFailingInsertModel>(Dir.File("failing.db"), DatabaseKey());
  Model->InitConnection();
  PublishDatabaseModel(std::move(Model));
  auto Item = NewItem("text2.pdf", "fax.pdf");
  // The failure is logged, the item stays without a row and is picked up again about a minute
  // later, and no scan is made.
  ProcessWorkItem(*Item);
  EXPECT_NE(LogText().find("Smth strange happened: database or disk is full"), std::string::npos);
  EXPECT_EQ(Item->GetQueueState(), TQueueState::Pickup);
  EXPECT_EQ(Item->RowID, 0);
  EXPECT_EQ(Scan.Calls, 0u);
  EXPECT_GE(Item->GetSchedule() - std::chrono::system_clock::now(), std::chrono::seconds(58));
}

TEST_F(ServiceLogic, UnreadablePdfTextDoesNotStopTheStoreStep) {
  Scan.Outcomes.push_back({std::make_unique<TJson>(ResultWith(12, 0)), ""});
  auto Item = NewItem("damaged.pdf", "broken.pdf");
  // A damaged PDF is still stored and scanned, only without page text.
  ProcessWorkItem(*Item);
  EXPECT_GT(Item->RowID, 0);
  EXPECT_TRUE(Item->PageText.empty());
  EXPECT_EQ(Scan.Calls, 1u);
}

TEST_F(ServiceLogic, FinishSourceFileMovesDeletesAndNeverReplaces) {
  // Writes a file in the temporary directory and returns an item for it from the image-file
  // source.
  auto Dropped = [&](const std::string& Name) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->Source = TWorkItemSource::wsImageFile;
    Item->SourcePath = Dir.File(Name);
    test::WriteTextFile(Item->SourcePath, "new " + Name);
    return Item;
  };
  {
    auto Item = Dropped("one.pdf");
    FinishSourceFile(*Item);
    EXPECT_FALSE(std::filesystem::exists(Item->SourcePath));
    EXPECT_EQ(test::ReadTextFile(Dir.File("finished/one.pdf")), "new one.pdf");
    EXPECT_NE(LogText().find("Moved processed file to finished directory: " + Dir.File("finished/one.pdf")),
              std::string::npos);
  }
  {
    // A name already in the finished folder: both files are kept.
    test::WriteTextFile(Dir.File("finished/two.pdf"), "older");
    test::WriteTextFile(Dir.File("finished/two_1.pdf"), "older 1");
    auto Item = Dropped("two.pdf");
    // two.pdf and two_1.pdf are taken, so the moved file becomes two_2.pdf.
    FinishSourceFile(*Item);
    EXPECT_EQ(test::ReadTextFile(Dir.File("finished/two.pdf")), "older") << "never replaced";
    EXPECT_EQ(test::ReadTextFile(Dir.File("finished/two_1.pdf")), "older 1");
    EXPECT_EQ(test::ReadTextFile(Dir.File("finished/two_2.pdf")), "new two.pdf");
    EXPECT_FALSE(std::filesystem::exists(Item->SourcePath));
    EXPECT_NE(LogText().find("Moved processed file to finished directory: " +
                             Dir.File("finished/two_2.pdf")),
              std::string::npos);
    // The move succeeded, so the delete fallback was never tried.
    EXPECT_EQ(LogText().find("trying to delete it instead"), std::string::npos);
  }
  {
    // With no finished folder set, the file is deleted instead of moved.
    SetImageSourceSettings({});
    auto Item = Dropped("three.pdf");
    FinishSourceFile(*Item);
    EXPECT_FALSE(std::filesystem::exists(Item->SourcePath));
    EXPECT_NE(LogText().find("No output directory configured, deleting processed file: " + Item->SourcePath),
              std::string::npos);
  }
  {
    auto Gone = Dropped("four.pdf");
    std::filesystem::remove(Gone->SourcePath);
    const std::string Before = LogText();
    // A source file that is already gone is skipped without a log line.
    FinishSourceFile(*Gone);
    EXPECT_EQ(LogText(), Before) << "a file removed by hand writes no line";
  }
}

TEST_F(ServiceLogic, FinishedFolderAndWhatIsMovedIntoItAreOwnerOnly) {
  // Under umask 022 a new folder would get 0755 and the file keeps its 0644, so the 0700 and 0600
  // below show the modes are set explicitly.
  test::TUmaskScope Umask(022);
  TFaxInfo Item;
  Item.Source = TWorkItemSource::wsImageFile;
  Item.SourcePath = Dir.File("scan.pdf");
  test::WriteTextFile(Item.SourcePath, "%PDF- a prescription");
  chmod(Item.SourcePath.c_str(), 0644);
  FinishSourceFile(Item);
  EXPECT_EQ(test::FileMode(Dir.File("finished")), 0700);
  EXPECT_EQ(test::FileMode(Dir.File("finished/scan.pdf")), 0600);
  EXPECT_EQ(test::ReadTextFile(Dir.File("finished/scan.pdf")), "%PDF- a prescription");
}

TEST_F(ServiceLogic, TheDatabaseFolderItMakesIsOwnerOnlyAndASitesFolderKeepsItsMode) {
  test::TUmaskScope Umask(022);
  PublishDatabaseModel(nullptr);
  SetSqliteDatabase(Dir.File("data/store.db"));
  ASSERT_TRUE(ConnectDatabase());
  EXPECT_EQ(test::FileMode(Dir.File("data")), 0700);
  EXPECT_EQ(test::FileMode(Dir.File("data/store.db")), 0600);

  PublishDatabaseModel(nullptr);
  std::filesystem::create_directories(Dir.File("site"));
  chmod(Dir.File("site").c_str(), 0750);
  SetSqliteDatabase(Dir.File("site/store.db"));
  ASSERT_TRUE(ConnectDatabase());
  // A folder that already exists keeps its 0750; only a folder the connect creates is made
  // owner-only.
  EXPECT_EQ(test::FileMode(Dir.File("site")), 0750);
}

TEST_F(ServiceLogic, StartUpFailureIsFatalAndLeavesNoQueue) {
  PublishDatabaseModel(nullptr);
  TServiceHooks Hooks;
  // The store path runs through folders that do not exist, so start-up fails when the store is
  // opened.
  Hooks.MakeDataModel = [](const std::string& Path) -> std::unique_ptr<TDatabaseModel> {
    return std::make_unique<TSQLiteModel>(Path + "/not/a/folder/x.db", DatabaseKey());
  };
  SetServiceHooks(Hooks);
  // Crash reports go beside this test's log.
  const std::string OldLogPath = LogConfiguredPath();
  SetLogConfiguredPath(Dir.File("service.log"));
  InitCrashReporter();
  TEvent Shutdown(true);
  // Nothing signals Shutdown, so this returns only because start-up failed.
  ServiceWorker(Shutdown);
  SetLogConfiguredPath(OldLogPath);
  // No intake queue is published after a failed start-up.
  EXPECT_EQ(GetIntakeQueue(), nullptr);
  const std::string Log = LogText();
  EXPECT_NE(Log.find("FATAL: service worker start-up failed: "), std::string::npos) << Log;
  EXPECT_NE(Log.find("- the service is running but will process nothing until it is restarted"), std::string::npos);
  // The crash reporter logs the exception type with its context and writes a report file beside
  // the log.
  EXPECT_NE(Log.find("CRASH [ServiceLogic.ServiceWorker start-up]: ESqliteError: "), std::string::npos) << Log;
  EXPECT_NE(test::ReadTextFile(Dir.File("crash_reports.mbr")).find("Context:     ServiceLogic.ServiceWorker start-up"),
            std::string::npos);
}

}  // namespace orv

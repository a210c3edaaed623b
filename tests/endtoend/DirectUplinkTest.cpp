// The direct uplink end to end inside the process: the uplink queue sends stored documents
// through the direct transport over real TLS to the fake Kroll server, which keeps the
// to-dos and script images it was asked for; the outcome is read back from the store.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/Notifier.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "fakes/SmtpSink.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendDirect.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/UplinkQueue.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SubmitAdtResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/KrollConn.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::TLogCapture;

// A recognition result with a known patient and prescriber and two drug lines.
const char* const kReport = R"({
  "scan_id": "SCAN-E2E", "page_count": 1,
  "document_class": {"id": 3},
  "patient": {"patient_lastname": "Tremblay", "patient_firstname": "Josee",
              "dob": "1950-07-14", "phone": "250-555-0101", "address": "12 Main St",
              "city": "Kelowna", "prov": "BC", "patient_postalcode": "V1Y 2A3"},
  "doctor": {"doctor_firstname": "Anna", "doctor_lastname": "Berg", "license": "12345",
             "phone": "250-555-0199"},
  "drugs": [
    {"din": "02242974", "drug_name": "Metformin", "strength": "500 mg", "qty": 60,
     "dosage_instructions": "Take 1 tablet twice daily", "repeats": "2"},
    {"din": "02247618", "drug_name": "Amoxicillin", "strength": "500 mg", "qty": 21,
     "dosage_instructions": "1 capsule three times daily", "repeats": "0"}
  ]
})";

// Read afresh on each call, so a test can keep its own copy and compare it with what comes back,
// as the abandoned-mail test does with the attachment.
TBytes PdfBytes() {
  return ReadFileBytes(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/text2.pdf");
}

// Kroll's day count of a calendar date.
double KrollDay(int Year, unsigned Month, unsigned Day) {
  using namespace std::chrono;
  // sys_days counts whole days from 1970-01-01, so 1970-01-02 gives 1.0 and dates before 1970 are
  // negative: 1950-07-14 gives -7111.0.
  return static_cast<double>(
      sys_days(year_month_day(year(Year), month(Month), day(Day))).time_since_epoch().count());
}

// One SQLite store serves the whole suite; each test gets its own fake server and pharmacy, and
// saves and restores the process-wide link, uplink and notification settings it changes.
class EndToEndDirectUplink : public ::testing::Test {
 protected:
  // Rows the send code writes, such as the in-flight mark and the script image id, are read back
  // through Store, so the code under test and the test must reach this one published store.
  static void SetUpTestSuite() {
    StoreDir = new test::TTempDir();
    Store = &test::PublishSqliteStore(StoreDir->File("orvanta.db"), "e2e-direct-key");
  }
  static void TearDownTestSuite() {
    delete StoreDir;
    StoreDir = nullptr;
  }

  // The settings are process-wide; saving them here and restoring them in TearDown keeps one
  // test's port, host or switch changes out of the next test.
  void SetUp() override {
    SavedLink = GetKrollLinkSettings();
    SavedUplink = GetUplinkSettings();
    SavedNotify = GetNotificationSettings();
    // Every given-up document reaches the notifier; the mail tool does nothing.
    test::UseQuietNotifications();
    TUplinkSettings Uplink;
    Uplink.UplinkMode = TUplinkMode::Direct;
    SetUplinkSettings(Uplink);
    // Every test starts linked to its own fake server with the default switches; tests change only
    // what they need through ChangeLink.
    SetKrollLinkSettings(Link());
  }
  void TearDown() override {
    // Sends left running past a queue's stop bound are awaited before the settings are restored,
    // so a late send never runs under the next test's link.
    EXPECT_TRUE(WaitForDirectSends(10s));
    EXPECT_TRUE(test::WaitForMailThreads());
    SetKrollLinkSettings(SavedLink);
    SetUplinkSettings(SavedUplink);
    SetNotificationSettings(SavedNotify);
  }

  // The [kroll] settings of a link to the fake server.
  TKrollLinkSettings Link() const { return test::LinkSettingsTo(Server); }
  // Read, change, write: an earlier change in the same test stays unless Change overrides it, as
  // the log_verbose loop relies on.
  void ChangeLink(const std::function<void(TKrollLinkSettings&)>& Change) {
    TKrollLinkSettings Settings = GetKrollLinkSettings();
    Change(Settings);
    SetKrollLinkSettings(Settings);
  }

  // Kroll knows the patient and the prescriber of kReport.
  void KnowPatientAndPrescriber() {
    // Only a search whose last name contains Tremblay finds the patient; any other search gets an
    // empty result, that is, no match. Patient id 4411 is what the tests then expect on to-dos and
    // images.
    Server.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
        [](const TSearchPatRequest& Request, TSearchPatResponse& Response) {
          if (!Request.SearchCriteria || Request.SearchCriteria->LastName.find("Tremblay") ==
                                             std::string::npos)
            return;
          TPat Pat;
          Pat.Id = 4411;
          Pat.LastName = "Tremblay";
          Pat.FirstName = "Josee";
          Pat.Birthday = KrollDay(1950, 7, 14);
          Pat.BirthdaySpecified = true;
          Response.SearchResults.push_back(std::move(Pat));
        });
    // Every prescriber search, whatever it asks, finds the one prescriber with id 900.
    Server.Responder().OnRequest<TSearchDocRequest, TSearchDocResponse>(
        [](const TSearchDocRequest&, TSearchDocResponse& Response) {
          TDoc Doc;
          Doc.Id = 900;
          Doc.LastName = "Berg";
          Doc.FirstName = "Anna";
          Doc.License1 = "12345";
          Doc.Active = true;
          Response.SearchResults.push_back(std::move(Doc));
        });
  }

  // A stored document as the worker hands it off.
  std::unique_ptr<TFaxInfo> MakeDoc(const std::string& Report, TBytes Pdf) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetName("fax.pdf");
    Item->SetDocumentID(NewGuidString());
    Item->Image = std::move(Pdf);
    Item->Source = TWorkItemSource::wsImageFile;
    Item->ScannerReport = Report;
    Item->SetScannerStatus(true);
    Item->State = TFaxState::Uplink;
    // The row is inserted before the item is queued, so the send code has a row to mark and Stored
    // can read it back by document ID.
    Item->RowID = Store->InsertDoc(*Item);
    Item->SetQueueState(TQueueState::Processing);
    return Item;
  }

  // Sends Item through a queue of its own and waits for its end or its retry.
  void Send(TFaxInfo& Item) {
    // A retryable failure leaves the item scheduled rather than Finished, so waiting for Finished
    // alone would run into the 30 s limit; a retry count above zero ends the wait instead.
    TUplinkQueue Queue(1000, 1, 5, 60, nullptr, 10000);
    ASSERT_TRUE(Queue.Enqueue(&Item));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return Item.GetQueueState() == TQueueState::Finished || Item.GetRetryCount() > 0;
        },
        30s))
        << Logs.Text();
  }

  std::unique_ptr<TFaxInfo> Stored(const TFaxInfo& Item) {
    return Store->GetDocByDocumentID(Item.GetDocumentID());
  }
  bool HistoryHas(const TFaxInfo& Item, const std::string& Part) {
    for (const TDocLogEntry& Entry : Store->GetDocLogs(Item.GetDocumentID(), 0))
      if (Entry.Message.find(Part) != std::string::npos) return true;
    return false;
  }
  template <class TRequest>
  size_t CountOf() {
    // The fake server lives as long as the test, so this counts every request of that type made in
    // the test so far, across all sends.
    return Server.Responder().RequestsOf<TRequest>().size();
  }
  size_t Mails(const TFaxInfo& Item) {
    // Counts the notifier's log lines, not delivered mails: the quiet notifications set in SetUp
    // send nothing.
    return Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Item.GetDocumentID());
  }

  // Static so every test uses the same store; created once in SetUpTestSuite.
  static inline test::TTempDir* StoreDir = nullptr;
  static inline TSQLiteModel* Store = nullptr;
  TLogCapture Logs;
  // Each test constructs its own server; the fake pharmacy answers through its responder and keeps
  // the to-dos and script images it created.
  test::TFakeKrollServer Server{test::SharedTestCertificates()};
  test::TFakeKrollPharmacy Pharmacy{Server.Responder()};
  TKrollLinkSettings SavedLink;
  TUplinkSettings SavedUplink;
  TNotificationSettings SavedNotify;
};

// With patient and prescriber found, both drug lines become to-dos that share the one script image
// made of the PDF.
TEST_F(EndToEndDirectUplink, TwoDrugLinesBecomeTodosWithTheFaxAttached) {
  KnowPatientAndPrescriber();
  auto Item = MakeDoc(kReport, PdfBytes());
  Send(*Item);
  ASSERT_EQ(Item->GetQueueState(), TQueueState::Finished) << Item->UplinkMessage;
  EXPECT_TRUE(Item->GetUplinkStatus()) << Item->UplinkMessage;

  const auto Todos = Pharmacy.Todos();
  ASSERT_EQ(Todos.size(), 2u);
  const auto Images = Pharmacy.Images();
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Images[0].Comment, "Fax " + Item->GetDocumentID());
  EXPECT_EQ(Images[0].PatId, 4411);
  for (const auto& Todo : Todos) {
    EXPECT_EQ(Todo.Request->PatId, 4411);
    EXPECT_EQ(Todo.Request->DocId, 900);
    EXPECT_EQ(Todo.Request->ScriptImageId, Images[0].Id);
  }
  EXPECT_EQ(Todos[0].Request->DIN, "02242974");
  EXPECT_EQ(Todos[1].Request->DIN, "02247618");

  const auto Row = Stored(*Item);
  EXPECT_EQ(Row->State, TFaxState::Done);
  EXPECT_TRUE(Row->GetUplinkStatus());
  // Ids are joined with commas in the order of the drug lines in the report.
  EXPECT_EQ(Row->TodoIds, std::to_string(Todos[0].Id) + "," + std::to_string(Todos[1].Id));
  EXPECT_EQ(Row->KrollImageID, Images[0].Id);
  EXPECT_FALSE(Row->UplinkInFlight);
  EXPECT_NE(Row->TodoJson.find("\"todoids\""), std::string::npos);
  EXPECT_TRUE(HistoryHas(*Item, "Kroll stored the fax as script image " +
                                    std::to_string(Images[0].Id)));
}

// A document that already holds a script image id sends no image request; a document without PDF
// bytes neither creates nor records an image.
TEST_F(EndToEndDirectUplink, AStoredScriptImageIsReusedOnEveryRowAndNoPdfMeansNoImage) {
  KnowPatientAndPrescriber();
  auto Again = MakeDoc(kReport, PdfBytes());
  // Setting the id before the send is what makes the image step reuse it instead of creating one.
  Again->KrollImageID = 7007;
  Send(*Again);
  EXPECT_TRUE(Again->GetUplinkStatus()) << Again->UplinkMessage;
  EXPECT_EQ(CountOf<TCreateScriptImageRequest>(), 0u);
  for (const auto& Todo : Pharmacy.Todos()) EXPECT_EQ(Todo.Request->ScriptImageId, 7007);
  EXPECT_TRUE(Logs.Has("Kroll image: reusing script image 7007 already stored for this fax"));
  size_t Rows = 0;
  // Counts each imageid="7007" in the reply by searching again one character past the last hit;
  // one per drug row gives 2.
  for (size_t At = Again->UplinkMessage.find("imageid=\"7007\""); At != std::string::npos;
       At = Again->UplinkMessage.find("imageid=\"7007\"", At + 1))
    ++Rows;
  EXPECT_EQ(Rows, 2u) << Again->UplinkMessage;
  EXPECT_EQ(Stored(*Again)->KrollImageID, 7007);

  // An empty TBytes means no PDF, so there is no image step at all.
  auto Bare = MakeDoc(kReport, {});
  Send(*Bare);
  EXPECT_TRUE(Bare->GetUplinkStatus()) << Bare->UplinkMessage;
  EXPECT_EQ(CountOf<TCreateScriptImageRequest>(), 0u);
  EXPECT_EQ(Bare->UplinkMessage.find("imageid"), std::string::npos) << Bare->UplinkMessage;
  EXPECT_EQ(Stored(*Bare)->KrollImageID, 0);
}

// KnowPatientAndPrescriber is not called here, so the patient search finds nobody; ADT registers
// the patient, and to-dos and image go to placeholder 5000.
TEST_F(EndToEndDirectUplink, AnUnknownPatientIsRegisteredByAdtAndTheTodosGoToThePlaceholder) {
  ChangeLink([](TKrollLinkSettings& Settings) { Settings.UnknownPatientId = 5000; });
  Server.Responder().OnRequest<TSubmitAdtRequest, TSubmitAdtResponse>(
      [](const TSubmitAdtRequest&, TSubmitAdtResponse& Response) {
        Response.ResponseData = std::make_unique<TSubmitAdtResponseData>();
        Response.ResponseData->IsAccepted = true;
        Response.ResponseData->AdtId = 321;
        Response.ResponseData->AdtIdSpecified = true;
      });
  auto Item = MakeDoc(kReport, PdfBytes());
  Send(*Item);
  EXPECT_TRUE(Item->GetUplinkStatus()) << Item->UplinkMessage;
  EXPECT_EQ(CountOf<TSubmitAdtRequest>(), 1u);
  // The log masks the patient's name to initials, as "T.,J.".
  EXPECT_EQ(Logs.CountContaining("Kroll ADT: patient T.,J. registered / already pending as "
                                 "ADT 321 (external reference SCAN-E2E)"),
            1u)
      << Logs.Text();
  EXPECT_TRUE(
      Logs.Has("Kroll ADT: ToDo attached to placeholder patient 5000 ([kroll] unknown_patient_id)"));
  ASSERT_EQ(Pharmacy.Todos().size(), 2u);
  for (const auto& Todo : Pharmacy.Todos()) EXPECT_EQ(Todo.Request->PatId, 5000);
  ASSERT_EQ(Pharmacy.Images().size(), 1u);
  EXPECT_EQ(Pharmacy.Images()[0].PatId, 5000);
}

// Each pass compares only the log text added during that pass, so the two settings are checked
// independently.
TEST_F(EndToEndDirectUplink, TheLogShowsThePatientWholeOnlyWithKrollLogVerbose) {
  Server.Responder().OnRequest<TSubmitAdtRequest, TSubmitAdtResponse>(
      [](const TSubmitAdtRequest&, TSubmitAdtResponse& Response) {
        Response.ResponseData = std::make_unique<TSubmitAdtResponseData>();
        Response.ResponseData->IsAccepted = true;
        Response.ResponseData->AdtId = 322;
        Response.ResponseData->AdtIdSpecified = true;
      });
  std::string Report = kReport;
  // Replacing zero characters inserts: a "phn" field goes in just before "dob".
  Report.replace(Report.find("\"dob\""), 0, "\"phn\": \"9876 543 210\", ");
  for (const bool Verbose : {false, true}) {
    SCOPED_TRACE(Verbose ? "log_verbose on" : "log_verbose off");
    ChangeLink([Verbose](TKrollLinkSettings& Settings) {
      Settings.UnknownPatientId = 5000;
      Settings.LogVerbose = Verbose;
    });
    // Log length before this pass, so that substr below yields only this pass's lines.
    const size_t Before = Logs.Text().size();
    auto Item = MakeDoc(Report, {});
    Send(*Item);
    EXPECT_TRUE(Item->GetUplinkStatus()) << Item->UplinkMessage;
    const std::string Added = Logs.Text().substr(Before);
    for (const char* Value : {"Tremblay", "Josee", "9876 543 210", "1950-07-14"})
      EXPECT_EQ(Added.find(Value) != std::string::npos, Verbose) << Value << "\n" << Added;
    const std::string Masked = "Kroll ADT: patient T.,J. registered / already pending as ADT ";
    EXPECT_EQ(Added.find(Masked) != std::string::npos, !Verbose) << Added;
    // With a phn on the fax, the masked external reference shows only its last three digits.
    EXPECT_EQ(Added.find("(external reference **** *** 210)") != std::string::npos, !Verbose);
  }
}

// A rejected registration is logged with the numeric response type, and the to-dos still go out,
// only without a matched patient.
TEST_F(EndToEndDirectUplink, AnAdtRejectionIsLoggedWithItsResponseType) {
  ChangeLink([](TKrollLinkSettings& Settings) { Settings.UnknownPatientId = 5000; });
  Server.Responder().OnRequest<TSubmitAdtRequest, TSubmitAdtResponse>(
      [](const TSubmitAdtRequest&, TSubmitAdtResponse& Response) {
        Response.ResponseData = std::make_unique<TSubmitAdtResponseData>();
        Response.ResponseData->IsAccepted = false;
        // The value is cast straight into the enum; the log is expected to show the same number,
        // 4.
        Response.ResponseData->ResponseType = static_cast<TSubmitAdtResponseType>(4);
      });
  auto Item = MakeDoc(kReport, {});
  Send(*Item);
  EXPECT_TRUE(Logs.Has("Kroll ADT: registration of T.,J. rejected (response type 4)"))
      << Logs.Text();
  EXPECT_EQ(Logs.CountContaining("Kroll ADT: skipped, no usable patient name on the fax"), 0u);
  EXPECT_EQ(Pharmacy.Todos().size(), 2u) << "the to-dos go out name-only";
}

// With all four switches off, no search or ADT request reaches the server and the to-do carries
// patient id 0 and the drug as recognised.
TEST_F(EndToEndDirectUplink, LookupSwitchesSkipTheirSearches) {
  KnowPatientAndPrescriber();
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.LookupPatient = false;
    Settings.LookupDoctor = false;
    Settings.LookupDrug = false;
    Settings.AddAdt = false;
  });
  auto Item = MakeDoc(kReport, {});
  Send(*Item);
  EXPECT_TRUE(Item->GetUplinkStatus()) << Item->UplinkMessage;
  EXPECT_EQ(CountOf<TSearchPatRequest>(), 0u);
  EXPECT_EQ(CountOf<TSearchDocRequest>(), 0u);
  EXPECT_EQ(CountOf<TSearchDrgRequest>(), 0u);
  EXPECT_EQ(CountOf<TSubmitAdtRequest>(), 0u);
  for (const char* Line : {"Kroll patient lookup disabled ([kroll] lookup_patient)",
                           "Kroll doctor lookup disabled ([kroll] lookup_doctor)",
                           "Kroll drug lookup disabled ([kroll] lookup_drug)",
                           "Kroll ADT registration disabled ([kroll] add_adt); ToDo goes out "
                           "name-only"}) {
    EXPECT_TRUE(Logs.Has(Line)) << Line;
  }
  ASSERT_EQ(Pharmacy.Todos().size(), 2u);
  EXPECT_EQ(Pharmacy.Todos()[0].Request->PatId, 0);
  EXPECT_EQ(Pharmacy.Todos()[0].Request->DIN, "02242974") << "the drug as recognised";

  // With the switches on, every search runs.
  SetKrollLinkSettings(Link());
  auto Searched = MakeDoc(kReport, {});
  Send(*Searched);
  EXPECT_GE(CountOf<TSearchPatRequest>(), 1u);
  EXPECT_GE(CountOf<TSearchDocRequest>(), 1u);
  // At least one drug search per drug line, and kReport has two.
  EXPECT_GE(CountOf<TSearchDrgRequest>(), 2u);
}

// The placeholder patient's id is cached across sends: an error answer is not cached, a found
// patient is.
TEST_F(EndToEndDirectUplink, ThePlaceholderPatientIsLookedUpOnceAndAgainAfterATransientError) {
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.LookupPatient = false;
    Settings.AddAdt = false;
  });
  // The cache outlives a test, so each test that counts these searches starts it empty.
  ResetPlaceholderPatientCache();
  int Searches = 0;
  Server.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
      [&Searches](const TSearchPatRequest&, TSearchPatResponse& Response) {
        // Only the first search fails; every later one finds patient 77.
        if (++Searches == 1) throw test::TFakeKrollErrorAnswer{12, "store busy"};
        TPat Pat;
        Pat.Id = 77;
        Pat.LastName = "Unknown";
        Pat.FirstName = "Newrx";
        Response.SearchResults.push_back(std::move(Pat));
      });
  auto First = MakeDoc(kReport, PdfBytes());
  Send(*First);
  EXPECT_TRUE(First->GetUplinkStatus()) << First->UplinkMessage;
  // After the error there is no placeholder, so the image step has no patient and makes no image,
  // yet the send still succeeds.
  ASSERT_EQ(Pharmacy.Images().size(), 0u) << "no patient for the image after the error";
  const int32_t AfterError = Searches;
  EXPECT_GE(AfterError, 1);

  auto Second = MakeDoc(kReport, PdfBytes());
  Send(*Second);
  EXPECT_GT(Searches, AfterError) << "looked up again";
  ASSERT_EQ(Pharmacy.Images().size(), 1u);
  EXPECT_EQ(Pharmacy.Images()[0].PatId, 77);
  EXPECT_TRUE(
      Logs.Has("Kroll image: using Kroll's \"Unknown, Newrx\" patient 77 for scans of unmatched "
               "patients"));

  const int32_t Found = Searches;
  auto Third = MakeDoc(kReport, PdfBytes());
  Send(*Third);
  // The third send makes no search: the found id is reused.
  EXPECT_EQ(Searches, Found) << "the answer is kept";
  EXPECT_EQ(Pharmacy.Images().size(), 2u);
  EXPECT_EQ(Pharmacy.Images()[1].PatId, 77);
}

// No handler answers the patient search here, so Kroll has no placeholder; that outcome is cached
// too and logged only once.
TEST_F(EndToEndDirectUplink, NoPlaceholderInKrollIsLoggedOnceAndNotLookedUpAgain) {
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.LookupPatient = false;
    Settings.AddAdt = false;
  });
  ResetPlaceholderPatientCache();
  auto First = MakeDoc(kReport, PdfBytes());
  Send(*First);
  const size_t Searches = CountOf<TSearchPatRequest>();
  EXPECT_GE(Searches, 1u);
  auto Second = MakeDoc(kReport, PdfBytes());
  Send(*Second);
  EXPECT_EQ(CountOf<TSearchPatRequest>(), Searches) << "not looked up again";
  EXPECT_EQ(Logs.CountContaining("Kroll image: no placeholder patient - this store has no "
                                 "\"Unknown, Newrx\" record"),
            1u);
  EXPECT_EQ(Pharmacy.Images().size(), 0u);
}

// The second to-do request is answered with an error: the first to-do stays recorded and the
// document ends without a retry, because a to-do request had already gone out.
TEST_F(EndToEndDirectUplink, AnErrorAnswerDuringCreationKeepsTheEarlierTodoAndIsNotRetried) {
  KnowPatientAndPrescriber();
  int Creations = 0;
  Server.Responder().OnRequest<TCreateToDoNewRxRequest, TCreateToDoNewRxResponse>(
      [&Creations](const TCreateToDoNewRxRequest&, TCreateToDoNewRxResponse& Response) {
        if (++Creations == 2) throw test::TFakeKrollErrorAnswer{55, "drug table locked"};
        Response.ResponseData = std::make_unique<TCreateToDoNewRxResponseData>();
        Response.ResponseData->IsAccepted = true;
        Response.ResponseData->ToDoId = 3001;
        Response.ResponseData->ToDoIdSpecified = true;
      });
  auto Item = MakeDoc(kReport, {});
  Send(*Item);
  ASSERT_EQ(Item->GetQueueState(), TQueueState::Finished);
  EXPECT_EQ(Creations, 2);
  EXPECT_FALSE(Item->GetUplinkStatus());
  // One failed attempt counted, yet the item is Finished rather than scheduled again.
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Item->TodoIds, "3001");
  EXPECT_EQ(Item->UplinkMessage.rfind("[NOT RETRIED - ", 0), 0u) << Item->UplinkMessage;
  EXPECT_NE(Item->UplinkMessage.find("Kroll PARTIALLY accepted this document: ToDo(s) 3001"),
            std::string::npos);
  EXPECT_EQ(Mails(*Item), 1u);
  const auto Row = Stored(*Item);
  EXPECT_EQ(Row->TodoIds, "3001");
  EXPECT_EQ(Row->State, TFaxState::Done);
  EXPECT_FALSE(Row->UplinkInFlight);
  EXPECT_TRUE(HistoryHas(*Item, "drug table locked"));
}

// Nothing listens on a free port: the failure comes before any to-do request, so the document is
// kept for the next attempt about a minute later and no mail goes out.
TEST_F(EndToEndDirectUplink, ARefusedConnectionFailsAtTheImageStepAndIsRetriedAMinuteLater) {
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.Port = test::FreeTcpPort();
    Settings.UnknownPatientId = 5000;
  });
  auto Item = MakeDoc(kReport, PdfBytes());
  const auto Before = std::chrono::system_clock::now();
  Send(*Item);
  EXPECT_EQ(Item->GetRetryCount(), 1);
  // The image step is the first to connect and raise; the lookups before it fail quietly.
  EXPECT_EQ(Item->UplinkMessage, std::string("Kroll uplink failed: ") + EKroll(300).what());
  EXPECT_GE(Item->GetSchedule(), Before + 59s);
  EXPECT_EQ(Mails(*Item), 0u);
  const auto Row = Stored(*Item);
  EXPECT_EQ(Row->State, TFaxState::Uplink);
  EXPECT_FALSE(Row->UplinkInFlight) << "no to-do creation began";
  // The fake server counts only connections made to itself, and the link points elsewhere.
  EXPECT_EQ(Server.Connections(), 0);
}

// The fifth failed attempt abandons the document; a mail with the PDF attached goes through the
// real mail tool to an SMTP sink that requires a login.
TEST_F(EndToEndDirectUplink, AnAbandonedDocumentIsMailedWithTheFaxAttached) {
  test::TSmtpSinkOptions SinkOptions;
  SinkOptions.User = "fax";
  SinkOptions.Password = "smtp-Secret-9";
  test::TSmtpSink Sink(SinkOptions);
  TNotificationSettings Notify = GetNotificationSettings();
  // The real mail tool replaces the quiet one set in SetUp, so this test's mail is actually sent.
  Notify.MailsendPath = std::string(ORVANTA_BINARY_DIR) + "/orvanta-mailsend";
  Notify.SmtpHost = "127.0.0.1";
  Notify.SmtpPort = Sink.Port();
  Notify.SmtpUser = "fax";
  Notify.SmtpPassword = "smtp-Secret-9";
  Notify.AttachSource = true;
  SetNotificationSettings(Notify);
  // Nothing listens: the image step fails before any to-do is begun, which is retryable.
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.Port = test::FreeTcpPort();
    Settings.UnknownPatientId = 5000;
  });
  const TBytes Pdf = PdfBytes();
  auto Item = MakeDoc(kReport, Pdf);
  Item->SetRetryCount(4);  // this failure is the fifth and last attempt
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr, 10000);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(test::WaitUntil([&] { return Item->GetQueueState() == TQueueState::Finished; }, 30s))
      << Logs.Text();
  EXPECT_EQ(Item->UplinkMessage.rfind("[ABANDONED after 5 attempts] ", 0), 0u) << Item->UplinkMessage;

  ASSERT_TRUE(Sink.WaitForMessages(1)) << Logs.Text();
  const nlohmann::json Mail = Sink.Messages().at(0);
  const std::string Id = Item->GetDocumentID();
  EXPECT_EQ(Mail["subject"], "[Orvanta] Uplink failed for document " + Id);
  EXPECT_EQ(Mail["rcpt_tos"], nlohmann::json({"ops@example.test"}));
  EXPECT_EQ(Mail["authenticated"], true);
  const std::string Body = Mail["body"];
  EXPECT_NE(Body.find("Document ID: " + Id + "\r\n"), std::string::npos) << Body;
  EXPECT_NE(Body.find("Attempts:    5\r\n"), std::string::npos) << Body;
  // The body quotes the whole final message, including its "[ABANDONED after 5 attempts] " prefix.
  EXPECT_NE(Body.find("Last error:\r\n" + Item->UplinkMessage + "\r\n"), std::string::npos) << Body;
  ASSERT_EQ(Mail["attachments"].size(), 1u);
  EXPECT_EQ(Mail["attachments"][0]["name"], "fax_" + Id + ".pdf");
  EXPECT_EQ(Mail["attachments"][0]["type"], "application/pdf");
  TBytes Attached;
  // The attachment must decode to the very bytes the document was made from.
  ASSERT_TRUE(Base64Decode(Mail["attachments"][0]["data"].get<std::string>(), Attached));
  EXPECT_EQ(Attached, Pdf);
  ASSERT_TRUE(test::WaitUntil([&] { return Logs.Has("Notifier: e-mail sent"); }));
  EXPECT_EQ(Logs.CountContaining("smtp-Secret-9"), 0u);
}

// The 300 ms timeout bounds each unanswered wait, so the whole send finishes well inside 20 s.
TEST_F(EndToEndDirectUplink, ASilentServerFailsAtTodoCreationWithoutHangingAndIsNotRetried) {
  Server.SetMisbehaviour(test::TFakeKrollMisbehaviour::Silent);
  // Without the drug lookup, the first request of the creation is the to-do itself.
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.TimeoutMs = 300;
    Settings.LookupDrug = false;
  });
  auto Item = MakeDoc(kReport, {});
  const auto Start = std::chrono::steady_clock::now();
  Send(*Item);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 20s);
  ASSERT_EQ(Item->GetQueueState(), TQueueState::Finished) << Item->UplinkMessage;
  EXPECT_FALSE(Item->GetUplinkStatus());
  EXPECT_EQ(Item->UplinkMessage.rfind("[NOT RETRIED - ", 0), 0u) << Item->UplinkMessage;
  EXPECT_NE(Item->UplinkMessage.find("Kroll uplink failed: "), std::string::npos);
  EXPECT_GE(Logs.CountContaining("Kroll: creating ToDo(s)"), 1u) << "the lookups went on";
  EXPECT_EQ(Mails(*Item), 1u);
  EXPECT_EQ(Stored(*Item)->State, TFaxState::Done);
  // The searches before the creation failed one by one without ending the send.
  EXPECT_GE(Server.Connections(), 3);
  // The to-do request went out exactly once and was not repeated after its timeout.
  EXPECT_EQ(Server.FramesNamed(TCreateToDoNewRxRequest().NameOfProtoMessage()), 1u);
}

// An empty host fails before any connection and is retryable.
TEST_F(EndToEndDirectUplink, AnEmptyHostIsRetriedWithoutTraffic) {
  ChangeLink([](TKrollLinkSettings& Settings) { Settings.Host = ""; });
  auto Item = MakeDoc(kReport, PdfBytes());
  Send(*Item);
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Item->UplinkMessage, "Kroll direct uplink selected but [kroll] host is not configured");
  EXPECT_EQ(Server.Connections(), 0);
}

// DirectSendNewRx is called directly, without the uplink queue, so nothing clears the in-flight
// mark afterwards.
TEST_F(EndToEndDirectUplink, TheStoredMarkIsSetOnlyOnceTodoCreationBegins) {
  KnowPatientAndPrescriber();
  auto Item = MakeDoc(kReport, {});
  TXmlDocumentPtr Reply;
  bool Retryable = false;
  int32_t ImageId = -1;
  // An empty string is a success; two drug lines give two rows in the reply.
  EXPECT_EQ(DirectSendNewRx(kReport, {}, 0, Item->GetDocumentID(), Reply, Retryable, ImageId), "");
  EXPECT_TRUE(Retryable);
  ASSERT_NE(Reply, nullptr);
  EXPECT_EQ(Reply->select_nodes("//row").size(), 2u);
  EXPECT_TRUE(Stored(*Item)->UplinkInFlight) << "only the uplink queue's finishing write clears it";

  // The image step (it has a patient to attach to) is the first to raise.
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.Port = test::FreeTcpPort();
    Settings.UnknownPatientId = 5000;
  });
  auto Refused = MakeDoc(kReport, PdfBytes());
  EXPECT_NE(DirectSendNewRx(kReport, PdfBytes(), 0, Refused->GetDocumentID(), Reply, Retryable,
                            ImageId),
            "");
  EXPECT_TRUE(Retryable);
  EXPECT_FALSE(Stored(*Refused)->UplinkInFlight);
}

// Whether a failed send may be repeated: yes for any failure before the first to-do
// request was handed to the link, whatever failed (the stored mark is not set yet); no once
// one was, answered or not (the mark is set by then).
TEST_F(EndToEndDirectUplink, AFailureIsRetryableExactlyUntilTheFirstTodoRequestGoesOut) {
  // One case per failure point: before the first to-do request every failure is retryable and
  // sends no to-do frame; from that request on, none is.
  struct TCase {
    const char* What;
    std::function<void(TKrollLinkSettings&)> Change;
    test::TFakeKrollMisbehaviour Mode;
    bool FailCreation;
    bool Retryable;
    std::string Error;  // how it begins (OpenSSL's reason for a key that does not open varies)
    size_t TodoRequests;
  };
  const std::string Silent = std::string("Kroll uplink failed: ") + EKroll(kKrollTimedOut).what();
  const TCase Cases[] = {
      {"port closed", [](TKrollLinkSettings& Settings) { Settings.Port = test::FreeTcpPort(); },
       test::TFakeKrollMisbehaviour::None, false, true,
       std::string("Kroll uplink failed: ") + EKroll(kKrollNotConnected).what(), 0},
      {"wrong pass phrase", [](TKrollLinkSettings& Settings) { Settings.Password = "wrong"; },
       test::TFakeKrollMisbehaviour::None, false, true,
       "Kroll uplink failed: Kroll TLS set-up failed: ", 0},
      {"drug lookup inside the creation unanswered", [](TKrollLinkSettings&) {},
       test::TFakeKrollMisbehaviour::Silent, false, true, Silent, 0},
      {"to-do request unanswered",
       [](TKrollLinkSettings& Settings) { Settings.LookupDrug = false; },
       test::TFakeKrollMisbehaviour::Silent, false, false, Silent, 1},
      {"to-do request answered with an error", [](TKrollLinkSettings&) {},
       test::TFakeKrollMisbehaviour::None, true, false, "Kroll uplink failed: drug table locked",
       1},
  };
  const std::string TodoName = TCreateToDoNewRxRequest().NameOfProtoMessage();
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TKrollLinkSettings Settings = Link();
    Settings.TimeoutMs = 300;
    Case.Change(Settings);
    SetKrollLinkSettings(Settings);
    Server.SetMisbehaviour(Case.Mode);
    if (Case.FailCreation)
      Server.Responder().FailRequest("CreateToDoNewRxRequest", 55, "drug table locked");
    // The server lives through every case, so only the frames added by this case are counted.
    const size_t Before = Server.FramesNamed(TodoName);
    auto Item = MakeDoc(kReport, PdfBytes());
    TXmlDocumentPtr Reply;
    // Started at the opposite of the expected value, so the check below proves that the call set
    // it.
    bool Retryable = !Case.Retryable;
    int32_t ImageId = -1;
    const std::string Error =
        DirectSendNewRx(kReport, PdfBytes(), 0, Item->GetDocumentID(), Reply, Retryable, ImageId);
    EXPECT_EQ(Error.rfind(Case.Error, 0), 0u) << Error;
    EXPECT_EQ(Retryable, Case.Retryable);
    EXPECT_EQ(Reply, nullptr);
    // No patient is known in these cases, so no image is made and ImageId comes back 0.
    EXPECT_EQ(ImageId, 0) << "no patient for the image";
    EXPECT_EQ(Server.FramesNamed(TodoName) - Before, Case.TodoRequests);
    EXPECT_EQ(Stored(*Item)->UplinkInFlight, Case.TodoRequests > 0)
        << "set right before the first to-do request";
  }
}

// Kroll goes down right after it accepted the script image: the failed attempt keeps the
// image on the document, in the store at once, and the next attempt reuses it.
TEST_F(EndToEndDirectUplink, AnImageAcceptedInAFailedAttemptIsKeptAndReusedByTheNext) {
  // The server stops right after answering the image request, so the first attempt fails with the
  // image already stored in Kroll.
  KnowPatientAndPrescriber();
  Server.StopAfterAnswering(TCreateScriptImageRequest().NameOfProtoMessage());
  auto Item = MakeDoc(kReport, PdfBytes());
  Send(*Item);
  ASSERT_EQ(Item->GetRetryCount(), 1) << Item->UplinkMessage;
  ASSERT_EQ(Pharmacy.Images().size(), 1u);
  const int32_t ImageId = Pharmacy.Images()[0].Id;
  EXPECT_EQ(Item->UplinkMessage.rfind("Kroll uplink failed: ", 0), 0u) << Item->UplinkMessage;
  EXPECT_EQ(Item->KrollImageID, ImageId);
  EXPECT_EQ(Stored(*Item)->KrollImageID, ImageId);
  EXPECT_FALSE(Stored(*Item)->UplinkInFlight);
  EXPECT_TRUE(HistoryHas(*Item, "Kroll stored the fax as script image " + std::to_string(ImageId)));
  EXPECT_EQ(CountOf<TCreateToDoNewRxRequest>(), 0u);
  EXPECT_EQ(Mails(*Item), 0u);

  // Restarted so that the second attempt can go through.
  Server.Start();
  Item->SetSchedule(TDateTime{});  // due now rather than in a minute
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr, 10000);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(test::WaitUntil([&] { return Item->GetQueueState() == TQueueState::Finished; }, 30s))
      << Logs.Text();
  EXPECT_TRUE(Item->GetUplinkStatus()) << Item->UplinkMessage;
  EXPECT_EQ(Pharmacy.Images().size(), 1u);
  EXPECT_TRUE(Logs.Has("Kroll image: reusing script image " + std::to_string(ImageId) +
                       " already stored for this fax"));
  ASSERT_EQ(Pharmacy.Todos().size(), 2u);
  for (const auto& Todo : Pharmacy.Todos()) EXPECT_EQ(Todo.Request->ScriptImageId, ImageId);
  EXPECT_EQ(Stored(*Item)->KrollImageID, ImageId);
}

// The responder answers to-do requests without ResponseData; the send still makes both to-do
// requests and ends without a retry.
TEST_F(EndToEndDirectUplink, CreationAnswersWithoutDataAreNotRetried) {
  KnowPatientAndPrescriber();
  Server.Responder().ClearAnswer("CreateToDoNewRxRequest");  // answered without ResponseData
  auto Item = MakeDoc(kReport, {});
  Send(*Item);
  ASSERT_EQ(Item->GetQueueState(), TQueueState::Finished);
  EXPECT_EQ(CountOf<TCreateToDoNewRxRequest>(), 2u);
  EXPECT_FALSE(Item->GetUplinkStatus());
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Item->UplinkMessage.rfind("[NOT RETRIED - ", 0), 0u) << Item->UplinkMessage;
  EXPECT_NE(Item->UplinkMessage.find("Kroll response was not accepted: "), std::string::npos);
  EXPECT_EQ(Mails(*Item), 1u);
  EXPECT_EQ(Stored(*Item)->State, TFaxState::Done);
}

// A send blocked on its first to-do request outlives the queue's destruction: the destructor
// returns within its bound, logs the send still running, and the send later finishes without
// touching the freed item.
TEST_F(EndToEndDirectUplink, ASendOutlastingTheQueuesStopBoundIsLeftToFinishAndOnlyLogs) {
  Server.SetMisbehaviour(test::TFakeKrollMisbehaviour::Silent);
  // Without the drug lookup the send reaches its first to-do request, which stays unanswered.
  ChangeLink([](TKrollLinkSettings& Settings) {
    Settings.TimeoutMs = 400;
    Settings.LookupPatient = false;
    Settings.LookupDrug = false;
    Settings.AddAdt = false;
  });
  auto Item = MakeDoc(kReport, {});
  const std::string Id = Item->GetDocumentID();
  // The last argument, 200, matches the "after 200 ms" that the log line below reports.
  auto Queue = std::make_unique<TUplinkQueue>(1000, 1, 5, 60, nullptr, 200);
  ASSERT_TRUE(Queue->Enqueue(Item.get()));
  // The queue is destroyed only once the send's first frame has reached the server, so the send is
  // certain to be in flight.
  ASSERT_TRUE(Server.WaitForFrames(1));
  const auto Start = std::chrono::steady_clock::now();
  // Destroying the queue is the stop being timed here.
  Queue.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 2s) << "the bound holds";
  EXPECT_EQ(DirectSendsRunning(), 1);
  EXPECT_TRUE(Logs.Has("Uplink queue: 1 direct Kroll send thread(s) still running after 200 ms; "
                       "left to finish on their own"));
  Item.reset();  // its owner frees it; the send must not touch it
  // The unanswered request times out after 400 ms; the wait allows far longer.
  ASSERT_TRUE(WaitForDirectSends(20s));
  EXPECT_EQ(Logs.CountContaining("Doc " + Id + " : uplink reply arrived after the uplink queue was "
                                 "closed"),
            1u);
  const auto Row = Store->GetDocByDocumentID(Id);
  EXPECT_EQ(Row->State, TFaxState::Uplink) << "nothing recorded on the document";
  EXPECT_TRUE(Row->UplinkInFlight) << "to-do creation began: a restart must not send it again";
}

}  // namespace
}  // namespace orv

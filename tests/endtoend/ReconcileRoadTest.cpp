// Reconciliation end to end inside the process: a stored document goes through the uplink
// queue and the direct transport over real TLS to the fake Kroll pharmacy, which keeps the
// to-do; the pharmacist fills it there with another quantity; the reconcile poller's own
// thread finds it at its first pass, and the store holds the comparison and counts it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/Notifier.h"
#include "core/ServiceLogic.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendDirect.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/ReconcilePoller.h"
#include "kroll/ReconcileQueue.h"
#include "kroll/UplinkQueue.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDocResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollConn.h"
#include "platform/Event.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using TJson = nlohmann::ordered_json;

// A recognition result with a known patient and prescriber and one drug line.
const char* const kReport = R"({
  "scan_id": "SCAN-RECON", "page_count": 1,
  "document_class": {"id": 3, "description": "New prescription"},
  "patient": {"patient_lastname": "Tremblay", "patient_firstname": "Josee",
              "dob": "1950-07-14", "phone": "250-555-0101"},
  "doctor": {"doctor_firstname": "Anna", "doctor_lastname": "Berg", "license": "12345"},
  "drugs": [
    {"din": "02242974", "drug_name": "Metformin", "strength": "500 mg", "qty": 60,
     "dosage_instructions": "Take 1 tablet twice daily", "repeats": "2"}
  ]
})";

class EndToEndReconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    SavedLink = GetKrollLinkSettings();
    SavedUplink = GetUplinkSettings();
    SavedNotify = GetNotificationSettings();
    SavedReconcile = GetReconcileSettings();
    test::UseQuietNotifications();
    Store = &test::PublishSqliteStore(Dir.File("orvanta.db"), "e2e-reconcile-key");
    TUplinkSettings Uplink;
    Uplink.UplinkMode = TUplinkMode::Direct;
    SetUplinkSettings(Uplink);
    SetKrollLinkSettings(test::LinkSettingsTo(Server));
    SetReconcileSettings(TReconcileSettings{true, 60, 14});
    Server.Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
        [](const TSearchPatRequest&, TSearchPatResponse& Response) {
          TPat Pat;
          Pat.Id = 4411;
          Pat.LastName = "Tremblay";
          Pat.FirstName = "Josee";
          Response.SearchResults.push_back(std::move(Pat));
        });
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
  void TearDown() override {
    EXPECT_TRUE(WaitForDirectSends(10s));
    EXPECT_TRUE(test::WaitForMailThreads());
    SetKrollLinkSettings(SavedLink);
    SetUplinkSettings(SavedUplink);
    SetNotificationSettings(SavedNotify);
    SetReconcileSettings(SavedReconcile);
  }

  test::TTempDir Dir;
  test::TLogCapture Logs;
  TSQLiteModel* Store = nullptr;
  test::TFakeKrollServer Server{test::SharedTestCertificates()};
  test::TFakeKrollPharmacy Pharmacy{Server.Responder()};
  TKrollLinkSettings SavedLink;
  TUplinkSettings SavedUplink;
  TNotificationSettings SavedNotify;
  TReconcileSettings SavedReconcile;
};

}  // namespace

TEST_F(EndToEndReconcile, AFilledTodoWithAnotherQuantityIsStoredAsChangedAndCounted) {
  // Sent: the worker's hand-off to the uplink queue.
  TFaxInfo Item;
  Item.SetName("fax.pdf");
  Item.SetDocumentID(NewGuidString());
  Item.Image = ReadFileBytes(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/text2.pdf");
  Item.Source = TWorkItemSource::wsImageFile;
  Item.ScannerReport = kReport;
  Item.SetScannerStatus(true);
  Item.State = TFaxState::Uplink;
  Item.RowID = Store->InsertDoc(Item);
  Item.SetQueueState(TQueueState::Processing);
  {
    TUplinkQueue Queue(1000, 1, 5, 60, nullptr, 10000);
    ASSERT_TRUE(Queue.Enqueue(&Item));
    ASSERT_TRUE(test::WaitUntil([&] { return Item.GetQueueState() == TQueueState::Finished; }, 30s))
        << Logs.Text();
  }
  ASSERT_TRUE(Item.GetUplinkStatus()) << Item.UplinkMessage;
  const auto Todos = Pharmacy.Todos();
  ASSERT_EQ(Todos.size(), 1u);
  const std::string TodoId = std::to_string(Todos[0].Id);
  const double SentQty = Todos[0].Request->DispQty;
  ASSERT_GT(SentQty, 0);

  // Filled by the pharmacist with 30 more than was sent, the rest as sent.
  test::TFakeKrollFill Fill;
  Fill.RxNum = 61234;
  Fill.PatId = Todos[0].Request->PatId;
  Fill.DocId = Todos[0].Request->DocId;
  Fill.DrgId = Todos[0].Request->DrgId;
  Fill.Qty = SentQty + 30;
  Fill.Sig = Todos[0].Request->Sig;
  ASSERT_TRUE(Pharmacy.Resolve(Todos[0].Id, Fill));

  // The poller as the worker makes it, with a clock the test moves past its first wait.
  TEvent Shutdown(true, false);
  std::atomic<int> Minutes{0};
  std::atomic<int> Reads{0};
  auto Poller = std::make_unique<TReconcileQueue>(&Shutdown, [&] {
    const TDateTime Now = std::chrono::system_clock::now() + std::chrono::minutes(Minutes.load());
    ++Reads;
    return Now;
  });
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Logs.Has("Reconcile poller started (every 60 min, window 14 days)"); }, 10s));
  // Its first read plans the first pass two minutes ahead.
  ASSERT_TRUE(test::WaitUntil([&] { return Reads >= 1; }, 10s));
  Minutes = 3;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const TReconcileResultList Rows = Store->GetReconciliationsByDoc(Item.GetDocumentID());
        return Rows.size() == 1 && Rows[0].State == 1;
      },
      30s))
      << Logs.Text();
  Shutdown.Set();
  Poller.reset();

  EXPECT_TRUE(Logs.Has("Reconcile: ToDo " + TodoId + " (doc " + Item.GetDocumentID() +
                       ") resolved as filled rx 61234 - stored for scoring"))
      << Logs.Text();
  const TReconcileResult Row = Store->GetReconciliationsByDoc(Item.GetDocumentID())[0];
  EXPECT_EQ(Row.TodoId, TodoId);
  const TJson Changes = TJson::parse(Row.ChangesJson);
  EXPECT_EQ(Changes["compared"], true);
  EXPECT_EQ(Changes["filled_rxnum"], "61234");
  std::string QtyStatus, PatientStatus, SigStatus;
  for (const TJson& Field : Changes["fields"]) {
    if (Field["name"] == "qty") QtyStatus = Field["status"];
    if (Field["name"] == "patient") PatientStatus = Field["status"];
    if (Field["name"] == "sig") SigStatus = Field["status"];
  }
  EXPECT_EQ(QtyStatus, "changed") << Row.ChangesJson;
  EXPECT_EQ(PatientStatus, "same") << Row.ChangesJson;
  EXPECT_EQ(SigStatus, "same") << Row.ChangesJson;
  EXPECT_GE(Changes["changed_count"].get<int>(), 1);

  const TJson Accuracy = TJson::parse(Store->GetReconciliationAccuracyJson());
  EXPECT_EQ(Accuracy["Totals"]["documents"], 1) << Accuracy.dump();
  EXPECT_EQ(Accuracy["Totals"]["todos"], 1);
  EXPECT_GE(Accuracy["Totals"]["changed"].get<int>(), 1);
  ASSERT_EQ(Accuracy["Classes"].size(), 1u);
  const TJson& Class = Accuracy["Classes"][0];
  EXPECT_EQ(Class["class_id"], "3");
  EXPECT_EQ(Class["class_description"], "New prescription");
  bool QtyCounted = false;
  for (const TJson& Field : Class["fields"]) {
    if (Field["name"] == "qty") {
      QtyCounted = true;
      EXPECT_EQ(Field["changed"], 1);
      EXPECT_EQ(Field["same"], 0);
      EXPECT_EQ(Field["percent"], 0);
    }
  }
  EXPECT_TRUE(QtyCounted) << Accuracy.dump();

  bool InHistory = false;
  for (const TDocLogEntry& Entry : Store->GetDocLogs(Item.GetDocumentID(), 0))
    InHistory = InHistory || Entry.Message == "Kroll ToDo " + TodoId +
                                                 " resolved: pharmacist filled rx 61234 "
                                                 "(reconciliation stored)";
  EXPECT_TRUE(InHistory);
}

// The poller that the service worker starts ends a running pass when the service is asked
// to stop: the test keeps the poller alive past the worker's shutdown sequence, so only the
// shutdown event can end the pass.
TEST_F(EndToEndReconcile, TheWorkersPollerEndsARunningPassAtTheStopRequest) {
  constexpr int kTodos = 10;
  const std::string Database = Dir.File("worker.db");
  {
    TSQLiteModel Seed(Database, DatabaseKey());
    Seed.InitConnection();
    for (int Index = 0; Index < kTodos; ++Index) {
      TFaxInfo Item;
      Item.SetName("fax.pdf");
      Item.SetDocumentID(NewGuidString());
      Item.Image = TBytes{'%', 'P', 'D', 'F'};
      Item.State = TFaxState::Done;
      Item.TodoIds = std::to_string(5000 + Index);
      Seed.InsertDoc(Item);
    }
  }
  // Each look-up takes a while; Kroll has none of the to-dos any more.
  std::atomic<int> Lookups{0};
  Server.Responder().OnRequest<TSearchToDoRequest, TSearchToDoResponse>(
      [&](const TSearchToDoRequest&, TSearchToDoResponse&) {
        std::this_thread::sleep_for(300ms);
        ++Lookups;
      });
  // The poller as the worker asks for it, with a clock past its first wait.
  std::shared_ptr<TReconcileQueue> Held;
  std::atomic<int> Reads{0};
  SetReconcilePollerFactory([&](TEvent* ShutdownEvent) -> std::shared_ptr<void> {
    Held = std::make_shared<TReconcileQueue>(ShutdownEvent, [&] {
      return std::chrono::system_clock::now() + std::chrono::minutes(Reads++ > 0 ? 10 : 0);
    });
    return Held;
  });
  const std::string SavedDatabase = SqliteDatabase();
  const std::string SavedLogPath = LogConfiguredPath();
  SetSqliteDatabase(Database);
  SetLogConfiguredPath(Dir.File("service.log"));
  const test::TServiceTempScope Temp(Dir.Path());
  TEvent Shutdown(true, false);
  std::thread Worker([&] { ServiceWorker(Shutdown); });
  const bool Running = test::WaitUntil(
      [&] {
        return Logs.Has("Reconcile: checking " + std::to_string(kTodos) +
                        " pending ToDo(s) against Kroll") &&
               Lookups >= 1;
      },
      30s);
  const int AtStop = Lookups;
  Shutdown.Set();
  Worker.join();
  SetLogEcho(false);
  ASSERT_NE(Held, nullptr);
  // Only the shutdown event can stop it now: the test still holds it.
  const bool Stopped = test::WaitUntil([&] { return Logs.Has("Reconcile poller stopped"); }, 10s);
  const int AfterStop = Lookups;
  Held.reset();
  SetReconcilePollerFactory(nullptr);
  ResetReconcileShutdown();
  PublishDatabaseModel(nullptr);
  SetSqliteDatabase(SavedDatabase);
  SetLogConfiguredPath(SavedLogPath);
  ASSERT_TRUE(Running) << Logs.Text();
  EXPECT_TRUE(Stopped) << "the pass ran on after the stop request";
  EXPECT_LE(AfterStop, AtStop + 1) << "at most the look-up under way when the stop came";
  EXPECT_LT(AfterStop, kTodos);
}

}  // namespace orv

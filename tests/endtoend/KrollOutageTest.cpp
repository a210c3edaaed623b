// The service binary handing documents to a pharmacy's Kroll that cannot be reached: the
// port closed, a client key that does not open, Kroll restarting before the hand-off or
// going down between the script image and the first to-do, the service killed while its
// to-do creation waits on Kroll. Each case runs a fresh service
// on documents that a previous run left waiting for the uplink, against the fake Kroll
// pharmacy (real TLS), with no placeholder patient configured. The uplink retry interval
// is shortened through the test seam so that the retry ladder runs in seconds.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "core/MiscUtils.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "store/DbSqlite.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two drug lines for patient "Outage, Test", whom the fake Kroll knows.
const char* const kReport =
    R"({"document_class":{"id":3,"description":"Prescription"},)"
    R"("patient":{"patient_lastname":"Outage","patient_firstname":"Test","dob":"1960-01-02"},)"
    R"("doctor":{"doctor_firstname":"Anna","doctor_lastname":"Berg","license":"12345"},)"
    R"("drugs":[{"din":"02242974","drug_name":"Metformin","strength":"500 mg","qty":60,)"
    R"("dosage_instructions":"Take 1 tablet twice daily"},)"
    R"({"din":"02247618","drug_name":"Amoxicillin","strength":"500 mg","qty":21,)"
    R"("dosage_instructions":"1 capsule three times daily"}]})";

constexpr int32_t kPatientId = 7100;

// A fresh service's folder and configuration, the fake Kroll it talks to, and the store.
class TOutage {
 public:
  TOutage() {
    Certificates = test::MakeTestCertificates(CertDir.Path().string());
    Kroll = std::make_unique<test::TFakeKrollServer>(Certificates);
    Pharmacy = std::make_unique<test::TFakeKrollPharmacy>(Kroll->Responder());
    Kroll->Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
        [](const TSearchPatRequest& Request, TSearchPatResponse& Response) {
          if (!Request.SearchCriteria || Request.SearchCriteria->LastName != "Outage") return;
          TPat Pat;
          Pat.Id = kPatientId;
          Pat.LastName = "Outage";
          Pat.FirstName = "Test";
          Pat.Birthday = static_cast<double>(
              std::chrono::sys_days(std::chrono::year(1960) / 1 / 2).time_since_epoch().count());
          Pat.BirthdaySpecified = true;
          Response.SearchResults.push_back(std::move(Pat));
        });
  }
  // The service's configuration: direct uplink to Port (the fake's by default) with the
  // client key opened by PassPhrase (the right one by default), Kroll's answers awaited
  // TimeoutMs, no placeholder patient, and failure e-mails through a mail tool that does
  // nothing.
  void WriteIni(int Port = 0, const std::string& PassPhrase = "", int TimeoutMs = 5000) {
    test::WriteTextFile(
        Dir.File("orvanta.ini"),
        "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
            "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
            "\n[sqlite]\ndatabase=" + Database + "\n[inference]\nurl=http://127.0.0.1:9/" +
            "\n[image_source]\nentry=" + Dir.File("entry") +
            "\n[kroll]\nuplink_mode=direct\nhost=127.0.0.1\nport=" +
            std::to_string(Port != 0 ? Port : Kroll->Port()) +
            "\npemfile=" + Certificates.RootCert + "\nprivatekey=" + Certificates.ClientKey +
            "\npubliccert=" + Certificates.ClientCert +
            "\npassword=" + (PassPhrase.empty() ? Certificates.ClientPassPhrase : PassPhrase) +
            "\ntimeout_ms=" + std::to_string(TimeoutMs) +
            "\nunknown_patient_id=0\n"
            "[notifications]\nenabled=Yes\nsmtp_host=mail.example.test\nfrom=fax@example.test\n"
            "recipients=ops@example.test\ncooldown_sec=0\nmailsend_path=/bin/true\n");
  }

  // One recognised document waiting for the uplink, as a previous run left it; its id.
  std::string StoreWaitingDocument() {
    fs::create_directories(fs::path(Database).parent_path());
    TSQLiteModel Store(Database, DatabaseKey());
    Store.InitConnection();
    TFaxInfo Item;
    Item.SetName("outage.pdf");
    Item.SetDocumentID(NewGuidString());
    Item.Image =
        ReadFileBytes(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/text2.pdf");
    Item.ScannerReport = kReport;
    Item.SetScannerStatus(true);
    Item.State = TFaxState::Uplink;
    Store.InsertDoc(Item);
    return Item.GetDocumentID();
  }

  void Start(int RetryIntervalSec) {
    Service.Start({"ORVANTA_TEST_UPLINK_RETRY_INTERVAL_SEC=" + std::to_string(RetryIntervalSec)});
  }

  bool WaitForLog(const std::string& Text, std::chrono::milliseconds Timeout) {
    return test::WaitUntil([&] { return Service.CountInLog(Text) > 0; }, Timeout);
  }

  // The stored document and its history, read while the service is stopped.
  std::unique_ptr<TFaxInfo> Stored(const std::string& DocumentID) {
    TSQLiteModel Store(Database, DatabaseKey());
    Store.InitConnection();
    return Store.GetDocByDocumentID(DocumentID);
  }
  size_t HistoryCount(const std::string& DocumentID, const std::string& Part) {
    TSQLiteModel Store(Database, DatabaseKey());
    Store.InitConnection();
    size_t Count = 0;
    for (const TDocLogEntry& Entry : Store.GetDocLogs(DocumentID, 0))
      if (Entry.Message.find(Part) != std::string::npos) ++Count;
    return Count;
  }

  // The document got its two to-dos once, with one script image, and nothing was left
  // for manual verification.
  void ExpectDeliveredOnce(const std::string& DocumentID) {
    const auto Todos = Pharmacy->Todos();
    const auto Images = Pharmacy->Images();
    ASSERT_EQ(Images.size(), 1u);
    ASSERT_EQ(Todos.size(), 2u);
    EXPECT_TRUE(Pharmacy->Duplicates().empty());
    EXPECT_EQ(Kroll->FramesNamed(TCreateToDoNewRxRequest().NameOfProtoMessage()), 2u);
    EXPECT_EQ(Kroll->FramesNamed(TCreateScriptImageRequest().NameOfProtoMessage()), 1u);
    EXPECT_EQ(Images[0].PatId, kPatientId);
    for (const auto& Todo : Todos) EXPECT_EQ(Todo.Request->ScriptImageId, Images[0].Id);
    EXPECT_EQ(Service.CountInLog("needs manual verification"), 0u);

    const auto Row = Stored(DocumentID);
    ASSERT_NE(Row, nullptr);
    EXPECT_EQ(Row->State, TFaxState::Done);
    EXPECT_TRUE(Row->GetUplinkStatus()) << Row->UplinkMessage;
    EXPECT_EQ(Row->TodoIds, std::to_string(Todos[0].Id) + "," + std::to_string(Todos[1].Id));
    EXPECT_EQ(Row->KrollImageID, Images[0].Id);
    EXPECT_FALSE(Row->UplinkInFlight);
    EXPECT_EQ(HistoryCount(DocumentID,
                           "Kroll stored the fax as script image " + std::to_string(Images[0].Id)),
              1u);
  }

  test::TTempDir Dir;
  test::TTempDir CertDir;
  const std::string Database = Dir.File("data/orvanta.db");
  test::TTestCertificates Certificates;
  std::unique_ptr<test::TFakeKrollServer> Kroll;
  std::unique_ptr<test::TFakeKrollPharmacy> Pharmacy;
  test::TServiceInFolder Service{Dir.Path()};
};

// Kroll never reached: every attempt fails before a to-do request could go out, so the
// document climbs the whole retry ladder and is abandoned with its e-mail, not ended as
// "NOT RETRIED" on its first attempt.
TEST(EndToEndKrollOutage, AKrollThatCannotBeReachedIsRetriedUntilAbandoned) {
  struct TCase {
    const char* Name;
    bool PortClosed;
    const char* PassPhrase;
    // How the reason begins: OpenSSL's own text for a key that does not open is mostly "bad
    // decrypt", but a wrong pass phrase can also decrypt to bytes that do not parse.
    std::string Reason;
  };
  const TCase Cases[] = {
      {"port closed", true, "", EKroll(kKrollNotConnected).what()},
      {"wrong pass phrase", false, "not-the-pass-phrase", "Kroll TLS set-up failed: "},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    TOutage Road;
    Road.WriteIni(Case.PortClosed ? test::FreeTcpPort() : 0, Case.PassPhrase);
    const std::string Id = Road.StoreWaitingDocument();
    Road.Start(1);
    ASSERT_TRUE(Road.WaitForLog("Doc " + Id + " : uplink abandoned after 5 attempts", 60s))
        << Road.Service.LogText();
    Road.Service.Stop();

    const std::string Failure = "Kroll uplink failed: " + Case.Reason;
    for (int Attempt = 2; Attempt <= 5; ++Attempt) {
      EXPECT_EQ(Road.Service.CountInLog("Doc " + Id + " uplink not finished; retry attempt " +
                                        std::to_string(Attempt) + " scheduled"),
                1u)
          << Road.Service.LogText();
    }
    EXPECT_EQ(Road.Service.CountInLog("needs manual verification"), 0u);
    EXPECT_EQ(Road.Service.CountInLog("Notifier: uplink-failure e-mail for doc " + Id +
                                      " going out (5 attempt(s))"),
              1u)
        << Road.Service.LogText();
    const auto Row = Road.Stored(Id);
    ASSERT_NE(Row, nullptr);
    EXPECT_EQ(Row->State, TFaxState::Done);
    EXPECT_FALSE(Row->GetUplinkStatus());
    EXPECT_EQ(Row->UplinkMessage.rfind("[ABANDONED after 5 attempts] " + Failure, 0), 0u)
        << Row->UplinkMessage;
    EXPECT_EQ(Row->GetRetryCount(), 5);
    EXPECT_FALSE(Row->UplinkInFlight);
    EXPECT_EQ(Road.HistoryCount(Id, "Uplink failed; retry attempt 2 scheduled: " + Failure), 1u);
    EXPECT_TRUE(Road.Pharmacy->Todos().empty());
    EXPECT_EQ(Road.Kroll->Connections(), 0) << "no TLS session came up";
  }
}

// Kroll restarting before the hand-off: the attempts while it is down fail and are retried;
// once it is back 20 s later, a later attempt makes the to-dos, each once.
TEST(EndToEndKrollOutage, KrollRestartedBeforeTheHandOffGetsTheTodosOnceOnALaterAttempt) {
  TOutage Road;
  Road.WriteIni();
  const std::string Id = Road.StoreWaitingDocument();
  Road.Kroll->Stop();
  const auto Down = std::chrono::steady_clock::now();
  Road.Start(8);
  ASSERT_TRUE(Road.WaitForLog("Doc " + Id + " uplink not finished; retry attempt 2 scheduled", 30s))
      << Road.Service.LogText();
  std::this_thread::sleep_until(Down + 20s);
  const size_t FailedWhileDown =
      Road.Service.CountInLog("Doc " + Id + " uplink not finished; retry attempt");
  Road.Kroll->Start();
  ASSERT_TRUE(Road.WaitForLog("Uplink done for document ID: " + Id, 60s)) << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_GE(FailedWhileDown, 1u) << Road.Service.LogText();
  Road.ExpectDeliveredOnce(Id);
  const auto Row = Road.Stored(Id);
  ASSERT_NE(Row, nullptr);
  EXPECT_GE(Row->GetRetryCount(), static_cast<int32_t>(FailedWhileDown));
  EXPECT_LT(Row->GetRetryCount(), 5);
}

// Kroll going down right after it accepted the script image and before any to-do request:
// the attempt is retried, and the next one reuses that image instead of attaching a second.
TEST(EndToEndKrollOutage, KrollDownAfterTheImageIsRetriedWithTheSameImage) {
  TOutage Road;
  Road.WriteIni();
  const std::string Id = Road.StoreWaitingDocument();
  Road.Kroll->StopAfterAnswering(TCreateScriptImageRequest().NameOfProtoMessage());
  Road.Start(3);
  ASSERT_TRUE(Road.WaitForLog("Doc " + Id + " uplink not finished; retry attempt 2 scheduled", 30s))
      << Road.Service.LogText();
  EXPECT_EQ(Road.Kroll->FramesNamed(TCreateToDoNewRxRequest().NameOfProtoMessage()), 0u)
      << "no to-do request went out in the failed attempt";
  ASSERT_EQ(Road.Pharmacy->Images().size(), 1u);
  const int32_t ImageId = Road.Pharmacy->Images()[0].Id;
  Road.Kroll->Start();
  ASSERT_TRUE(Road.WaitForLog("Uplink done for document ID: " + Id, 60s)) << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_GE(Road.Service.CountInLog("Kroll image: reusing script image " + std::to_string(ImageId) +
                                    " already stored for this fax"),
            1u)
      << Road.Service.LogText();
  EXPECT_GE(
      Road.HistoryCount(Id, "Uplink failed; retry attempt 2 scheduled: Kroll uplink failed: "), 1u);
  Road.ExpectDeliveredOnce(Id);
}

// The service killed while its to-do creation waits on a drug lookup that a Kroll which
// accepts connections never answers: no to-do request went out, so the next start, with
// Kroll answering on the same port, sends the document again and the to-dos come once.
TEST(EndToEndKrollOutage, AKillDuringTheDrugLookupLeavesTheDocumentToBeSentAgain) {
  TOutage Road;
  Road.WriteIni(0, "", 2000);
  const std::string Id = Road.StoreWaitingDocument();
  Road.Kroll->SetMisbehaviour(test::TFakeKrollMisbehaviour::Silent);
  Road.Start(3);
  const std::string DrugSearch = TSearchDrgRequest().NameOfProtoMessage();
  ASSERT_TRUE(test::WaitUntil([&] { return Road.Kroll->FramesNamed(DrugSearch) > 0; }, 120s))
      << Road.Service.LogText();
  Road.Service.Kill();
  EXPECT_EQ(Road.Kroll->FramesNamed(TCreateToDoNewRxRequest().NameOfProtoMessage()), 0u)
      << "killed before any to-do request";
  const auto Killed = Road.Stored(Id);
  ASSERT_NE(Killed, nullptr);
  EXPECT_EQ(Killed->State, TFaxState::Uplink);
  EXPECT_FALSE(Killed->UplinkInFlight) << "no to-do request went out";

  Road.Kroll->Stop();
  Road.Kroll->SetMisbehaviour(test::TFakeKrollMisbehaviour::None);
  Road.Kroll->Start();
  Road.Start(3);
  const std::string Done = "Uplink done for document ID: " + Id;
  const std::string Interrupted = "Doc " + Id + " : uplink was interrupted";
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog(Done) + Road.Service.CountInLog(Interrupted) > 0; },
      60s))
      << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_EQ(Road.Service.CountInLog(Done), 1u) << Road.Service.LogText();
  EXPECT_EQ(Road.Service.CountInLog(Interrupted), 0u);
  EXPECT_EQ(Road.Service.CountInLog("NOT RETRIED"), 0u);
  EXPECT_EQ(Road.Service.CountInLog("Notifier: uplink-failure e-mail for doc " + Id), 0u);
  Road.ExpectDeliveredOnce(Id);
}

}  // namespace

}  // namespace orv

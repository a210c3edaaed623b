// The whole road as a user runs it: the service binary with an orvanta.ini naming the fake
// model server and the fake Kroll server (real TLS). Files dropped into the entry folder
// and cloud faxes (the fake SRFax and RingCentral services) are recognised and become
// Kroll to-dos with the fax attached, also when the service is killed on their way; and a
// crash soak that kills the service at random moments while documents are on their way to
// Kroll.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "core/MiscUtils.h"
#include "fakes/DelayingRelay.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "fakes/FakeModelServer.h"
#include "fakes/FakeRelay.h"
#include "fakes/FakeRingCentralServer.h"
#include "fakes/FakeSRFaxServer.h"
#include "fakes/TestCertificates.h"
#include "intake/GeneratedDocuments.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchPatResponse_Unit.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Fixture(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/" + Name;
}

// A recognition result whose patient and drugs name document Tag, so that each to-do in
// the fake Kroll says which document and line it came from.
std::string Report(const std::string& Tag) {
  return R"({"document_class":{"id":3,"description":"Prescription"},)"
         R"("patient":{"patient_lastname":"Road)" +
         Tag + R"(","patient_firstname":"Test","dob":"1960-01-02"},)"
         R"("doctor":{"doctor_firstname":"Anna","doctor_lastname":"Berg","license":"12345"},)"
         R"("drugs":[{"din":"02242974","drug_name":"Metformin )" +
         Tag + R"(","strength":"500 mg","qty":60,"dosage_instructions":"Take 1 tablet twice daily"},)"
         R"({"din":"02247618","drug_name":"Amoxicillin )" +
         Tag + R"(","strength":"500 mg","qty":21,"dosage_instructions":"1 capsule three times daily"}]})";
}

// A recognition result for Road<Tag> listing Drugs drug lines.
std::string ManyDrugsReport(const std::string& Tag, int Drugs) {
  std::string Lines;
  for (int Index = 0; Index < Drugs; ++Index) {
    if (Index > 0) Lines += ",";
    Lines += R"({"din":"02242974","drug_name":"Drug)" + std::to_string(Index) +
             R"(","strength":"500 mg","qty":60,"dosage_instructions":"Take 1 tablet daily"})";
  }
  return R"({"document_class":{"id":3,"description":"Prescription"},)"
         R"("patient":{"patient_lastname":"Road)" +
         Tag + R"(","patient_firstname":"Test","dob":"1960-01-02"},)"
         R"("doctor":{"doctor_firstname":"Anna","doctor_lastname":"Berg","license":"12345"},)"
         R"("drugs":[)" + Lines + "]}";
}

struct TRow {
  std::string Name;
  std::string State;
  int UplinkStatus = 0;
  std::string UplinkMessage;
  std::string TodoIds;
  int ImageId = 0;
  int InFlight = 0;
};

// The service binary, its folder and configuration, and the fake Kroll it talks to.
class TRoad {
 public:
  TRoad() {
    fs::create_directories(Entry);
    Certificates = test::MakeTestCertificates(CertDir.Path().string());
    Kroll = std::make_unique<test::TFakeKrollServer>(Certificates);
    Pharmacy = std::make_unique<test::TFakeKrollPharmacy>(Kroll->Responder());
  }

  // Kroll knows every patient the reports name ("Road<tag>, Test").
  void KnowPatients() {
    Kroll->Responder().OnRequest<TSearchPatRequest, TSearchPatResponse>(
        [](const TSearchPatRequest& Request, TSearchPatResponse& Response) {
          if (!Request.SearchCriteria || Request.SearchCriteria->LastName.rfind("Road", 0) != 0)
            return;
          TPat Pat;
          Pat.Id = 7000 + static_cast<int32_t>(Request.SearchCriteria->LastName.size());
          Pat.LastName = Request.SearchCriteria->LastName;
          Pat.FirstName = "Test";
          Pat.Birthday = static_cast<double>(
              std::chrono::sys_days(std::chrono::year(1960) / 1 / 2).time_since_epoch().count());
          Pat.BirthdaySpecified = true;
          Response.SearchResults.push_back(std::move(Pat));
        });
  }

  // KrollExtra: more [kroll] lines, Sections more sections, each line ending in a line
  // break.
  void WriteIni(const std::string& ModelUrl, const std::string& KrollExtra = "",
                const std::string& Sections = "") {
    const int Port = test::FreeTcpPort();
    test::WriteTextFile(
        Dir.File("orvanta.ini"),
        "[viewer_web]\nport=" + std::to_string(Port) + "\n[reconcile]\nenabled=No\n[log]\npath=" +
            Dir.File("service.log") + "\n[sqlite]\ndatabase=" + Database + "\n[inference]\nurl=" +
            ModelUrl + "\n[image_source]\nentry=" + Entry + "\nprocessing=" +
            Dir.File("processing") + "\nfinished=" + Dir.File("finished") +
            "\n[kroll]\nuplink_mode=direct\nhost=127.0.0.1\nport=" + std::to_string(Kroll->Port()) +
            "\npemfile=" + Certificates.RootCert + "\nprivatekey=" + Certificates.ClientKey +
            "\npubliccert=" + Certificates.ClientCert + "\npassword=" +
            Certificates.ClientPassPhrase + "\ntimeout_ms=5000\n" + KrollExtra + Sections);
  }

  // The uplink through the relay at RelayUrl instead of the Kroll link.
  void WriteRelayIni(const std::string& ModelUrl, const std::string& RelayUrl) {
    const int Port = test::FreeTcpPort();
    test::WriteTextFile(
        Dir.File("orvanta.ini"),
        "[viewer_web]\nport=" + std::to_string(Port) + "\n[reconcile]\nenabled=No\n[log]\npath=" +
            Dir.File("service.log") + "\n[sqlite]\ndatabase=" + Database + "\n[inference]\nurl=" +
            ModelUrl + "\n[image_source]\nentry=" + Entry + "\nprocessing=" +
            Dir.File("processing") + "\nfinished=" + Dir.File("finished") +
            "\n[kroll]\nuplink_mode=pellwire\nurl=" + RelayUrl + "\n");
  }

  // Stored documents, read only while the service is stopped.
  std::vector<TRow> Rows() {
    std::vector<TRow> Result;
    TSqliteConnection Db(Database, DatabaseKey());
    TSqliteStatement Query(Db,
                           "select source_filename, name, state, uplink_status, uplink_message, "
                           "todoids, krollimageid, uplink_inflight from faxes where deleted is "
                           "null or deleted = 0 order by id");
    while (Query.Step()) {
      TRow Row;
      Row.Name = Query.GetText("source_filename");
      if (Row.Name.empty()) Row.Name = Query.GetText("name");
      Row.State = Query.GetText("state");
      Row.UplinkStatus = static_cast<int>(Query.GetInt("uplink_status"));
      Row.UplinkMessage = Query.GetText("uplink_message");
      Row.TodoIds = Query.GetText("todoids");
      Row.ImageId = static_cast<int>(Query.GetInt("krollimageid"));
      Row.InFlight = static_cast<int>(Query.GetInt("uplink_inflight"));
      Result.push_back(Row);
    }
    return Result;
  }

  test::TTempDir Dir;
  test::TTempDir CertDir;
  const std::string Entry = Dir.File("entry");
  const std::string Database = Dir.File("data/orvanta.db");
  test::TTestCertificates Certificates;
  std::unique_ptr<test::TFakeKrollServer> Kroll;
  std::unique_ptr<test::TFakeKrollPharmacy> Pharmacy;
  test::TServiceInFolder Service{Dir.Path()};
};

// A recognised document waiting for the uplink, as a previous run left it; made while the
// service is stopped.
void StoreDocumentForUplink(TRoad& Road, const std::string& Name) {
  fs::create_directories(fs::path(Road.Database).parent_path());
  TSQLiteModel Store(Road.Database, DatabaseKey());
  Store.InitConnection();
  TFaxInfo Item;
  Item.SetName(Name);
  Item.SetDocumentID(NewGuidString());
  Item.Image = ReadFileBytes(Fixture("text2.pdf"));
  Item.ScannerReport = Report("R");
  Item.SetScannerStatus(true);
  Item.State = TFaxState::Uplink;
  Store.InsertDoc(Item);
}

// The to-do ids of a stored list, as numbers.
std::set<int32_t> IdsOf(const std::string& TodoIds) {
  std::set<int32_t> Ids;
  size_t Start = 0;
  while (Start < TodoIds.size()) {
    size_t Comma = TodoIds.find(',', Start);
    if (Comma == std::string::npos) Comma = TodoIds.size();
    Ids.insert(std::stoi(TodoIds.substr(Start, Comma - Start)));
    Start = Comma + 1;
  }
  return Ids;
}

}  // namespace

TEST(EndToEndWholeRoad, DroppedPdfAndFaxBecomeTodosWithTheFaxAttached) {
  TRoad Road;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(Report("A")));
  Model.Start();
  Road.KnowPatients();
  // Both files carry the same prescription: a to-do is one line of one fax.
  Road.Pharmacy->SetKeyOf([](const TCreateToDoNewRxRequestData& Data) {
    return Data.DrugName + "|" + std::to_string(Data.ScriptImageId);
  });
  Road.WriteIni(Model.Url());
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Road.Service.CountInLog("File monitor thread started") == 1;
  })) << Road.Service.LogText();
  fs::copy_file(Fixture("text2.pdf"), fs::path(Road.Entry) / "scan.pdf");
  fs::copy_file(Fixture("fax_g4.tif"), fs::path(Road.Entry) / "fax.tif");
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("Uplink done for document ID: ") == 2; }, 60s))
      << Road.Service.LogText();
  Road.Service.Stop();

  const auto Rows = Road.Rows();
  ASSERT_EQ(Rows.size(), 2u);
  const auto Todos = Road.Pharmacy->Todos();
  const auto Images = Road.Pharmacy->Images();
  EXPECT_EQ(Todos.size(), 4u);
  EXPECT_EQ(Images.size(), 2u);
  std::set<int32_t> Stored;
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(Row.State, "Done");
    EXPECT_EQ(Row.UplinkStatus, 1) << Row.UplinkMessage;
    EXPECT_EQ(IdsOf(Row.TodoIds).size(), 2u) << Row.TodoIds;
    for (int32_t Id : IdsOf(Row.TodoIds)) Stored.insert(Id);
    EXPECT_GT(Row.ImageId, 0);
    EXPECT_EQ(Row.InFlight, 0);
    // The fax went to Kroll as a PDF, the TIFF converted.
    const auto Image = std::find_if(Images.begin(), Images.end(),
                                    [&](const auto& Held) { return Held.Id == Row.ImageId; });
    ASSERT_NE(Image, Images.end());
    EXPECT_GT(Image->Bytes, 0u);
    for (const auto& Todo : Todos) {
      if (IdsOf(Row.TodoIds).count(Todo.Id)) {
        EXPECT_EQ(Todo.Request->ScriptImageId, Row.ImageId);
      }
    }
  }
  EXPECT_EQ(Stored.size(), 4u);
  EXPECT_TRUE(Road.Pharmacy->Duplicates().empty());
}

TEST(EndToEndWholeRoad, FilesAtRestAreOwnerOnlyAndNoTemporaryFileOutlivesTheRun) {
  test::TUmaskScope Umask(022);
  TRoad Road;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(Report("B")));
  Model.Start();
  Road.KnowPatients();
  Road.WriteIni(Model.Url());
  // The service's temporary folder sits in the system's one (TMPDIR is the test's folder):
  // there a killed run left a page, beside a file of another program.
  const std::string TempFolder = Road.Dir.File("orvanta-" + std::to_string(geteuid()));
  fs::create_directory(TempFolder);
  test::WriteTextFile(TempFolder + "/tavik_DOC-OLD_1A2B.pdf", "%PDF- left by a killed run");
  test::WriteTextFile(Road.Dir.File("tavik_not_ours.pdf"), "another program's file");
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Road.Service.CountInLog("File monitor thread started") == 1;
  })) << Road.Service.LogText();
  EXPECT_FALSE(fs::exists(TempFolder + "/tavik_DOC-OLD_1A2B.pdf"));
  EXPECT_EQ(Road.Service.CountInLog("Emptied the temporary folder " + TempFolder +
                                    "/: 1 item(s) left by the previous run removed"),
            1u);
  EXPECT_EQ(test::FileMode(TempFolder), 0700);

  fs::copy_file(Fixture("text2.pdf"), fs::path(Road.Entry) / "scan.pdf");
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("Moved processed file to finished directory: ") == 1; },
      60s))
      << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_EQ(test::FileMode(Road.Database), 0600);
  EXPECT_EQ(test::FileMode(Road.Dir.File("processing")), 0700);
  EXPECT_EQ(test::FileMode(Road.Dir.File("finished")), 0700);
  EXPECT_EQ(test::FileMode(Road.Dir.File("finished/scan.pdf")), 0600);
  EXPECT_TRUE(fs::is_empty(TempFolder));
  std::vector<std::string> Left;
  for (const auto& Entry : fs::directory_iterator(Road.Dir.Path()))
    if (Entry.path().filename().string().rfind("tavik_", 0) == 0)
      Left.push_back(Entry.path().filename().string());
  EXPECT_EQ(Left, std::vector<std::string>{"tavik_not_ours.pdf"});
}

TEST(EndToEndWholeRoad, PdfOfThousandsOfPagesReachesKrollAsOcrDownWithoutAModelRequest) {
  TRoad Road;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(Report("A")));
  Model.Start();
  Road.WriteIni(Model.Url(), "unknown_patient_id=5000\n");
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Road.Service.CountInLog("File monitor thread started") == 1;
  })) << Road.Service.LogText();
  const TBytes Pdf = test::BlankPagesPdf(5000, 612, 792);
  test::WriteTextFile(Road.Dir.File("many.pdf"), std::string(Pdf.begin(), Pdf.end()));
  fs::rename(Road.Dir.File("many.pdf"), fs::path(Road.Entry) / "many.pdf");
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("Uplink done for document ID: ") == 1; }, 60s))
      << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_EQ(Model.RequestCount(), 0);
  EXPECT_EQ(
      Road.Service.CountInLog("PDF has 5000 pages, above [inference] max_pages 50; not rendered, "
                              "forwarding image with OCR-down review report"),
      1u);
  EXPECT_EQ(Road.Service.CountInLog("OCR not finished. Retry attempt"), 0u);
  const auto Rows = Road.Rows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].State, "Done");
  EXPECT_EQ(Rows[0].UplinkStatus, 1) << Rows[0].UplinkMessage;
  // The pharmacist gets the review to-do with the fax as it came.
  const auto Todos = Road.Pharmacy->Todos();
  ASSERT_EQ(Todos.size(), 1u);
  EXPECT_EQ(Todos[0].Request->Sig, "OCR down - verify source fax image");
  const auto Images = Road.Pharmacy->Images();
  ASSERT_EQ(Images.size(), 1u);
  EXPECT_EQ(Images[0].Bytes, Pdf.size());
  EXPECT_EQ(Todos[0].Request->ScriptImageId, Images[0].Id);
}

// Killed right after a dropped file's document was first stored (state None), before it
// went any further: the next start carries that stored document on to Kroll, and the file,
// still in the processing folder, does not become a second one.
TEST(EndToEndWholeRoad, FileKilledRightAfterItsFirstStoreBecomesOneDocument) {
  TRoad Road;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(Report("C")));
  Model.Start();
  Road.KnowPatients();
  Road.WriteIni(Model.Url());
  Road.Service.Start({"ORVANTA_TEST_PAUSE_AFTER_INSERT=1"});
  ASSERT_TRUE(test::WaitUntil([&] {
    return Road.Service.CountInLog("File monitor thread started") == 1;
  })) << Road.Service.LogText();
  fs::copy_file(Fixture("text2.pdf"), fs::path(Road.Entry) / "scan.pdf");
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("paused after its first store (test seam)") == 1; },
      60s))
      << Road.Service.LogText();
  Road.Service.Kill();
  auto Rows = Road.Rows();
  ASSERT_EQ(Rows.size(), 1u);
  ASSERT_EQ(Rows[0].State, "None");
  ASSERT_TRUE(fs::exists(Road.Dir.File("processing/scan.pdf")));

  const size_t Restart = Road.Service.LogText().size();
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("Uplink done for document ID: ", Restart) == 1; }, 60s))
      << Road.Service.LogText();
  EXPECT_EQ(Road.Service.CountInLog("scan.pdf belongs to doc ", Restart), 1u)
      << Road.Service.LogText();
  // Time enough for the file to be stored a second time by mistake.
  std::this_thread::sleep_for(1500ms);
  Road.Service.Stop();
  Rows = Road.Rows();
  ASSERT_EQ(Rows.size(), 1u) << Road.Service.LogText();
  EXPECT_EQ(Rows[0].Name, "scan.pdf");
  EXPECT_EQ(Rows[0].State, "Done");
  EXPECT_EQ(Rows[0].UplinkStatus, 1) << Rows[0].UplinkMessage;
  EXPECT_EQ(IdsOf(Rows[0].TodoIds).size(), 2u) << Rows[0].TodoIds;
  EXPECT_EQ(Road.Pharmacy->Todos().size(), 2u);
  EXPECT_TRUE(Road.Pharmacy->Duplicates().empty());
  EXPECT_FALSE(fs::exists(Road.Dir.File("processing/scan.pdf")));
}

// A cloud fax is stored before its service is told it was taken (SRFax: viewed,
// RingCentral: read). Killed the moment the service has the mark, or right after the fax's
// first store (before the mark), the next start carries the stored document on to Kroll:
// one document, stored once, recognised and handed off once, its to-dos made once.
TEST(EndToEndWholeRoad, CloudFaxKilledAtItsMarkOrRightAfterItsFirstStoreBecomesOneDocument) {
  enum class TSource { SRFax, RingCentral };
  enum class TKill { AtMark, AfterFirstStore };
  struct TCase {
    TSource Source;
    TKill Kill;
  };
  const TCase Cases[] = {{TSource::SRFax, TKill::AtMark},
                         {TSource::SRFax, TKill::AfterFirstStore},
                         {TSource::RingCentral, TKill::AtMark},
                         {TSource::RingCentral, TKill::AfterFirstStore}};
  const std::string Pdf = test::ReadTextFile(Fixture("text2.pdf"));
  for (const TCase& Case : Cases) {
    const bool SRFaxCase = Case.Source == TSource::SRFax;
    const bool AtMark = Case.Kill == TKill::AtMark;
    SCOPED_TRACE(std::string(SRFaxCase ? "SRFax" : "RingCentral") +
                 (AtMark ? ", killed at the mark" : ", killed after the first store"));
    TRoad Road;
    test::TFakeModelServer Model;
    Model.SetDefault(test::TFakeReply::Completion(Report("F")));
    Model.Start();
    Road.KnowPatients();
    test::TFakeSRFaxServer SRFax;
    test::TFakeRingCentralServer RingCentral;
    std::string Fax;
    std::string Sources = "[tls]\nca_file=" + test::SharedTestCertificates().RootCert + "\n";
    if (SRFaxCase) {
      Fax = "20260301081522-1111-11_1|50001";
      SRFax.AddFax({Fax, "4165550101", 1, Pdf});
      Sources += "[srfax]\naccess_id=" + std::string(test::TFakeSRFaxServer::kAccessId) +
                 "\naccess_pwd=" + test::TFakeSRFaxServer::kAccessPwd + "\nurl=" + SRFax.Url() +
                 "\n";
    } else {
      Fax = "7101";
      test::TFakeRcMessage Message;
      Message.Id = Fax;
      Message.CreationTime = "2026-03-01T10:00:01Z";
      Message.Pdf = Pdf;
      RingCentral.AddMessage(Message);
      Sources += "[srfax]\nenabled=No\n[ringcentral]\nserver_url=" + RingCentral.ServerUrl() +
                 "\nclient_id=" + test::TFakeRingCentralServer::kClientId +
                 "\nclient_secret=" + test::TFakeRingCentralServer::kClientSecret +
                 "\njwt_token=" + test::TFakeRingCentralServer::kJwt +
                 "\npoll_interval_ms=300\nlast_fax_date=2026-03-01T09:00:00Z\n";
    }
    auto Marked = [&] { return SRFaxCase ? SRFax.MarkedViewed() : RingCentral.MarkedRead(); };
    Road.WriteIni(Model.Url(), "", Sources);
    if (AtMark) {
      // The service carries the mark out on receipt; the reply never reaches the service.
      if (SRFaxCase) {
        SRFax.HoldMarkReplies();
      } else {
        RingCentral.HoldMarkReplies();
      }
      Road.Service.Start();
      ASSERT_TRUE(test::WaitUntil(
          [&] { return (SRFaxCase ? SRFax.HeldMarks() : RingCentral.HeldMarks()) == 1; }, 30s))
          << Road.Service.LogText();
      Road.Service.Kill();
      if (SRFaxCase) {
        SRFax.ReleaseMarks();
      } else {
        RingCentral.ReleaseMarks();
      }
      ASSERT_EQ(Marked(), std::vector<std::string>{Fax});
    } else {
      Road.Service.Start({"ORVANTA_TEST_PAUSE_AFTER_INSERT=1"});
      ASSERT_TRUE(test::WaitUntil(
          [&] { return Road.Service.CountInLog("paused after its first store (test seam)") == 1; },
          30s))
          << Road.Service.LogText();
      Road.Service.Kill();
      ASSERT_TRUE(Marked().empty());
      const auto Rows = Road.Rows();
      ASSERT_EQ(Rows.size(), 1u) << Road.Service.LogText();
      EXPECT_EQ(Rows[0].State, "None");
    }

    const size_t Restart = Road.Service.LogText().size();
    Road.Service.Start();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Road.Service.CountInLog("Uplink done for document ID: ", Restart) == 1; },
        60s))
        << Road.Service.LogText();
    ASSERT_TRUE(test::WaitUntil([&] { return Marked().size() == 1; }, 30s))
        << Road.Service.LogText();
    // Time enough for a second store or hand-off by mistake (RingCentral lists again).
    std::this_thread::sleep_for(1500ms);
    Road.Service.Stop();
    EXPECT_EQ(Marked(), std::vector<std::string>{Fax});
    EXPECT_EQ(Road.Service.CountInLog(": inserted into database"), 1u) << Road.Service.LogText();
    EXPECT_EQ(Road.Service.CountInLog(": handing off to uplink "), 1u) << Road.Service.LogText();
    EXPECT_EQ(Road.Service.CountInLog("Uplink done for document ID: "), 1u)
        << Road.Service.LogText();
    const auto Rows = Road.Rows();
    ASSERT_EQ(Rows.size(), 1u) << Road.Service.LogText();
    EXPECT_EQ(Rows[0].Name, Fax);
    EXPECT_EQ(Rows[0].State, "Done");
    EXPECT_EQ(Rows[0].UplinkStatus, 1) << Rows[0].UplinkMessage;
    EXPECT_EQ(IdsOf(Rows[0].TodoIds).size(), 2u) << Rows[0].TodoIds;
    EXPECT_EQ(Road.Pharmacy->Todos().size(), 2u);
    EXPECT_EQ(Road.Pharmacy->Images().size(), 1u);
    EXPECT_TRUE(Road.Pharmacy->Duplicates().empty());
    EXPECT_TRUE(SRFax.Refusals().empty());
    EXPECT_TRUE(RingCentral.Refusals().empty());
  }
}

TEST(EndToEndWholeRoad, AnswerListingMoreDrugsThanMaxDrugsBecomesOneReviewTodo) {
  TRoad Road;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(ManyDrugsReport("A", 2000)));
  Model.Start();
  Road.KnowPatients();
  Road.WriteIni(Model.Url(), "unknown_patient_id=5000\n");
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Road.Service.CountInLog("File monitor thread started") == 1;
  })) << Road.Service.LogText();
  fs::copy_file(Fixture("text2.pdf"), fs::path(Road.Entry) / "scan.pdf");
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("Uplink done for document ID: ") == 1; }, 60s))
      << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_EQ(Model.RequestCount(), 1);
  EXPECT_EQ(
      Road.Service.CountInLog("result lists 2000 drugs, above [inference] max_drugs 50; forwarding "
                              "image with OCR-down review report"),
      1u);
  EXPECT_EQ(Road.Service.CountInLog("OCR not finished. Retry attempt"), 0u);
  const auto Rows = Road.Rows();
  ASSERT_EQ(Rows.size(), 1u);
  EXPECT_EQ(Rows[0].State, "Done");
  EXPECT_EQ(Rows[0].UplinkStatus, 1) << Rows[0].UplinkMessage;
  const auto Todos = Road.Pharmacy->Todos();
  ASSERT_EQ(Todos.size(), 1u);
  EXPECT_EQ(Todos[0].Request->Sig, "OCR down - verify source fax image");
  EXPECT_EQ(Todos[0].Request->DrugName.find("Drug"), std::string::npos) << Todos[0].Request->DrugName;
  ASSERT_EQ(Road.Pharmacy->Images().size(), 1u);
}

TEST(EndToEndWholeRoad, AnswerListingMoreDrugsThanMaxDrugsGoesToTheRelayAsOneReviewReport) {
  TRoad Road;
  test::TFakeModelServer Model;
  Model.SetDefault(test::TFakeReply::Completion(ManyDrugsReport("A", 2000)));
  Model.Start();
  test::TFakeRelay Relay;
  Relay.SetDefault(test::TFakeRelayReply::Answer(200, test::TFakeRelayReply::AcceptedXml("901", 0)));
  Relay.Start();
  Road.WriteRelayIni(Model.Url(), Relay.Url());
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Road.Service.CountInLog("File monitor thread started") == 1;
  })) << Road.Service.LogText();
  fs::copy_file(Fixture("text2.pdf"), fs::path(Road.Entry) / "scan.pdf");
  ASSERT_TRUE(Relay.WaitForRequests(1, 60s)) << Road.Service.LogText();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("Moved processed file to finished directory: ") == 1; },
      60s))
      << Road.Service.LogText();
  Road.Service.Stop();

  EXPECT_EQ(Road.Service.CountInLog("result lists 2000 drugs, above [inference] max_drugs 50"), 1u);
  const auto Posts = Relay.Requests();
  ASSERT_EQ(Posts.size(), 1u);
  // The form's jsonreq field carries the result: the review report, not the 2000 lines.
  const std::string& Body = Posts[0].Body;
  const size_t From = Body.find("jsonreq=");
  ASSERT_NE(From, std::string::npos);
  const std::string Report = Body.substr(From, Body.find('&', From) - From);
  EXPECT_NE(Report.find("ocr_down"), std::string::npos) << Report;
  EXPECT_EQ(Report.find("Drug1"), std::string::npos);
  EXPECT_LT(Report.size(), 5000u);
}

// The store cannot be written for a while just as the relay answers: by another reader
// that holds the database for longer than the store's busy wait, or because its journal
// cannot be made (as with its folder unwritable; a folder in the journal's place stops
// root too). The end of the send waits for the store, and a stop and a start later the
// relay has had one post and the row is Done with the relay's to-do.
TEST(EndToEndWholeRoad, StoreUnwritableAsTheRelayAnswersStillEndsDoneWithOnePost) {
  struct TCase {
    const char* What;
    bool HeldByReader;  // else the journal cannot be made
  };
  const TCase Cases[] = {{"held by another reader", true}, {"journal cannot be made", false}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    TRoad Road;
    test::TFakeRelay Relay;
    Relay.SetDefault(
        test::TFakeRelayReply::Answer(200, test::TFakeRelayReply::AcceptedXml("9401", 0)));
    Relay.Start();
    // The post reaches the relay 2 s after the service sent it, so that its answer comes
    // while the store is blocked.
    test::TDelayingRelay Slow(static_cast<uint16_t>(Relay.Port()), 2s);
    Road.WriteRelayIni("http://127.0.0.1:9/",
                       "http://127.0.0.1:" + std::to_string(Slow.Port()) + "/pellwire/newrx");
    StoreDocumentForUplink(Road, "held.pdf");

    Road.Service.Start();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Road.Service.CountInLog(" : uplink payload Rxpic ") == 1; }, 60s))
        << Road.Service.LogText();
    if (Case.HeldByReader) {
      TSqliteConnection Reader(Road.Database, DatabaseKey());
      Reader.Execute("BEGIN EXCLUSIVE");
      std::this_thread::sleep_for(8s);
      Reader.Execute("ROLLBACK");
    } else {
      const fs::path Journal = Road.Database + "-journal";
      fs::create_directory(Journal);
      const bool Refused = test::WaitUntil(
          [&] { return Road.Service.CountInLog("Failed to persist Done state for doc ") >= 3; },
          60s);
      fs::remove(Journal);
      ASSERT_TRUE(Refused) << Road.Service.LogText();
    }
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Road.Service.CountInLog("Uplink done for document ID: ") == 1; }, 60s))
        << Road.Service.LogText();
    Road.Service.Stop();

    const size_t From = Road.Service.LogText().size();
    Road.Service.Start();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Road.Service.CountInLog("File monitor thread started", From) == 1; }, 30s))
        << Road.Service.LogText();
    EXPECT_EQ(Road.Service.CountInLog("Resume: found ", From), 0u) << Road.Service.LogText();
    EXPECT_FALSE(Relay.WaitForRequests(2, 5s)) << "posted again";
    Road.Service.Stop();

    EXPECT_EQ(Relay.Requests().size(), 1u);
    const auto Rows = Road.Rows();
    ASSERT_EQ(Rows.size(), 1u);
    EXPECT_EQ(Rows[0].State, "Done") << Rows[0].UplinkMessage;
    EXPECT_EQ(Rows[0].UplinkStatus, 1);
    EXPECT_EQ(Rows[0].TodoIds, "9401");
  }
}

// A backup, an sqlcipher shell or a second process at boot holds the database as the
// service starts, for longer than a statement waits for a lock: as a reader inside an open
// read transaction (no write can commit), or with BEGIN EXCLUSIVE (nothing can be read).
// The start-up waits for it, saying so at each try, never takes the lock for an unencrypted
// file, and the file that was waiting in the entry folder reaches the relay soon after the
// lock ends.
TEST(EndToEndWholeRoad, DatabaseHeldByAnotherProgramAtStartIsWaitedForAndTheWaitingFileHandedOff) {
  for (const test::THoldKind Kind : {test::THoldKind::Reader, test::THoldKind::Exclusive}) {
    SCOPED_TRACE(Kind == test::THoldKind::Reader ? "held by a reader"
                                                 : "held with BEGIN EXCLUSIVE");
    TRoad Road;
    test::TFakeModelServer Model;
    Model.SetDefault(test::TFakeReply::Completion(Report("Held")));
    Model.Start();
    test::TFakeRelay Relay;
    Relay.SetDefault(
        test::TFakeRelayReply::Answer(200, test::TFakeRelayReply::AcceptedXml("9501", 0)));
    Relay.Start();
    Road.WriteRelayIni(Model.Url(), Relay.Url());
    StoreDocumentForUplink(Road, "earlier.pdf");
    fs::copy_file(Fixture("text2.pdf"), fs::path(Road.Entry) / "waiting.pdf");

    std::chrono::steady_clock::time_point Released;
    {
      test::TDatabaseHold Hold(Road.Database, DatabaseKey(), Kind);
      Road.Service.Start();
      std::this_thread::sleep_for(10s);
      Hold.Release();
      Released = std::chrono::steady_clock::now();
    }
    // Both documents: the one stored before and the file that waited.
    ASSERT_TRUE(Relay.WaitForRequests(2, 60s)) << Road.Service.LogText();
    EXPECT_LT(std::chrono::steady_clock::now() - Released, 60s);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return Road.Service.CountInLog("Moved processed file to finished directory: ") == 1;
        },
        30s))
        << Road.Service.LogText();
    Road.Service.Stop();

    const std::string Log = Road.Service.LogText();
    EXPECT_EQ(Road.Service.CountInLog("attempting migration"), 0u) << Log;
    EXPECT_EQ(Road.Service.CountInLog("Migrating database"), 0u) << Log;
    EXPECT_EQ(Road.Service.CountInLog("FATAL"), 0u) << Log;
    EXPECT_GE(Road.Service.CountInLog("Database held by another program at start-up: "), 1u)
        << Log;
    EXPECT_FALSE(fs::exists(Road.Database + ".bak"));
    EXPECT_FALSE(fs::exists(Road.Database + ".encrypted"));
    const auto Rows = Road.Rows();
    ASSERT_EQ(Rows.size(), 2u);
    for (const TRow& Row : Rows) {
      EXPECT_EQ(Row.State, "Done") << Row.Name << ": " << Row.UplinkMessage;
      EXPECT_EQ(Row.TodoIds, "9501") << Row.Name;
    }
  }
}

TEST(EndToEndCrashSoak, KilledAtRandomMomentsNoDocumentIsLostAndNoTodoIsMadeTwice) {
  constexpr int kDocuments = 50;
  constexpr int kKills = 10;
  TRoad Road;
  // Each creation takes a moment, so that some kills land while to-dos are being made.
  Road.Pharmacy->SetCreateDelay(15ms);
  Road.WriteIni("http://127.0.0.1:9/");
  {
    // 50 recognised documents waiting for the uplink, as a previous run left them.
    fs::create_directories(fs::path(Road.Database).parent_path());
    TSQLiteModel Store(Road.Database, DatabaseKey());
    Store.InitConnection();
    const TBytes Pdf = ReadFileBytes(Fixture("text2.pdf"));
    for (int Index = 0; Index < kDocuments; ++Index) {
      TFaxInfo Item;
      Item.SetName("soak" + std::to_string(Index) + ".pdf");
      Item.SetDocumentID(NewGuidString());
      Item.Image = Pdf;
      Item.ScannerReport = Report(std::to_string(Index));
      Item.SetScannerStatus(true);
      Item.State = TFaxState::Uplink;
      Store.InsertDoc(Item);
    }
  }

  const unsigned Seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(Seed));
  std::mt19937 Random(Seed);
  std::uniform_int_distribution<int> Pause(0, 1500);
  for (int Kill = 0; Kill < kKills; ++Kill) {
    const size_t From = Road.Service.LogText().size();
    Road.Service.Start();
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Road.Service.CountInLog("Uplink queue created (1 worker)", From) == 1; }, 20s))
        << Road.Service.LogText();
    std::this_thread::sleep_for(std::chrono::milliseconds(Pause(Random)));
    Road.Service.Kill();
  }

  // A last run finishes what is left. The file monitor starts after the resume step has
  // logged what it found, so its line means the count below is complete.
  const size_t From = Road.Service.LogText().size();
  Road.Service.Start();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Road.Service.CountInLog("File monitor thread started", From) == 1; }, 20s));
  const std::string Resumed = "Resume: found ";
  size_t Left = 0;
  {
    const std::string Log = Road.Service.LogText();
    const size_t At = Log.find(Resumed, From);
    if (At != std::string::npos) Left = std::stoul(Log.substr(At + Resumed.size()));
  }
  // Up to 50 uplinks: a sanitizer build takes over a second for each.
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Road.Service.CountInLog("Uplink done for document ID: ", From) +
                   Road.Service.CountInLog("needs manual verification", From) ==
               Left;
      },
      180s))
      << Road.Service.LogText();
  Road.Service.Stop();

  const auto Rows = Road.Rows();
  ASSERT_EQ(Rows.size(), static_cast<size_t>(kDocuments));
  std::map<int32_t, int> Owners;
  int Done = 0, Interrupted = 0;
  for (const TRow& Row : Rows) {
    SCOPED_TRACE(Row.Name);
    EXPECT_EQ(Row.State, "Done") << Row.UplinkMessage;
    EXPECT_EQ(Row.InFlight, 0);
    if (Row.UplinkStatus == 1) {
      ++Done;
      EXPECT_EQ(IdsOf(Row.TodoIds).size(), 2u) << Row.TodoIds;
      for (int32_t Id : IdsOf(Row.TodoIds)) ++Owners[Id];
    } else {
      ++Interrupted;
      EXPECT_NE(Row.UplinkMessage.find("interrupted while creating Kroll to-dos; verify in Kroll"),
                std::string::npos)
          << Row.UplinkMessage;
    }
  }
  for (const auto& [Id, Count] : Owners) EXPECT_EQ(Count, 1) << "to-do " << Id;
  EXPECT_TRUE(Road.Pharmacy->Duplicates().empty());
  // Every stored to-do id is one the fake Kroll made.
  std::set<int32_t> Made;
  for (const auto& Todo : Road.Pharmacy->Todos()) Made.insert(Todo.Id);
  for (const auto& [Id, Count] : Owners) EXPECT_TRUE(Made.count(Id)) << Id;
  std::cout << "crash soak: " << Done << " done, " << Interrupted << " interrupted, "
            << Road.Pharmacy->Todos().size() << " to-dos in Kroll\n";
}

}  // namespace orv

// The service with its cloud fax sources pointing at fake SRFax, eFax and RingCentral
// services (the binary for SRFax and RingCentral; for eFax, whose address is built in, the
// service worker in this process with the address set in code): a listed fax becomes a stored
// document and is marked viewed or read once the intake queue took it; a restart resumes from the
// saved cursor; a fax that could not be fetched is fetched on a later poll; a stop during a
// download does not wait for it; a fax fetched or queued before a stop is stored once.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "core/Logging.h"
#include "core/ServiceLogic.h"
#include "fakes/FakeEFaxServer.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeRingCentralServer.h"
#include "fakes/FakeSRFaxServer.h"
#include "fakes/TestCertificates.h"
#include "intake/EFaxSource.h"
#include "intake/SRFaxSource.h"
#include "platform/Event.h"
#include "recognition/TavikBackend.h"
#include "store/DbProxy.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

using namespace std::chrono_literals;
using test::TFakeRcDownload;
using test::TFakeRcMessage;
using test::TFakeRingCentralServer;
using test::TFakeSRFaxServer;

std::string FixturePdf() {
  return test::ReadTextFile(std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/text2.pdf");
}

class EndToEndFaxSources : public ::testing::Test {
 protected:
  // The first start writes the configuration; a restart keeps what the service wrote into
  // it (the cursor, the encrypted secrets).
  void StartService(const std::string& SourcesIni = "") {
    if (!std::filesystem::exists(Dir.File("orvanta.ini")))
      test::WriteTextFile(Dir.File("orvanta.ini"),
                          "[viewer_web]\nport=" + std::to_string(test::FreeTcpPort()) +
                              "\n[reconcile]\nenabled=No\n[log]\npath=" + Dir.File("service.log") +
                              "\n[sqlite]\ndatabase=" + Database +
                              "\n[inference]\nurl=http://127.0.0.1:9\n[tls]\nca_file=" +
                              test::SharedTestCertificates().RootCert + "\n" + SourcesIni);
    Service.Start();
  }
  // Waits until Count documents in all were stored (the intake queue is held in memory: a
  // stop before that would leave the rest for a later listing).
  bool WaitForStored(size_t Count) {
    return test::WaitUntil([&] { return Service.CountInLog(": inserted into database") >= Count; },
                           30s);
  }
  // Stored documents: source file name -> source, counted. Read only while the service is
  // stopped.
  std::map<std::string, std::vector<std::string>> Rows() {
    std::map<std::string, std::vector<std::string>> Result;
    TSqliteConnection Db(Database, DatabaseKey());
    TSqliteStatement Query(
        Db, "select source_filename, source from faxes where deleted is null or deleted = 0");
    while (Query.Step())
      Result[Query.GetText("source_filename")].push_back(Query.GetText("source"));
    return Result;
  }
  static std::string RowsText(const std::map<std::string, std::vector<std::string>>& Stored) {
    std::string Text;
    for (const auto& [Name, Sources] : Stored)
      Text += Name + ": " + std::to_string(Sources.size()) + "\n";
    return Text;
  }
  std::string IniValue(const std::string& Key) {
    const std::string Text = test::ReadTextFile(Dir.File("orvanta.ini"));
    const size_t Pos = Text.find("\n" + Key + "=");
    if (Pos == std::string::npos) return "";
    const size_t Start = Pos + Key.size() + 2;
    return Text.substr(Start, Text.find('\n', Start) - Start);
  }

  std::string RingCentralIni(const std::string& Extra = "") {
    return "[ringcentral]\nserver_url=" + RingCentral.ServerUrl() +
           "\nclient_id=" + TFakeRingCentralServer::kClientId +
           "\nclient_secret=" + TFakeRingCentralServer::kClientSecret +
           "\njwt_token=" + TFakeRingCentralServer::kJwt + "\npoll_interval_ms=300\n" + Extra;
  }
  void AddRc(const std::string& Id, const std::string& CreationTime) {
    TFakeRcMessage Message;
    Message.Id = Id;
    Message.CreationTime = CreationTime;
    Message.Pdf = FixturePdf();
    RingCentral.AddMessage(Message);
  }

  test::TTempDir Dir;
  const std::string Database = Dir.File("data/orvanta.db");
  TFakeRingCentralServer RingCentral;
  TFakeSRFaxServer SRFax;
  test::TServiceInFolder Service{Dir.Path()};
};

}  // namespace

TEST_F(EndToEndFaxSources, RingCentralFaxesAreStoredOnceAcrossARestartThatResumesFromTheCursor) {
  // No read-status filter: only the cursor keeps faxes already taken out of the next run.
  AddRc("7001", "2026-03-01T10:00:01Z");
  AddRc("7002", "2026-03-01T10:00:02Z");
  StartService(RingCentralIni("read_status=\nlast_fax_date=2026-03-01T09:00:00Z\n"));
  ASSERT_TRUE(RingCentral.WaitForMarkedRead(2)) << Service.LogText();
  ASSERT_TRUE(WaitForStored(2)) << Service.LogText();
  ASSERT_TRUE(test::WaitUntil([&] { return IniValue("last_fax_date") == "2026-03-01T10:00:02Z"; }))
      << Service.LogText();
  Service.Stop();
  EXPECT_EQ(RingCentral.MarkedRead(), (std::vector<std::string>{"7001", "7002"}));

  // Two new faxes while the service is down.
  AddRc("7003", "2026-03-01T10:00:03Z");
  AddRc("7004", "2026-03-01T10:00:04.250Z");
  const int ListedBefore = RingCentral.ListRequests();
  StartService();
  ASSERT_TRUE(RingCentral.WaitForMarkedRead(4)) << Service.LogText();
  ASSERT_TRUE(RingCentral.WaitForListRequests(ListedBefore + 2)) << Service.LogText();
  ASSERT_TRUE(WaitForStored(4)) << Service.LogText();
  Service.Stop();
  // The restart listed from the saved cursor.
  EXPECT_NE(RingCentral.ListQueries()[ListedBefore].find("dateFrom=2026-03-01T10%3A00%3A02Z"),
            std::string::npos)
      << RingCentral.ListQueries()[ListedBefore];
  EXPECT_EQ(RingCentral.MarkedRead(), (std::vector<std::string>{"7001", "7002", "7003", "7004"}));
  EXPECT_EQ(IniValue("last_fax_date"), "2026-03-01T10:00:04Z");
  const auto Stored = Rows();
  ASSERT_EQ(Stored.size(), 4u) << RowsText(Stored) << Service.LogText();
  for (const char* Id : {"7001", "7002", "7003", "7004"}) {
    ASSERT_EQ(Stored.count(Id), 1u) << Id;
    EXPECT_EQ(Stored.at(Id), std::vector<std::string>{"RingCentral"}) << Id;
  }
  for (int Fax = 1; Fax <= 4; ++Fax)
    EXPECT_EQ(RingCentral.Downloads("700" + std::to_string(Fax)), 1) << Fax;
  EXPECT_TRUE(RingCentral.Refusals().empty());
}

TEST_F(EndToEndFaxSources, FaxesStoredButNotProcessedAtAStopAreResumedAtTheNextStart) {
  // Each fax is stored by its source before it is marked read. The worker takes one document
  // per pass of its loop: twenty faxes take it seconds, and the stop comes as soon as all of
  // them are marked read, so most are stored and taken no further.
  constexpr int kFaxes = 20;
  for (int Fax = 0; Fax < kFaxes; ++Fax)
    AddRc(std::to_string(6100 + Fax),
          "2026-03-01T10:00:" + std::string(Fax < 10 ? "0" : "") + std::to_string(Fax) + "Z");
  StartService(RingCentralIni("last_fax_date=2026-03-01T09:00:00Z\n"));
  // Bounded as the wait after the restart is: a sanitizer build spends seconds starting.
  ASSERT_TRUE(RingCentral.WaitForMarkedRead(kFaxes, 180s)) << Service.LogText();
  // Marked read only once stored: every one of them is in the store already.
  EXPECT_EQ(Service.CountInLog(": inserted into database"), static_cast<size_t>(kFaxes))
      << Service.LogText();
  Service.Stop();
  EXPECT_EQ(Service.CountInLog(": inserted into database"), static_cast<size_t>(kFaxes))
      << Service.LogText();
  EXPECT_EQ(Service.CountInLog(" stored at shutdown"), 0u) << Service.LogText();
  // Every one of them is resumed and goes on (none is listed again: all are read).
  const size_t Restart = Service.LogText().size();
  StartService();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Service.CountInLog(": processing work item from RingCentral...", Restart) >=
               static_cast<size_t>(kFaxes);
      },
      180s))  // seconds an item under the thread sanitizer
      << Service.LogText();
  EXPECT_GE(Service.CountInLog(": re-enqueued (state=None)", Restart), 1u);
  EXPECT_EQ(Service.CountInLog(": inserted into database", Restart), 0u);
  Service.Stop();
  const auto Stored = Rows();
  EXPECT_EQ(Stored.size(), static_cast<size_t>(kFaxes)) << RowsText(Stored);
  for (const auto& [Name, Sources] : Stored) EXPECT_EQ(Sources.size(), 1u) << Name;
  EXPECT_EQ(RingCentral.MarkedRead().size(), static_cast<size_t>(kFaxes));
}

TEST_F(EndToEndFaxSources, RingCentralFaxThatCouldNotBeFetchedIsFetchedOnALaterPoll) {
  AddRc("8001", "2026-03-01T10:00:01Z");
  AddRc("8002", "2026-03-01T10:00:02Z");
  RingCentral.SetDownload("8001", TFakeRcDownload::Fail500);
  StartService(RingCentralIni("last_fax_date=2026-03-01T09:00:00Z\n"));
  ASSERT_TRUE(RingCentral.WaitForMarkedRead(1)) << Service.LogText();
  ASSERT_TRUE(test::WaitUntil([&] { return RingCentral.Downloads("8001") >= 2; }))
      << Service.LogText();
  // The cursor waits just before the fax that failed.
  EXPECT_EQ(RingCentral.MarkedRead(), std::vector<std::string>{"8002"});
  EXPECT_TRUE(test::WaitUntil([&] { return IniValue("last_fax_date") == "2026-03-01T10:00:00Z"; }))
      << IniValue("last_fax_date");
  EXPECT_GE(Service.CountInLog("RingCentral: failed to download fax 8001 (HTTP 500, 0 bytes)"), 1u);
  RingCentral.SetDownload("8001", TFakeRcDownload::Serve);
  ASSERT_TRUE(RingCentral.WaitForMarkedRead(2)) << Service.LogText();
  // 8002 is read by now, so the last listing gave 8001 alone.
  ASSERT_TRUE(test::WaitUntil([&] { return IniValue("last_fax_date") == "2026-03-01T10:00:01Z"; }))
      << IniValue("last_fax_date");
  ASSERT_TRUE(WaitForStored(2)) << Service.LogText();
  Service.Stop();
  const auto Stored = Rows();
  EXPECT_EQ(Stored.size(), 2u) << RowsText(Stored);
  EXPECT_EQ(Stored.count("8001"), 1u);
  EXPECT_EQ(Stored.count("8002"), 1u);
}

TEST_F(EndToEndFaxSources, StopDuringASlowDownloadEndsWithinTheStopBudget) {
  AddRc("9001", "2026-03-01T10:00:01Z");
  RingCentral.SetDownload("9001", TFakeRcDownload::Slow);
  StartService(RingCentralIni("last_fax_date=2026-03-01T09:00:00Z\n"));
  ASSERT_TRUE(RingCentral.WaitForSlowDownload()) << Service.LogText();
  const auto Begin = std::chrono::steady_clock::now();
  Service.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, 10s);
  const std::string Log = Service.LogText();
  EXPECT_NE(Log.find("RingCentral worker thread destroyed"), std::string::npos) << Log;
  EXPECT_NE(Log.find("Worker thread exit as shutdown signal detected."), std::string::npos) << Log;
  EXPECT_TRUE(RingCentral.MarkedRead().empty());
  EXPECT_EQ(IniValue("last_fax_date"), "2026-03-01T09:00:00Z");
}

TEST_F(EndToEndFaxSources, SRFaxFaxIsStoredAndMarkedViewedAndARefusedRetrievalIsRetried) {
  const std::string First = "20260301081522-1111-11_1|40001";
  const std::string Second = "20260301081600-1111-11_1|40002";
  SRFax.AddFax({First, "4165550101", 1, FixturePdf()});
  SRFax.AddFax({Second, "4165550102", 1, FixturePdf()});
  // The first retrieval of the second fax does not answer Success: left unread for the next
  // poll (10 s later).
  SRFax.Script("Retrieve_Fax", Second,
               test::TFakeHttpReply::Json(200, R"({"Status":"Failed","Result":"busy"})"));
  StartService("[srfax]\naccess_id=" + std::string(TFakeSRFaxServer::kAccessId) +
               "\naccess_pwd=" + TFakeSRFaxServer::kAccessPwd + "\nurl=" + SRFax.Url() + "\n");
  ASSERT_TRUE(test::WaitUntil([&] { return SRFax.MarkedViewed().size() == 1; }, 30s))
      << Service.LogText();
  EXPECT_EQ(SRFax.MarkedViewed(), std::vector<std::string>{First});
  ASSERT_TRUE(test::WaitUntil([&] { return SRFax.MarkedViewed().size() == 2; }, 40s))
      << Service.LogText();
  ASSERT_TRUE(WaitForStored(2)) << Service.LogText();
  Service.Stop();
  EXPECT_EQ(SRFax.MarkedViewed(), (std::vector<std::string>{First, Second}));
  const auto Stored = Rows();
  EXPECT_EQ(Stored.size(), 2u);
  EXPECT_EQ(Stored.count(First), 1u);
  EXPECT_EQ(Stored.count(Second), 1u);
  if (Stored.count(First)) {
    EXPECT_EQ(Stored.at(First), std::vector<std::string>{"SRFax"});
  }
  EXPECT_TRUE(SRFax.Refusals().empty());
}

// The eFax address is built in, so the service worker runs here, with the address set in
// code, the store, the log, the temporary folder and the other settings as the configuration
// would give them (SRFax off). Every setting is put back afterwards.
class TInProcessEFax {
 public:
  TInProcessEFax(const test::TFakeEFaxServer& EFax, const std::string& LogPath,
                 const std::string& Database)
      : FOldSRFax(GetSRFaxSettings()),
        FOldEFax(GetEFaxSettings()),
        FOldBase(EFaxApiBase()),
        FTemp(std::filesystem::path(LogPath).parent_path()) {
    TSRFaxSettings SRFaxOff = FOldSRFax;
    SRFaxOff.Enabled = false;
    SetSRFaxSettings(SRFaxOff);
    TEFaxSettings Settings;
    Settings.UserId = test::TFakeEFaxServer::kUserId;
    Settings.AppId = test::TFakeEFaxServer::kAppId;
    Settings.ApiKey = test::TFakeEFaxServer::kApiKey;
    SetEFaxSettings(Settings);
    SetEFaxApiBase(EFax.BaseUrl());
    SetLogConfiguredPath(LogPath);
    SetSqliteDatabase(Database);
    SetBackendUrl("http://127.0.0.1:9");
  }
  ~TInProcessEFax() {
    SetSqliteDatabase("");
    SetBackendUrl("");
    SetLogConfiguredPath("");
    SetEFaxApiBase(FOldBase);
    SetEFaxSettings(FOldEFax);
    SetSRFaxSettings(FOldSRFax);
  }
  TInProcessEFax(const TInProcessEFax&) = delete;
  TInProcessEFax& operator=(const TInProcessEFax&) = delete;

  // One run of the service worker until Until holds (at most 30 s), then the stop.
  // Whether Until held.
  static bool Run(const std::function<bool()>& Until) {
    TEvent Shutdown(true);
    std::thread Worker([&] { ServiceWorker(Shutdown); });
    const bool Held = test::WaitUntil(Until, 30s);
    Shutdown.Set();
    Worker.join();
    CloseLogFile();
    SetLogEcho(true);
    PublishDatabaseModel(nullptr);
    return Held;
  }

 private:
  TSRFaxSettings FOldSRFax;
  TEFaxSettings FOldEFax;
  std::string FOldBase;
  test::TServiceTempScope FTemp;
};

TEST_F(EndToEndFaxSources, EFaxFaxesAreStoredAndOneWhoseImageFailedIsFetchedOnALaterPoll) {
  test::TTrustTestRoot Trust;
  test::TFakeEFaxServer EFax;
  EFax.AddFax({"EF-1", "4165550101", "2026-03-01T10:00:01.000+0000", FixturePdf()});
  EFax.AddFax({"EF/2", "4165550102", "2026-03-01T10:00:02.000+0000", FixturePdf()});
  EFax.Script("image", "EF/2", test::TFakeHttpReply::Json(500, "{}"));
  bool Stored = false;
  {
    TInProcessEFax Source(EFax, Dir.File("service.log"), Database);
    Stored =
        TInProcessEFax::Run([&] { return Service.CountInLog(": inserted into database") >= 2; });
  }
  ASSERT_TRUE(Stored) << Service.LogText();
  const auto Rows = this->Rows();
  ASSERT_EQ(Rows.size(), 2u) << RowsText(Rows);
  EXPECT_EQ(Rows.at("EF-1"), std::vector<std::string>{"EFax"});
  EXPECT_EQ(Rows.at("EF/2"), std::vector<std::string>{"EFax"});
  EXPECT_EQ(EFax.ImageRequests(), (std::vector<std::string>{"EF-1", "EF/2", "EF/2"}));
  EXPECT_NE(Service.LogText().find("EFax worker thread destroyed"), std::string::npos);
  EXPECT_TRUE(EFax.Refusals().empty());
}

// eFax counts a fax as downloaded once its image was fetched and lists it no more: a stop
// while the second of three images is fetched keeps the first (stored right after its fetch),
// and the next start resumes it and fetches the other two.
TEST_F(EndToEndFaxSources, EFaxFaxesFetchedBeforeAStopAreStoredOnceAfterTheNextStart) {
  test::TTrustTestRoot Trust;
  test::TFakeEFaxServer EFax;
  for (const char* Id : {"EF-1", "EF-2", "EF-3"})
    EFax.AddFax({Id, "4165550101", "2026-03-01T10:00:01.000+0000", FixturePdf()});
  EFax.Script("image", "EF-2", test::TFakeHttpReply::Silent());
  TInProcessEFax Source(EFax, Dir.File("service.log"), Database);
  ASSERT_TRUE(TInProcessEFax::Run([&] { return EFax.ImageRequests().size() >= 2; }))
      << Service.LogText();
  EFax.EndSilences();
  // Stored right after its fetch, and kept so at the stop.
  EXPECT_EQ(Service.CountInLog(": inserted into database"), 1u) << Service.LogText();
  EXPECT_EQ(Service.CountInLog("EFax worker: fax EF-1 kept in the store (doc "), 1u)
      << Service.LogText();

  const size_t Restart = Service.LogText().size();
  ASSERT_TRUE(TInProcessEFax::Run([&] {
    return Service.CountInLog(": inserted into database", Restart) >= 2 &&
           Service.CountInLog(": processing work item from EFax...", Restart) >= 3;
  })) << Service.LogText();
  EXPECT_EQ(Service.CountInLog(": re-enqueued (state=None)", Restart), 1u);
  EXPECT_EQ(Service.CountInLog(": inserted into database", Restart), 2u);
  const auto Stored = Rows();
  ASSERT_EQ(Stored.size(), 3u) << RowsText(Stored) << Service.LogText();
  for (const char* Id : {"EF-1", "EF-2", "EF-3"}) {
    ASSERT_EQ(Stored.count(Id), 1u) << Id << "\n" << RowsText(Stored);
    EXPECT_EQ(Stored.at(Id), std::vector<std::string>{"EFax"}) << Id;
  }
  EXPECT_EQ(EFax.ImageRequests(), (std::vector<std::string>{"EF-1", "EF-2", "EF-2", "EF-3"}));
  EXPECT_TRUE(EFax.Refusals().empty());
}

// A stop while SRFax holds the mark-viewed request of a queued fax: the mark runs on past
// the stop and, held longer than its time limit, fails; after the restart the fax, listed
// again, is marked viewed as a repeat and stored no second time.
TEST_F(EndToEndFaxSources, SRFaxFaxWhoseMarkWasHeldAcrossAStopIsStoredOnce) {
  const std::string Fax = "20260301081522-1111-11_1|40001";
  SRFax.AddFax({Fax, "4165550101", 1, FixturePdf()});
  SRFax.HoldMarks();
  const std::string Ini = "[srfax]\naccess_id=" + std::string(TFakeSRFaxServer::kAccessId) +
                          "\naccess_pwd=" + TFakeSRFaxServer::kAccessPwd + "\nurl=" + SRFax.Url() +
                          "\n";
  StartService(Ini);
  ASSERT_TRUE(test::WaitUntil([&] { return SRFax.HeldMarks() == 1; }, 30s)) << Service.LogText();
  const auto Begin = std::chrono::steady_clock::now();
  Service.Stop();
  const auto Took = std::chrono::steady_clock::now() - Begin;
  EXPECT_GE(Took, 9s) << "the mark was abandoned at the stop";
  EXPECT_LT(Took, 25s);
  SRFax.ReleaseMarks();
  EXPECT_TRUE(SRFax.MarkedViewed().empty());
  EXPECT_EQ(Service.CountInLog("SRFax: mark-viewed failed for fax " + Fax), 1u)
      << Service.LogText();

  const size_t Restart = Service.LogText().size();
  StartService();
  ASSERT_TRUE(test::WaitUntil([&] { return SRFax.MarkedViewed().size() == 1; }, 30s))
      << Service.LogText();
  Service.Stop();
  EXPECT_EQ(
      Service.CountInLog("SRFax worker: fax " + Fax + " was taken in before (repeat)", Restart), 1u)
      << Service.LogText();
  EXPECT_EQ(Service.CountInLog(": inserted into database", Restart), 0u) << Service.LogText();
  const auto Stored = Rows();
  ASSERT_EQ(Stored.size(), 1u) << RowsText(Stored) << Service.LogText();
  EXPECT_EQ(Stored.at(Fax), std::vector<std::string>{"SRFax"});
  EXPECT_EQ(SRFax.Count("Retrieve_Fax"), 2);
  EXPECT_TRUE(SRFax.Refusals().empty());
}

}  // namespace orv

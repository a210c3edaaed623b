// The service binary with a watched entry folder: dropped files become stored documents,
// one row each, also when the service is stopped in the middle of the work and started
// again; files it cannot use are left where they are.

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "TestSupport.h"
#include "core/IniUtils.h"
#include "core/MiscUtils.h"
#include "fakes/FakeModelServer.h"
#include "store/SqliteDb.h"

namespace orv {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string Fixture(const std::string& Name) {
  return std::string(ORVANTA_SOURCE_DIR) + "/tests/fixtures/imaging/" + Name;
}

struct TRow {
  std::string State;
  std::string ScannerMessage;
};

class EndToEndFileIntake : public ::testing::Test {
 protected:
  void SetUp() override {
    Model.SetDefault(test::TFakeReply::Completion(
        R"({"document_class":{"id":7,"description":"Prescription"},"drugs":[{"drug_name":"Amoxicillin 500 mg"}]})",
        2000));
    Model.Start();
    fs::create_directories(Entry);
  }

  void StartService() {
    const int Port = test::FreeTcpPort();
    test::WriteTextFile(
        Dir.File("orvanta.ini"),
        "[viewer_web]\nport=" + std::to_string(Port) + "\n[reconcile]\nenabled=No\n[log]\npath=" +
            Dir.File("service.log") + "\n[sqlite]\ndatabase=" + Database +
            "\n[inference]\nurl=" + Model.Url() + "\n[image_source]\nentry=" + Entry +
            "\nprocessing=" + Dir.File("processing") + "\nfinished=" + Dir.File("finished") + "\n");
    Service.Start();
  }

  // Stored documents by the name they were dropped as. Read only while the service is
  // stopped: a reader's lock would make the service's own writes fail.
  std::multimap<std::string, TRow> Rows() {
    std::multimap<std::string, TRow> Result;
    TSqliteConnection Db(Database, DatabaseKey());
    TSqliteStatement Query(Db,
                           "select source_filename, state, scanner_message from faxes "
                           "where deleted is null or deleted = 0");
    while (Query.Step())
      Result.emplace(Query.GetText("source_filename"),
                     TRow{Query.GetText("state"), Query.GetText("scanner_message")});
    return Result;
  }
  void Drop(const std::string& FixtureName, const std::string& Name) {
    fs::copy_file(Fixture(FixtureName), fs::path(Entry) / Name);
  }
  std::string RowsText(const std::multimap<std::string, TRow>& Stored) {
    std::string Text;
    for (const auto& [Name, Row] : Stored) Text += Name + ": " + Row.State + "\n";
    return Text;
  }

  test::TTempDir Dir;
  const std::string Entry = Dir.File("entry");
  const std::string Database = Dir.File("data/orvanta.db");
  test::TFakeModelServer Model;
  test::TServiceInFolder Service{Dir.Path()};
};

TEST_F(EndToEndFileIntake, DroppedFilesAreStoredOnceAcrossARestart) {
  StartService();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Service.CountInLog("File monitor thread started") == 1;
  })) << Service.LogText();
  Drop("text2.pdf", "scan.pdf");
  Drop("fax_g4.tif", "fax.tif");
  // Both stored and in recognition (the model takes 2 s to answer): stop in the middle of it.
  // The bound is for a sanitizer build, where turning the TIFF into a PDF takes seconds.
  ASSERT_TRUE(
      test::WaitUntil([&] { return Service.CountInLog(": scanning via LLM OCR...") == 2; }, 60s))
      << Service.LogText();
  Service.Stop();
  auto Stored = Rows();
  EXPECT_EQ(Stored.size(), 2u) << RowsText(Stored);
  EXPECT_EQ(Stored.count("scan.pdf"), 1u) << RowsText(Stored);
  EXPECT_EQ(Stored.count("fax.tif"), 1u) << RowsText(Stored);
  EXPECT_TRUE(fs::exists(Dir.File("processing/scan.pdf")));
  EXPECT_TRUE(fs::exists(Dir.File("processing/fax.tif")));

  // The restart resumes both documents; the sweep leaves their files to that resume. Each
  // reaches the hand-off (with no uplink queue yet, the hand-off line repeats a minute later).
  const size_t Restart = Service.LogText().size();
  StartService();
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        return Service.CountInLog("fax.tif belongs to in-progress doc", Restart) == 1 &&
               Service.CountInLog("scan.pdf belongs to in-progress doc", Restart) == 1 &&
               Service.CountInLog(": handing off to uplink", Restart) >= 2;
      },
      60s))
      << Service.LogText();
  // Time enough for a file queued again by mistake to be stored as well.
  std::this_thread::sleep_for(1500ms);
  Service.Stop();
  Stored = Rows();
  ASSERT_EQ(Stored.size(), 2u) << RowsText(Stored) << Service.LogText();
  EXPECT_EQ(Stored.count("scan.pdf"), 1u);
  EXPECT_EQ(Stored.count("fax.tif"), 1u);
  for (const auto& [Name, Row] : Stored) {
    EXPECT_EQ(Row.State, "Uplink") << Name;
    EXPECT_NE(Row.ScannerMessage.find("Amoxicillin 500 mg"), std::string::npos)
        << Name << ": " << Row.ScannerMessage;
  }
  EXPECT_FALSE(fs::exists(Dir.File("processing/scan_1.pdf")));
  EXPECT_FALSE(fs::exists(Dir.File("processing/fax_1.tif")));
}

// An empty file and a text named ".pdf" are of no use: they stay where they were dropped,
// logged once, and never become documents, while a real scan beside them goes its way.
TEST_F(EndToEndFileIntake, UnusableFilesStayInTheEntryFolderAndAreNeverSent) {
  StartService();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Service.CountInLog("File monitor thread started") == 1;
  })) << Service.LogText();
  test::WriteTextFile(Entry + "/empty.pdf", "");
  test::WriteTextFile(Entry + "/notes.pdf", "Please refill my prescription, thanks.\n");
  test::WriteTextFile(Entry + "/notes.txt", "a note left beside the scans\n");
  Drop("text2.pdf", "scan.pdf");
  ASSERT_TRUE(
      test::WaitUntil([&] { return Service.CountInLog(": handing off to uplink") >= 1; }, 30s))
      << Service.LogText();
  Service.Stop();

  const auto Stored = Rows();
  EXPECT_EQ(Stored.size(), 1u) << RowsText(Stored);
  EXPECT_EQ(Stored.count("scan.pdf"), 1u) << RowsText(Stored);
  EXPECT_EQ(Model.RequestCount(), 1);
  const std::pair<const char*, const char*> Refused[] = {
      {"empty.pdf", ": empty file; left where it is"},
      {"notes.pdf", ": content is not PDF, TIFF, JPEG, PNG or BMP; left where it is"},
      {"notes.txt", ": not a supported file type"}};
  for (const auto& [Name, Why] : Refused) {
    SCOPED_TRACE(Name);
    EXPECT_TRUE(fs::exists(fs::path(Entry) / Name));
    EXPECT_FALSE(fs::exists(Dir.File(std::string("processing/") + Name)));
    EXPECT_EQ(Service.CountInLog("File monitor: skipping " + Entry + "/" + Name + Why), 1u)
        << Service.LogText();
  }
}

TEST_F(EndToEndFileIntake, DeeplyNestedModelAnswerIsAFailedAttemptAndTheServiceRunsOn) {
  // 100,000 nested arrays: first as the model's text, then, after a restart, as a content
  // that is not a string.
  const std::string Nested = std::string(100000, '[') + std::string(100000, ']');
  Model.Push(test::TFakeReply::Completion(Nested));
  Model.Push(test::TFakeReply::Raw(200, R"({"choices":[{"message":{"content":)" + Nested + "}}]}"));
  StartService();
  ASSERT_TRUE(test::WaitUntil([&] {
    return Service.CountInLog("File monitor thread started") == 1;
  })) << Service.LogText();
  Drop("text2.pdf", "scan.pdf");
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Service.CountInLog("OCR not finished. Retry attempt 2") == 1; }, 30s))
      << Service.LogText();
  // The stored report quotes the answer; the log only gives the quote's length.
  EXPECT_EQ(
      Service.CountInLog(": OCR response is not valid JSON: (500 characters of the answer, shown "
                         "with [log] verbose)"),
      1u);
  EXPECT_EQ(Service.CountInLog("[["), 0u);
  EXPECT_TRUE(Service.Process().Running());
  Service.Stop();
  auto Stored = Rows();
  ASSERT_EQ(Stored.count("scan.pdf"), 1u) << RowsText(Stored);
  EXPECT_EQ(Stored.find("scan.pdf")->second.State, "OCR");

  // The document is resumed at the next start and fails its next attempt the same way.
  const size_t Restart = Service.LogText().size();
  StartService();
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Service.CountInLog("OCR not finished. Retry attempt", Restart) == 1; }, 30s))
      << Service.LogText();
  EXPECT_EQ(Service.CountInLog(": Invalid JSON response: expected object", Restart), 1u)
      << Service.LogText();
  EXPECT_EQ(Model.RequestCount(), 2);
  EXPECT_TRUE(Service.Process().Running());
  Service.Stop();
  Stored = Rows();
  ASSERT_EQ(Stored.size(), 1u) << RowsText(Stored);
  EXPECT_EQ(Stored.begin()->second.State, "OCR");
  EXPECT_EQ(Stored.begin()->second.ScannerMessage, "Invalid JSON response: expected object");
}

}  // namespace

}  // namespace orv

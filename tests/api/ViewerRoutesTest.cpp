/*
 * Exercises the viewer's HTTP route layer (IsViewerRoute and RunViewerRoute) against a real SQLite
 * store kept in a temporary folder. Each route is called with a JSON body, and the test checks the
 * JSON answer or the exact thrown message. It also checks the rows, history lines, log lines and
 * queue contents the route leaves behind. The store and the intake and uplink queues are
 * process-wide and are published through global setters, so the fixture clears the queues before
 * and after each test and unpublishes the store at the end. Helpers build documents in known
 * states and craft upload bytes. TReconcileStore scripts the reconciliation answers and records
 * the order in which the routes call them.
 */
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "api/ViewerRoutes.h"
#include "core/DataModel.h"
#include "core/InferenceSettings.h"
#include "core/MiscUtils.h"
#include "intake/GeneratedDocuments.h"
#include "intake/ImagingTestSupport.h"
#include "intake/PDFSupport.h"
#include "intake/WorkerQueue.h"
#include "kroll/UplinkQueue.h"
#include "platform/Event.h"
#include "store/DbSqlite.h"
#include "store/DocLogger.h"

namespace orv {
namespace {

using TJson = nlohmann::ordered_json;
using test::TLogCapture;

// The same key opens both the store published in SetUp and the reconcile store that replaces it,
// so both are created the same way.
const std::string kStoreKey = "viewer-routes-test-key";

// The store with its reconciliation answers given by the test, and a record of the calls the
// routes make to it.
class TReconcileStore : public TSQLiteModel {
 public:
  using TSQLiteModel::TSQLiteModel;

  // Records the window it was given and seeds nothing, so the accuracy test can check that the
  // route seeds with a window of 0 before it reads the figures.
  int32_t SeedReconciliation(int32_t WindowDays) override {
    Calls.push_back("SeedReconciliation(" + std::to_string(WindowDays) + ")");
    return 0;
  }
  // Seeds nothing, so the rows the route reports are exactly the Rows the test set.
  int32_t SeedReconciliationForDoc(const std::string& DocumentID) override {
    Calls.push_back("SeedReconciliationForDoc(" + DocumentID + ")");
    return 0;
  }
  // Recorded after any seed call, so Calls shows whether the route seeds before it reads.
  TReconcileResultList GetReconciliationsByDoc(const std::string& DocumentID) override {
    Calls.push_back("GetReconciliationsByDoc(" + DocumentID + ")");
    return Rows;
  }
  // Throws EDatabaseError when Failure is set, so a test can check that a store error reaches the
  // caller unchanged. Otherwise it returns Accuracy as given, which may be invalid JSON on
  // purpose.
  std::string GetReconciliationAccuracyJson() override {
    Calls.push_back("GetReconciliationAccuracyJson");
    if (!Failure.empty()) throw EDatabaseError(Failure);
    return Accuracy;
  }

  // In call order, for example "SeedReconciliationForDoc(doc-1)" followed by
  // "GetReconciliationsByDoc(doc-1)".
  std::vector<std::string> Calls;
  // The test sets Rows, Accuracy and Failure directly. An empty Failure means the accuracy call
  // does not throw.
  TReconcileResultList Rows;
  std::string Accuracy;
  std::string Failure;
};

// Every test has a store of its own in a temporary folder, published for the routes, and
// starts without queues; queues a test publishes are cleared after it.
class ViewerRoutes : public ::testing::Test {
 protected:
  // PDFium is initialised before any route renders a thumbnail or extracts PDF text. Queues are
  // cleared so that a test that publishes none really has none, which the
  // upload-waits-for-the-queue tests rely on.
  void SetUp() override {
    InitializePDFium();  // as the service does at start
    ClearIntakeQueue();
    ClearUplinkQueue();
    // Store is a plain pointer to the published model. Helpers use it to seed and inspect rows
    // directly, without going through the routes.
    Store = &test::PublishSqliteStore(Dir.File("orvanta.db"), kStoreKey);
  }

  // Clearing here also removes queues a test published with SetIntakeQueue or SetUplinkQueue
  // itself, not only those made by PublishQueues.
  void TearDown() override {
    ClearIntakeQueue();
    ClearUplinkQueue();
    PublishDatabaseModel(nullptr);
  }

  // Lets any exception escape, so an unexpected route failure fails the test. Use Failure where a
  // throw is expected.
  static TJson Call(const std::string& Path, const TJson& Request) {
    return RunViewerRoute(Path, Request);
  }

  // The message the route fails with; "" when it does not fail.
  static std::string Failure(const std::string& Path, const TJson& Request) {
    // Catches any std::exception and returns what(). An empty result means the route returned
    // normally, so success and failure cases can share one table, as the insert and upload tables
    // do.
    try {
      RunViewerRoute(Path, Request);
    } catch (const std::exception& Error) {
      return Error.what();
    }
    return {};
  }

  // A stored document with a picture as its image.
  std::string StoreDoc(const std::string& Name,
                       const TBytes& Image = test::ReadFixture("sample.jpg")) {
    // Each call gets a fresh GUID and the current time. The RowID from the insert is kept on the
    // local item only; callers get just the id. Pass an empty TBytes to store a document with no
    // image.
    TFaxInfo Item;
    Item.SetDocumentID(NewGuidString());
    Item.SetName(Name);
    Item.Image = Image;
    Item.FaxDate = std::chrono::system_clock::now();
    Item.RowID = Store->InsertDoc(Item);
    return Item.GetDocumentID();
  }

  // Reads the document's history from id 0, so every line is included, and keeps only the message
  // text.
  std::vector<std::string> History(const std::string& Id) {
    std::vector<std::string> Lines;
    for (const TDocLogEntry& Entry : Store->GetDocLogs(Id, 0)) Lines.push_back(Entry.Message);
    return Lines;
  }

  static TJson WithId(const std::string& Id) { return TJson{{"DocumentID", Id}}; }

  // A stored document whose recognition and uplink have run: what Restart and Resend reset.
  std::string StoreFinishedDoc(const std::string& TodoIds = "") {
    TFaxInfo Item;
    Item.SetDocumentID(NewGuidString());
    Item.SetName("finished.pdf");
    Item.Image = test::ReadFixture("text2.pdf");
    Item.ScannerReport = "{\"patient\":{\"name\":\"X\"}}";
    Item.SetScannerStatus(true);
    Item.SetUplinkStatus(true);
    Item.UplinkMessage = "accepted";
    Item.TodoIds = TodoIds;
    Item.State = TFaxState::Done;
    Item.SetRetryCount(3);
    Item.RowID = Store->InsertDoc(Item);
    return Item.GetDocumentID();
  }

  // The intake queue and an uplink queue whose dispatcher has stopped, so that what is
  // queued stays there to be looked at.
  void PublishQueues(int32_t IntakeSize = 10, int32_t UplinkSize = 10) {
    // The sizes are parameters so a test can fill a queue with a single item, as
    // RestartAndResendFailures does with (1, 1). The fixture members Intake and Uplink keep the
    // queues for inspection.
    Intake = std::make_shared<TWorkerQueue>(IntakeSize);
    SetIntakeQueue(Intake);
    Uplink = std::make_shared<TUplinkQueue>(UplinkSize, 1, 5, 60, &UplinkStopped);
    SetUplinkQueue(Uplink);
  }

  // The stored form of the document, to compare before and after.
  std::string StoredForm(const std::string& Id) {
    // A missing document gives "", so deleting or recreating a row also shows up as a difference.
    const auto Doc = Store->GetDocByDocumentID(Id);
    return Doc ? FaxInfoToJSON(*Doc).dump() : std::string();
  }

  // Replaces the test's store with one whose reconciliation answers the test sets.
  TReconcileStore& PublishReconcileStore() {
    // Uses a separate file in the same temporary folder. InitConnection opens it before it is
    // published, so the routes receive a usable store.
    auto Model = std::make_unique<TReconcileStore>(Dir.File("reconcile.db"), kStoreKey);
    Model->InitConnection();
    TReconcileStore& Published = *Model;
    // The unique_ptr is moved into the publish call, so `Published` and `Store` are plain pointers
    // into the published model. Store is pointed at it so helpers seed the same store the routes
    // read.
    PublishDatabaseModel(std::move(Model));
    Store = &Published;
    return Published;
  }

  // Passed to every uplink queue PublishQueues builds.
  TEvent UplinkStopped{true, true};
  std::shared_ptr<TWorkerQueue> Intake;
  std::shared_ptr<TUplinkQueue> Uplink;

  // Holds the database files and the TIFF written by OnePageTiff.
  test::TTempDir Dir;
  TSQLiteModel* Store = nullptr;
  // Captures log output during the test; Logs.Has checks that a given line was written.
  TLogCapture Logs;
};

TBytes Base64Decoded(const TJson& Text) {
  TBytes Bytes;
  // EXPECT rather than ASSERT: a bad decode records a failure and returns what Bytes holds, so the
  // comparison that follows fails as well.
  EXPECT_TRUE(Base64Decode(Text.get<std::string>(), Bytes));
  return Bytes;
}

// A one-page 8-bit grey TIFF of 300 x 200 pixels at 200 dpi with a black bar, written by
// libtiff into Path and read back.
TBytes OnePageTiff(const std::string& Path) {
  constexpr uint32_t kWidth = 300;
  constexpr uint32_t kHeight = 200;
  {
    std::unique_ptr<TIFF, void (*)(TIFF*)> Tiff(TIFFOpen(Path.c_str(), "w"), TIFFClose);
    if (!Tiff) throw std::runtime_error("cannot write " + Path);
    TIFFSetField(Tiff.get(), TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(Tiff.get(), TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(Tiff.get(), TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(Tiff.get(), TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(Tiff.get(), TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(Tiff.get(), TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(Tiff.get(), TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    // One strip holds all 200 rows.
    TIFFSetField(Tiff.get(), TIFFTAG_ROWSPERSTRIP, kHeight);
    TIFFSetField(Tiff.get(), TIFFTAG_XRESOLUTION, 200.0);
    TIFFSetField(Tiff.get(), TIFFTAG_YRESOLUTION, 200.0);
    TIFFSetField(Tiff.get(), TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
    std::vector<uint8_t> Row(kWidth);
    for (uint32_t Y = 0; Y < kHeight; ++Y) {
      // Under MINISBLACK, 0 is black. Rows 80 to 119 form a 40-row bar across the full width of
      // 300 pixels, and every other row is white.
      std::fill(Row.begin(), Row.end(), Y >= 80 && Y < 120 ? 0 : 255);
      // TIFFWriteScanline returns -1 when it fails, so any negative result stops the helper.
      if (TIFFWriteScanline(Tiff.get(), Row.data(), Y, 0) < 0)
        throw std::runtime_error("cannot write a TIFF row");
    }
  }
  return ReadFileBytes(Path);
}

// A BMP header that states Width x Height pixels (the pixels themselves left out).
TBytes BmpHeader(int32_t Width, int32_t Height) {
  // The header is 54 bytes: a 14-byte file header ('BM', size, reserved, pixel offset) followed by
  // a 40-byte info header. The pixel offset of 54 points just past it.
  TBytes Out{'B', 'M'};
  // Writes the low byte first; for example, 20000 becomes the bytes 0x20, 0x4E, 0, 0.
  auto Put32 = [&Out](uint32_t Value) {
    for (int Shift = 0; Shift < 32; Shift += 8) Out.push_back(uint8_t(Value >> Shift));
  };
  auto Put16 = [&Out](uint16_t Value) {
    Out.insert(Out.end(), {uint8_t(Value), uint8_t(Value >> 8)});
  };
  Put32(54);  // file size as far as given
  Put32(0);
  Put32(54);  // pixels at
  Put32(40);  // BITMAPINFOHEADER
  Put32(static_cast<uint32_t>(Width));
  Put32(static_cast<uint32_t>(Height));
  // One plane, 24 bits per pixel. Only the stated size matters to the upload checks.
  Put16(1);
  Put16(24);
  // The six remaining info-header fields are left at zero.
  for (int Field = 0; Field < 6; ++Field) Put32(0);
  return Out;
}

// A one-frame TIFF whose frame states Side x Side pixels.
TBytes HugeFrameTiff(uint16_t Side) {
  // The helper relies on the layout BlankFramesTiff writes. The first frame's directory begins at
  // byte 10 with a 2-byte entry count, so its entries start at byte 12. The width value sits at
  // byte 20 and the height value at byte 32.
  TBytes Tiff = test::BlankFramesTiff(1);
  // The width and height entries are the first two of the frame at byte 10; each value sits
  // 8 bytes into its 12-byte entry.
  for (const size_t ValueAt : {size_t{12 + 8}, size_t{12 + 12 + 8}}) {
    // Writes Side low byte first into the first two bytes of each value. The frame then states
    // Side x Side pixels while its pixel data is unchanged.
    Tiff[ValueAt] = uint8_t(Side);
    Tiff[ValueAt + 1] = uint8_t(Side >> 8);
  }
  return Tiff;
}

TJson UploadRequest(const std::string& Filename, const TBytes& Content,
                    const std::string& Notes = "") {
  // The upload body: the file name, the notes (empty by default) and the content as Base64.
  return TJson{{"Filename", Filename}, {"Notes", Notes}, {"FileContent", Base64Encode(Content)}};
}

// ---- the route table ----

TEST_F(ViewerRoutes, KnowsExactlyItsThirteenPaths) {
  // Matching is by exact string. A different case, a trailing slash, a missing leading slash, a
  // query string, a prefix and unrelated paths are all rejected.
  for (const char* Path :
       {"/data", "/getdetail", "/insert", "/update", "/delete", "/getimage", "/getthumbnail",
        "/upload", "/restart", "/resend", "/getlog", "/getreconcile", "/getreconcileaccuracy"})
    EXPECT_TRUE(IsViewerRoute(Path)) << Path;
  for (const char* Path :
       {"", "/", "/Data", "/data/", "data", "/data?x=1", "/admin/data", "/access/login", "/health"})
    EXPECT_FALSE(IsViewerRoute(Path)) << Path;

  // An unknown path fails before the body is looked at. A JSON array or string body is refused for
  // a known path before its route runs.
  EXPECT_EQ(Failure("/Data", TJson::object()), "Path not found");
  EXPECT_EQ(Failure("/data", TJson::array()), "Request body must be a JSON object");
  EXPECT_EQ(Failure("/getreconcileaccuracy", TJson("x")), "Request body must be a JSON object");
}

TEST_F(ViewerRoutes, EveryRouteFailsClearlyWhileNoStoreIsOpen) {
  const std::string Id = StoreDoc("a.jpg");
  // The document is stored first and the store then removed. Both queues are published, so every
  // failure below can only come from the missing store.
  PublishDatabaseModel(nullptr);
  auto Queue = std::make_shared<TWorkerQueue>(10);
  SetIntakeQueue(Queue);
  TEvent Stopped(true, true);
  SetUplinkQueue(std::make_shared<TUplinkQueue>(10, 1, 5, 60, &Stopped));
  const TJson Upload{{"Filename", "a.jpg"},
                     {"FileContent", Base64Encode(test::ReadFixture("sample.jpg"))}};
  const struct {
    const char* Path;
    TJson Request;
  } Cases[] = {
      {"/data", TJson::object()},
      {"/getdetail", WithId(Id)},
      {"/insert", WithId("new-id")},
      {"/update", WithId(Id)},
      {"/delete", WithId(Id)},
      {"/getimage", WithId(Id)},
      {"/getthumbnail", WithId(Id)},
      {"/upload", Upload},
      {"/restart", WithId(Id)},
      {"/resend", WithId(Id)},
      {"/getlog", WithId(Id)},
      {"/getreconcile", WithId(Id)},
      {"/getreconcileaccuracy", TJson::object()},
  };
  // All thirteen routes give the same message, including /getimage and /getthumbnail, which answer
  // an empty image for unknown ids when a store is open.
  for (const auto& Case : Cases)
    EXPECT_EQ(Failure(Case.Path, Case.Request), "Database is not available") << Case.Path;
  // The upload case fails before anything reaches the intake queue.
  EXPECT_TRUE(Queue->IsEmpty());
}

// ---- the document list and one document ----

TEST_F(ViewerRoutes, DataPagesSearchesAndCountsTheStoredDocuments) {
  // Three names, so sorting, paging and searching each give a result that can be told apart.
  StoreDoc("alpha.jpg");
  StoreDoc("bravo.jpg");
  StoreDoc("charlie.jpg");
  const struct {
    TJson Request;
    int Total;
    std::vector<std::string> Names;
  } Cases[] = {
      {TJson{{"SortOrder", "name"}}, 3, {"alpha.jpg", "bravo.jpg", "charlie.jpg"}},
      {TJson{{"SortOrder", "name DESC"}, {"Offset", 1}, {"Length", 1}}, 3, {"bravo.jpg"}},
      {TJson{{"SortOrder", "name"}, {"Search", "avo"}}, 1, {"bravo.jpg"}},
      {TJson{{"Search", "nothing like it"}}, 0, {}},
      // An end past the integer range is no overflow: it pages to the end.
      {TJson{{"SortOrder", "name"}, {"Offset", 2}, {"Length", 2147483647}}, 3, {"charlie.jpg"}},
      // A sort order the store does not accept falls back; it is never part of the SQL.
      {TJson{{"SortOrder", "name; DROP TABLE faxes"}, {"Search", "alpha"}}, 1, {"alpha.jpg"}},
  };
  // Worked case: "name DESC" orders charlie, bravo, alpha, and Offset 1 with Length 1 gives bravo
  // alone. Total stays 3, because Total counts every match, not the page. In the INT_MAX case,
  // Offset 2 plus Length 2147483647 passes the 32-bit limit, yet the answer is charlie alone.
  for (const auto& Case : Cases) {
    const TJson Answer = Call("/data", Case.Request);
    EXPECT_EQ(Answer["Total"], Case.Total) << Case.Request.dump();
    std::vector<std::string> Names;
    for (const TJson& Row : Answer["Data"]) {
      Names.push_back(Row["Name"].get<std::string>());
      EXPECT_EQ(Row["PageText"], "");  // list rows leave the long texts out
    }
    EXPECT_EQ(Names, Case.Names) << Case.Request.dump();
  }
  // An empty search counts every stored document, so the list route added no rows.
  EXPECT_EQ(Store->GetDocCount(""), 3);
  // A non-numeric Offset is refused with the field name and the value quoted.
  EXPECT_EQ(Failure("/data", TJson{{"Offset", "ten"}}),
            "\"Offset\": \"ten\" is not a valid integer value");
}

TEST_F(ViewerRoutes, DetailIsTheDocumentWithItsOverrideHitsAndNoImage) {
  const std::string Id = StoreDoc("detail.jpg");
  // One override hit is added for the document, so the detail answer must carry exactly one entry
  // in OverrideHits.
  Store->InsertPharmacyOverrideHit(Id, 7, "drug", "rule text", "drugs[0].name", "AMOX", "AMOXIL",
                                   "Amoxil 500");
  const TJson Answer = Call("/getdetail", WithId(Id));
  EXPECT_EQ(Answer["DocumentID"], Id);
  EXPECT_EQ(Answer["Name"], "detail.jpg");
  // The detail answer omits the Image key entirely; /getimage is the route that returns the bytes.
  EXPECT_FALSE(Answer.contains("Image"));
  ASSERT_TRUE(Answer["OverrideHits"].is_array());
  ASSERT_EQ(Answer["OverrideHits"].size(), 1u);
  EXPECT_EQ(Answer["OverrideHits"][0]["new_value"], "AMOXIL");

  const std::string Other = StoreDoc("no-hits.jpg");
  // A document with no hits still gets the key, holding an empty array.
  EXPECT_EQ(Call("/getdetail", WithId(Other))["OverrideHits"], TJson::array());
}

TEST_F(ViewerRoutes, RoutesOfOneDocumentNeedAnIdOfAStoredOne) {
  // Queues are published so /restart and /resend reach the id check instead of failing on a
  // missing queue.
  auto Intake = std::make_shared<TWorkerQueue>(10);
  SetIntakeQueue(Intake);
  TEvent Stopped(true, true);
  SetUplinkQueue(std::make_shared<TUplinkQueue>(10, 1, 5, 60, &Stopped));
  // A missing key, an empty string, null and a key spelled with different case are all treated as
  // a missing id. A non-text value gets a message of its own.
  for (const char* Path :
       {"/getdetail", "/getthumbnail", "/restart", "/resend", "/getlog", "/getreconcile"}) {
    EXPECT_EQ(Failure(Path, TJson::object()), "DocumentID is required") << Path;
    EXPECT_EQ(Failure(Path, WithId("")), "DocumentID is required") << Path;
    EXPECT_EQ(Failure(Path, TJson{{"DocumentID", nullptr}}), "DocumentID is required") << Path;
    EXPECT_EQ(Failure(Path, TJson{{"documentid", "x"}}), "DocumentID is required") << Path;
    EXPECT_EQ(Failure(Path, TJson{{"DocumentID", TJson::array()}}),
              "\"DocumentID\" is not a text value")
        << Path;
  }
  // Only these three routes reject an unknown id. The reconcile test below reads /getreconcile for
  // ids that are not stored.
  for (const char* Path : {"/getdetail", "/restart", "/resend"})
    EXPECT_EQ(Failure(Path, WithId("missing-doc")), "Fax not found for DocumentID: missing-doc")
        << Path;
  // None of the refused calls queued anything.
  EXPECT_TRUE(Intake->IsEmpty());
}

// ---- insert, update, delete ----

TEST_F(ViewerRoutes, InsertStoresANewDocumentOnce) {
  const TJson Item{{"DocumentID", "viewer_made-1"}, {"Name", "made.pdf"}, {"Notes", "by hand"}};
  // A successful insert answers an empty object.
  EXPECT_EQ(Call("/insert", Item), TJson::object());
  const auto Stored = Store->GetDocByDocumentID("viewer_made-1");
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->GetName(), "made.pdf");
  EXPECT_EQ(Stored->Notes, "by hand");

  // A second insert of the id is refused and stores nothing.
  const TJson Again{{"DocumentID", "viewer_made-1"}, {"Name", "other.pdf"}};
  EXPECT_EQ(Failure("/insert", Again),
            "A document with DocumentID viewer_made-1 is already stored");
  // The refused insert added no row and left the first one's name unchanged.
  EXPECT_EQ(Store->GetDocCount(""), 1);
  EXPECT_EQ(Store->GetDocByDocumentID("viewer_made-1")->GetName(), "made.pdf");

  // A deleted document keeps its id: a new row with it would share its image and history.
  Store->DeleteDoc(*Store->GetDocByDocumentID("viewer_made-1"));
  EXPECT_EQ(Failure("/insert", Again),
            "A document with DocumentID viewer_made-1 is already stored");
  EXPECT_EQ(Store->GetDocByDocumentID("viewer_made-1"), nullptr);

  // The store is usable after a refusal (its batch was ended).
  EXPECT_EQ(Call("/insert", TJson{{"DocumentID", "next"}}), TJson::object());
  EXPECT_EQ(Store->GetDocCount(""), 1);
}

TEST_F(ViewerRoutes, InsertsOfOneIdAtOnceStoreOneRow) {
  // Ten rounds of 12 threads each. In every round exactly one insert of the id must win and 11
  // must get the duplicate message.
  constexpr int kRounds = 10;
  constexpr int kThreads = 12;
  for (int Round = 0; Round < kRounds; ++Round) {
    const std::string Id = "raced-" + std::to_string(Round);
    std::atomic<bool> Go{false};
    std::atomic<int> Stored{0};
    std::atomic<int> Refused{0};
    std::vector<std::thread> Threads;
    for (int Index = 0; Index < kThreads; ++Index) {
      // Index is captured by value because the loop variable changes while the threads start.
      // Everything else is captured by reference and outlives the joins.
      Threads.emplace_back([&, Index] {
        const TJson Item{{"DocumentID", Id}, {"Name", "copy" + std::to_string(Index) + ".pdf"}};
        while (!Go) std::this_thread::yield();  // all start together, so the inserts overlap
        // A failure other than the duplicate message counts as neither outcome, so Stored plus
        // Refused falls below 12 and the round fails.
        const std::string Got = Failure("/insert", Item);
        if (Got.empty())
          ++Stored;
        else if (Got == "A document with DocumentID " + Id + " is already stored")
          ++Refused;
      });
    }
    Go = true;
    for (std::thread& Thread : Threads) Thread.join();
    EXPECT_EQ(Stored, 1) << Id;
    EXPECT_EQ(Refused, kThreads - 1) << Id;
  }
  // One row per round, so 10 in total.
  EXPECT_EQ(Store->GetDocCount(""), kRounds);
}

TEST_F(ViewerRoutes, InsertTakesOnlyPlainDocumentIds) {
  // 64 characters is the longest id accepted; 65 is refused.
  const std::string Longest(64, 'a');
  const std::string TooLong(65, 'a');
  const std::string Refused =
      "DocumentID must be 1 to 64 characters, each a letter, a digit, '-' or '_'";
  const struct {
    TJson Request;
    std::string Failure;
  } Cases[] = {
      {TJson{{"DocumentID", Longest}}, ""},
      {TJson{{"DocumentID", "0f8fad5b-d9cb-469f-a165-70867728950e"}}, ""},
      {TJson{{"DocumentID", "Z_9"}}, ""},
      {TJson::object(), "DocumentID is required"},
      {TJson{{"DocumentID", ""}}, "DocumentID is required"},
      {TJson{{"DocumentID", TooLong}}, Refused},
      {TJson{{"DocumentID", "a b"}}, Refused},
      {TJson{{"DocumentID", "../etc"}}, Refused},
      {TJson{{"DocumentID", "x'); DROP TABLE faxes; --"}}, Refused},
      {TJson{{"DocumentID", "caf\xC3\xA9"}}, Refused},
      {TJson{{"DocumentID", "line\nbreak"}}, Refused},
      {TJson{{"DocumentID", std::string("nul\0x", 5)}}, Refused},
      {TJson{{"DocumentID", "ok"}, {"FaxDate", "31-02-2026 25:00:00"}},
       "\"FaxDate\": "},  // the work item's own conversion error, below
  };
  // Counts the cases expected to succeed, here 3, which must equal the rows stored at the end.
  int Stored = 0;
  for (const auto& Case : Cases) {
    const std::string Got = Failure("/insert", Case.Request);
    if (Case.Failure.empty()) {
      EXPECT_EQ(Got, "") << Case.Request.dump();
      ++Stored;
    } else {
      // Compares only a prefix, so the FaxDate case need match only the start of the conversion
      // error.
      EXPECT_EQ(Got.substr(0, Case.Failure.size()), Case.Failure) << Case.Request.dump();
    }
  }
  EXPECT_EQ(Store->GetDocCount(""), Stored);
}

TEST_F(ViewerRoutes, UpdateAndDeleteWorkOnTheGivenDocument) {
  const std::string Id = StoreDoc("change-me.jpg");
  TJson Changed = Call("/getdetail", WithId(Id));
  // /getdetail adds OverrideHits beside the document's fields; it is removed before the rest is
  // sent back as the update.
  Changed.erase("OverrideHits");
  Changed["Notes"] = "checked by the pharmacist";
  Changed["State"] = "Done";
  EXPECT_EQ(Call("/update", Changed), TJson::object());
  const auto Stored = Store->GetDocByDocumentID(Id);
  EXPECT_EQ(Stored->Notes, "checked by the pharmacist");
  EXPECT_EQ(Stored->State, TFaxState::Done);
  EXPECT_EQ(Stored->Image, test::ReadFixture("sample.jpg"));  // the image is not a changeable field

  // A history line is added first so the delete can be shown to remove the document's history too.
  DocLog(Id, "a line of history");
  EXPECT_EQ(Call("/delete", WithId(Id)), TJson::object());
  EXPECT_EQ(Store->GetDocByDocumentID(Id), nullptr);
  // The list route no longer reports the deleted document.
  EXPECT_EQ(Call("/data", TJson::object())["Total"], 0);
  EXPECT_TRUE(History(Id).empty());
  // An update with a value that is not a Boolean is refused, naming the field and the value.
  EXPECT_EQ(Failure("/update", TJson{{"DocumentID", Id}, {"ScannerStatus", "maybe"}}),
            "\"ScannerStatus\": \"maybe\" is not a valid Boolean value");
}

// ---- image and thumbnail ----

TEST_F(ViewerRoutes, ImageIsTheStoredBytesOnOneBase64Line) {
  const TBytes Pdf = test::ReadFixture("text2.pdf");
  const std::string Id = StoreDoc("text2.pdf", Pdf);
  const TJson Answer = Call("/getimage", WithId(Id));
  const std::string Text = Answer["Image"].get<std::string>();
  // The Base64 text has no line breaks, so a client can decode it as a single string.
  EXPECT_EQ(Text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(Base64Decoded(Answer["Image"]), Pdf);
  EXPECT_TRUE(Logs.Has("Found fax image, size: " + std::to_string(Pdf.size())));

  // /getimage does not fail on an unknown or missing id, unlike /getdetail: it answers an empty
  // Image.
  EXPECT_EQ(Call("/getimage", WithId("no-such-doc")), TJson({{"Image", ""}}));
  EXPECT_EQ(Call("/getimage", TJson::object()), TJson({{"Image", ""}}));
}

TEST_F(ViewerRoutes, ThumbnailIsRenderedOnceAndThenServedFromTheStore) {
  const std::string Id = StoreDoc("page.pdf", test::ReadFixture("text2.pdf"));
  // The first call has nothing stored, so the route renders the PDF page. FF D8 at the start marks
  // a JPEG. The rendered bytes are then saved in the store.
  const TBytes First = Base64Decoded(Call("/getthumbnail", WithId(Id))["Image"]);
  ASSERT_GT(First.size(), 3u);
  EXPECT_EQ(First[0], 0xFF);  // a JPEG
  EXPECT_EQ(First[1], 0xD8);
  EXPECT_EQ(Store->GetDocThumbnail(Id), First);

  // What the store holds is served as it is, not rendered again.
  const TBytes Kept{0xFF, 0xD8, 0xFF, 0xE0, 'k', 'e', 'p', 't'};
  // Stored bytes that no renderer would produce prove that the second call reads the store rather
  // than rendering again.
  Store->SetDocThumbnail(Id, Kept);
  EXPECT_EQ(Base64Decoded(Call("/getthumbnail", WithId(Id))["Image"]), Kept);
}

TEST_F(ViewerRoutes, ThumbnailOfADocumentWithoutAUsableImageIsEmptyAndNotStored) {
  const std::string NoImage = StoreDoc("none.pdf", TBytes{});
  const std::string Garbage =
      StoreDoc("garbage.pdf", TBytes{'n', 'o', 't', ' ', 'a', ' ', 'P', 'D', 'F'});
  // An empty image, bytes that are not a PDF, and an unknown id all answer an empty Image and
  // leave no thumbnail stored.
  for (const std::string& Id : {NoImage, Garbage, std::string("no-such-doc")}) {
    EXPECT_EQ(Call("/getthumbnail", WithId(Id)), TJson({{"Image", ""}})) << Id;
    EXPECT_TRUE(Store->GetDocThumbnail(Id).empty()) << Id;
  }
}

// ---- upload ----

TEST_F(ViewerRoutes, UploadedTiffIsStoredAsPdfAndQueued) {
  auto Intake = std::make_shared<TWorkerQueue>(10);
  SetIntakeQueue(Intake);
  const TBytes Tiff = OnePageTiff(Dir.File("made.tif"));
  // A lower bound, one second back, for the stored FaxDate and the queued item's timestamp.
  const auto Before = std::chrono::system_clock::now() - std::chrono::seconds(1);
  const TJson Answer =
      Call("/upload", UploadRequest("C:\\fakepath\\scan.TIF", Tiff, "from the desk"));
  ASSERT_EQ(Answer["Status"], "OK");
  const std::string Id = Answer["DocumentID"].get<std::string>();
  // The new id is a 36-character GUID, and the answer holds only Status and DocumentID.
  EXPECT_EQ(Id.size(), 36u);
  EXPECT_EQ(Answer.size(), 2u);

  const auto Stored = Store->GetDocByDocumentID(Id);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->GetName(), "scan.pdf");
  EXPECT_EQ(Stored->SourceFilename, "scan.TIF");
  EXPECT_EQ(Stored->Notes, "from the desk");
  // Uploads are marked with the caller number "UPLOAD" and the image-file source, and start with
  // recognition and uplink not yet done.
  EXPECT_EQ(Stored->CallerNumber, "UPLOAD");
  EXPECT_EQ(Stored->Source, TWorkItemSource::wsImageFile);
  EXPECT_FALSE(Stored->GetScannerStatus());
  EXPECT_FALSE(Stored->GetUplinkStatus());
  EXPECT_GE(Stored->FaxDate, Before);
  ASSERT_GT(Stored->Image.size(), 5u);
  EXPECT_EQ(std::string(Stored->Image.begin(), Stored->Image.begin() + 5), "%PDF-");
  EXPECT_EQ(Stored->PageText, "");  // a scanned page has no text layer

  // Two history lines, in this order. The second one gives the size of the converted PDF.
  EXPECT_EQ(History(Id),
            (std::vector<std::string>{
                "Received via upload: scan.TIF",
                "Converted TIFF to PDF (" + std::to_string(Stored->Image.size()) + " bytes)"}));
  EXPECT_TRUE(Logs.Has("OnUploadFax"));
  EXPECT_TRUE(Logs.Has("Upload: converted TIFF to PDF (" + std::to_string(Stored->Image.size()) +
                       " bytes)"));
  EXPECT_TRUE(Logs.Has("Upload inserted into DB. DocID: " + Id +
                       ", RowID: " + std::to_string(Stored->RowID)));
  EXPECT_TRUE(Logs.Has("Enqueued upload for processing."));

  // The queued item is the stored row, due at once.
  ASSERT_TRUE(Intake->IsDocInQueue(Id));
  // The next intake item must be the stored row itself, carrying the converted PDF.
  TFaxInfo* Queued = Intake->GetNewItem();
  ASSERT_NE(Queued, nullptr);
  EXPECT_EQ(Queued->RowID, Stored->RowID);
  EXPECT_EQ(Queued->Image, Stored->Image);
  EXPECT_GE(Queued->GetTimestamp(), Before);

  // The viewer lists it with a thumbnail made from the PDF.
  const TJson Listed = Call("/data", TJson::object());
  ASSERT_EQ(Listed["Total"], 1);
  EXPECT_EQ(Listed["Data"][0]["DocumentID"], Id);
  EXPECT_FALSE(Call("/getthumbnail", WithId(Id))["Image"].get<std::string>().empty());
}

TEST_F(ViewerRoutes, UploadedPdfKeepsItsNameAndGetsItsPageText) {
  SetIntakeQueue(std::make_shared<TWorkerQueue>(10));
  const TBytes Pdf = test::ReadFixture("text2.pdf");
  // Forward-slash folders are stripped too. A PDF keeps its name, case and bytes, and its text
  // layer is extracted into PageText.
  const std::string Id = Call("/upload", UploadRequest("folder/sub/Letter.PDF", Pdf))["DocumentID"];
  const auto Stored = Store->GetDocByDocumentID(Id);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->GetName(), "Letter.PDF");
  EXPECT_EQ(Stored->SourceFilename, "Letter.PDF");
  EXPECT_EQ(Stored->Image, Pdf);
  EXPECT_NE(Stored->PageText.find("Amoxicillin 500 mg"), std::string::npos);
  // A PDF upload has no conversion line, only the receipt.
  EXPECT_EQ(History(Id), std::vector<std::string>{"Received via upload: Letter.PDF"});

  // A picture is stored as it came, with no page text.
  const TBytes Jpeg = test::ReadFixture("sample.jpg");
  // A JPEG is neither converted nor given page text.
  const std::string PictureId = Call("/upload", UploadRequest("photo.jpeg", Jpeg))["DocumentID"];
  const auto Picture = Store->GetDocByDocumentID(PictureId);
  EXPECT_EQ(Picture->Image, Jpeg);
  EXPECT_EQ(Picture->GetName(), "photo.jpeg");
  EXPECT_EQ(Picture->PageText, "");
}

TEST_F(ViewerRoutes, UploadedPdfWithoutReadableTextIsStillTakenIn) {
  SetIntakeQueue(std::make_shared<TWorkerQueue>(10));
  const TBytes Damaged = test::ReadFixture("damaged.pdf");
  const std::string Id = Call("/upload", UploadRequest("broken.pdf", Damaged))["DocumentID"];
  const auto Stored = Store->GetDocByDocumentID(Id);
  ASSERT_NE(Stored, nullptr);
  EXPECT_EQ(Stored->Image, Damaged);
  EXPECT_EQ(Stored->PageText, "");
  // Text extraction fails on the damaged fixture, but the upload still succeeds. A second history
  // line records the failure, and the document is still stored and queued.
  const auto Lines = History(Id);
  ASSERT_EQ(Lines.size(), 2u);
  // rfind with position 0 tests only whether the line starts with the prefix.
  EXPECT_EQ(Lines[1].rfind("PDF text extraction failed: ", 0), 0u) << Lines[1];
  EXPECT_TRUE(GetIntakeQueue()->IsDocInQueue(Id));
}

TEST_F(ViewerRoutes, UploadRefusesWhatThePipelineCannotTakeAndStoresNothing) {
  auto Intake = std::make_shared<TWorkerQueue>(10);
  SetIntakeQueue(Intake);
  const TBytes Jpeg = test::ReadFixture("sample.jpg");
  // The frame limit comes from the inference settings, so the too-many-frames case uses MaxPages +
  // 1 whatever that setting is.
  const int MaxPages = GetTavikBackendSettings().MaxPages;
  const std::string TooLarge =
      "File too large: the limit is " + std::to_string(kMaxUploadBytes) + " bytes";
  const struct {
    std::string Name;
    TJson Request;
    std::string Failure;
  } Cases[] = {
      {"gif", UploadRequest("notes.gif", Jpeg), "Unsupported file type: .gif"},
      {"no extension", UploadRequest("scan", Jpeg), "Unsupported file type: "},
      {"extension only in the folder", UploadRequest("dir.pdf/scan", Jpeg),
       "Unsupported file type: "},
      {"no file name", TJson{{"FileContent", Base64Encode(Jpeg)}}, "Filename is required"},
      {"empty file name", UploadRequest("", Jpeg), "Filename is required"},
      {"no content", TJson{{"Filename", "a.pdf"}}, "FileContent is required"},
      {"empty content", UploadRequest("a.pdf", TBytes{}), "FileContent is required"},
      {"content not text", TJson{{"Filename", "a.pdf"}, {"FileContent", 12}},
       "\"FileContent\" is not a text value"},
      {"not Base64", TJson{{"Filename", "a.pdf"}, {"FileContent", "%%%not base64%%%"}},
       "FileContent is not valid Base64"},
      {"text named PDF", UploadRequest("a.pdf", TBytes{'h', 'e', 'l', 'l', 'o'}),
       "Unsupported file content: not a PDF, TIFF, JPEG, PNG or BMP"},
      {"picture above the pixel bound", UploadRequest("big.bmp", BmpHeader(20000, 20000)),
       "Image too large: 20000 x 20000"},
      {"TIFF frame above the pixel bound", UploadRequest("big.tif", HugeFrameTiff(20000)),
       "TIFF frame too large: 20000 x 20000"},
      {"TIFF above max_pages", UploadRequest("many.tiff", test::BlankFramesTiff(MaxPages + 1)),
       "TIFF has " + std::to_string(MaxPages + 1) + " frames, above [inference] max_pages " +
           std::to_string(MaxPages)},
      {"content above the upload bound",
       TJson{{"Filename", "a.pdf"},
             {"FileContent", std::string(static_cast<size_t>(kMaxUploadBytes / 3 * 4 + 8), 'A')}},
       TooLarge},
  };
  for (const auto& Case : Cases)
    EXPECT_EQ(Failure("/upload", Case.Request), Case.Failure) << Case.Name;
  // Every case left nothing stored and nothing queued.
  EXPECT_EQ(Store->GetDocCount(""), 0);
  EXPECT_TRUE(Intake->IsEmpty());
}

TEST_F(ViewerRoutes, UploadWhileTheIntakeQueueIsFullKeepsTheDocumentForRestart) {
  // Capacity 1 with one filler item, so the upload finds the queue full.
  auto Intake = std::make_shared<TWorkerQueue>(1);
  SetIntakeQueue(Intake);
  auto Filler = std::make_unique<TFaxInfo>();
  Filler->SetDocumentID("filler");
  ASSERT_TRUE(Intake->EnqueueItem(Filler));

  std::string Id;
  try {
    Call("/upload", UploadRequest("late.jpg", test::ReadFixture("sample.jpg")));
    // FAIL returns from the test body without throwing, so reaching it ends the test here and not
    // in the catch below.
    FAIL() << "a full queue must fail the upload";
  } catch (const std::exception& Error) {
    const std::string Message = Error.what();
    const std::string Head = "Worker queue is full; document ";
    const std::string Tail = " saved \xE2\x80\x94 use Restart when queue clears";
    ASSERT_EQ(Message.rfind(Head, 0), 0u) << Message;
    ASSERT_GT(Message.size(), Head.size() + Tail.size());
    EXPECT_EQ(Message.substr(Message.size() - Tail.size()), Tail);
    // The new document's id is read from the message, between the fixed head and tail.
    Id = Message.substr(Head.size(), Message.size() - Head.size() - Tail.size());
  }
  EXPECT_TRUE(
      Logs.Has("Upload enqueue rejected (queue full); DB row " + Id + " retained for /restart"));
  const TJson Listed = Call("/data", TJson::object());
  ASSERT_EQ(Listed["Total"], 1);
  EXPECT_EQ(Listed["Data"][0]["DocumentID"], Id);
  // The document is kept in the store and listed, but not queued.
  EXPECT_FALSE(Intake->IsDocInQueue(Id));

  // Once the queue has room, Restart queues the kept document.
  Intake->Clear();
  // Clear makes room, and Restart answers OK and queues the kept document.
  EXPECT_EQ(Call("/restart", WithId(Id)), TJson({{"Status", "OK"}, {"DocumentID", Id}}));
  EXPECT_TRUE(Intake->IsDocInQueue(Id));
}

// While the service starts, the HTTP server answers before the intake queue exists: an
// upload waits a few seconds for it and is queued once it comes.
TEST_F(ViewerRoutes, UploadWhileTheServiceStartsIsQueuedOnceTheIntakeQueueComes) {
  auto Arriving = std::make_shared<TWorkerQueue>(10);
  // SetUp left no intake queue. A second thread publishes one after 800 ms while the upload is
  // still waiting, and the call must then succeed.
  std::thread Starter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    SetIntakeQueue(Arriving);
  });
  const TJson Answer = Call("/upload", UploadRequest("early.png", test::ReadFixture("alpha.png")));
  Starter.join();
  ASSERT_EQ(Answer["Status"], "OK");
  const std::string Id = Answer["DocumentID"];
  EXPECT_NE(Store->GetDocByDocumentID(Id), nullptr);
  EXPECT_TRUE(Arriving->IsDocInQueue(Id));
  EXPECT_TRUE(Logs.Has("Enqueued upload for processing."));
}

// No queue within the wait: the stored document is kept and the client told so, with its
// id, instead of an OK for a document nothing would ever process.
TEST_F(ViewerRoutes, UploadWhenTheIntakeQueueNeverComesFailsNamingTheStoredDocument) {
  const auto Started = std::chrono::steady_clock::now();
  const std::string Message =
      Failure("/upload", UploadRequest("early.png", test::ReadFixture("alpha.png")));
  // Bounds how long the upload waits for a queue that never comes.
  EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(10));
  const std::string Head = "Worker queue is not ready; document ";
  const std::string Tail = " saved \xE2\x80\x94 use Restart when the service has started";
  ASSERT_EQ(Message.rfind(Head, 0), 0u) << Message;
  ASSERT_GT(Message.size(), Head.size() + Tail.size()) << Message;
  EXPECT_EQ(Message.substr(Message.size() - Tail.size()), Tail);
  const std::string Id = Message.substr(Head.size(), Message.size() - Head.size() - Tail.size());
  EXPECT_NE(Store->GetDocByDocumentID(Id), nullptr) << Id;
  EXPECT_TRUE(Logs.Has("WARNING: GlobalWorkerQueue not ready, file stored in DB but not queued."));

  // Once the service has started, Restart queues the kept document.
  PublishQueues();
  EXPECT_EQ(Call("/restart", WithId(Id)), TJson({{"Status", "OK"}, {"DocumentID", Id}}));
  EXPECT_TRUE(Intake->IsDocInQueue(Id));
}

// ---- restart and resend ----

TEST_F(ViewerRoutes, RestartResetsTheDocumentAndQueuesItForRecognition) {
  PublishQueues();
  // A fresh finished document for each value of Force, so the two runs do not share state.
  for (const bool Force : {false, true}) {
    const std::string Id = StoreFinishedDoc("101,102");
    TJson Request = WithId(Id);
    if (Force) Request["Force"] = true;
    EXPECT_EQ(Call("/restart", Request), TJson({{"Status", "OK"}, {"DocumentID", Id}}));

    const auto Stored = Store->GetDocByDocumentID(Id);
    EXPECT_FALSE(Stored->GetScannerStatus());
    EXPECT_EQ(Stored->ScannerReport, "");
    EXPECT_FALSE(Stored->GetUplinkStatus());
    EXPECT_EQ(Stored->UplinkMessage, "");
    EXPECT_EQ(Stored->State, TFaxState::None);
    EXPECT_EQ(Stored->GetRetryCount(), 0);
    EXPECT_EQ(Stored->TodoIds, "101,102");

    ASSERT_TRUE(Intake->IsDocInQueue(Id));
    TFaxInfo* Queued = Intake->GetNewItem();
    ASSERT_NE(Queued, nullptr);
    EXPECT_EQ(Queued->GetDocumentID(), Id);
    // Force is carried to the queued item, so a forced restart may send again although to-dos
    // exist.
    EXPECT_EQ(Queued->AllowDuplicateUplink, Force);
    EXPECT_EQ(Queued->Image, test::ReadFixture("text2.pdf"));
    // Cleared so the next iteration's document is the only item in the intake queue.
    Intake->Clear();

    const std::string ForceText = Force ? "True" : "False";
    EXPECT_TRUE(Logs.Has("Restart requested for DocID: " + Id +
                         " (RowID: " + std::to_string(Stored->RowID) + ", force=" + ForceText +
                         ", todoids=101,102)"));
    EXPECT_TRUE(Logs.Has("Restart enqueued for DocID: " + Id));
    const std::vector<std::string> ForcedLine{
        "Restart requested WITH force: the existing Kroll ToDo(s) 101,102 will not stop a second "
        "send"};
    // A history line is written only when Force is set. An unforced restart leaves the history
    // empty.
    EXPECT_EQ(History(Id), Force ? ForcedLine : std::vector<std::string>{}) << ForceText;
  }
}

TEST_F(ViewerRoutes, ResendQueuesARecognisedDocumentForTheUplink) {
  PublishQueues();
  const std::string Id = StoreFinishedDoc("555");
  // Force given as the string "true" is accepted as a Boolean.
  EXPECT_EQ(Call("/resend", TJson{{"DocumentID", Id}, {"Force", "true"}}),
            TJson({{"Status", "OK"}, {"DocumentID", Id}}));
  const auto Stored = Store->GetDocByDocumentID(Id);
  // Unlike Restart, Resend keeps the recognition result and moves the document to the Uplink
  // state, ready to be sent again.
  EXPECT_TRUE(Stored->GetScannerStatus());  // the recognition result is what is sent again
  EXPECT_NE(Stored->ScannerReport, "");
  EXPECT_FALSE(Stored->GetUplinkStatus());
  EXPECT_EQ(Stored->UplinkMessage, "");
  EXPECT_EQ(Stored->State, TFaxState::Uplink);
  EXPECT_EQ(Stored->GetRetryCount(), 0);
  // The document goes to the uplink queue only; the intake queue stays empty.
  EXPECT_TRUE(Uplink->IsDocInQueue(Id));
  EXPECT_FALSE(Intake->IsDocInQueue(Id));
  EXPECT_TRUE(Logs.Has("Resend uplink requested for DocID: " + Id +
                       " (RowID: " + std::to_string(Stored->RowID) + ", force=True, todoids=555)"));
  EXPECT_TRUE(Logs.Has("Resend uplink enqueued for DocID: " + Id));
  EXPECT_EQ(History(Id), std::vector<std::string>{"Resend requested WITH force: the existing Kroll "
                                                  "ToDo(s) 555 will not stop a second send"});
}

TEST_F(ViewerRoutes, RestartAndResendOfAQueuedDocumentChangeNothing) {
  PublishQueues();
  const struct {
    const char* Path;
    bool InUplink;
    const char* Line;
  } Cases[] = {
      {"/restart", false, "Restart no-op: doc %s already queued/processing"},
      {"/restart", true, "Restart no-op: doc %s already queued/processing"},
      {"/resend", false, "Resend no-op: doc %s already queued/processing"},
      {"/resend", true, "Resend no-op: doc %s already queued/processing"},
  };
  for (const auto& Case : Cases) {
    const std::string Id = StoreFinishedDoc("7");
    auto Held = Store->GetDocByDocumentID(Id);
    if (Case.InUplink) {
      // The item held in the uplink queue is given a send time an hour ahead.
      Held->SetSchedule(std::chrono::system_clock::now() + std::chrono::hours(1));
      ASSERT_TRUE(Uplink->Enqueue(Held));
    } else {
      ASSERT_TRUE(Intake->EnqueueItem(Held));
    }
    const std::string Before = StoredForm(Id);
    // Counts taken before the call, to show the no-op queued nothing more.
    const int32_t IntakeCount = Intake->GetTotalCount();
    const int32_t UplinkCount = Uplink->GetTotalCount();

    EXPECT_EQ(
        Call(Case.Path, TJson{{"DocumentID", Id}, {"Force", true}}),
        TJson({{"Status", "OK"}, {"DocumentID", Id}, {"Message", "Already queued for processing"}}))
        << Case.Path << Case.InUplink;
    // The stored row is unchanged, nothing was queued, and no history line was written. The answer
    // adds a Message beside the usual OK.
    EXPECT_EQ(StoredForm(Id), Before);
    EXPECT_EQ(Intake->GetTotalCount(), IntakeCount);
    EXPECT_EQ(Uplink->GetTotalCount(), UplinkCount);
    EXPECT_TRUE(History(Id).empty());
    std::string Line = Case.Line;
    // Puts the document id in place of %s in the expected log line.
    Line.replace(Line.find("%s"), 2, Id);
    EXPECT_TRUE(Logs.Has(Line)) << Line;
  }
}

TEST_F(ViewerRoutes, RestartAndResendFailures) {
  const std::string Finished = StoreFinishedDoc();
  TFaxInfo NeverScanned;
  // Stored directly with the scanner status left unset and a failure text as its report, so Resend
  // must refuse it.
  NeverScanned.SetDocumentID("never-scanned");
  NeverScanned.ScannerReport = "OCR failed";
  Store->InsertDoc(NeverScanned);

  // No queues yet.
  EXPECT_EQ(Failure("/restart", WithId(Finished)), "Worker queue is not ready");
  EXPECT_EQ(Failure("/resend", WithId(Finished)), "Uplink queue is not ready");

  PublishQueues(1, 1);
  EXPECT_EQ(Failure("/resend", WithId("never-scanned")),
            "Cannot resend to uplink: scanning has not completed successfully");
  // The refused resend left the report unchanged.
  EXPECT_EQ(Store->GetDocByDocumentID("never-scanned")->ScannerReport, "OCR failed");
  EXPECT_EQ(Failure("/restart", TJson{{"DocumentID", Finished}, {"Force", "perhaps"}}),
            "\"Force\" is not a valid Boolean value");

  // Full queues: the reset is stored, the document is not queued.
  auto IntakeFiller = std::make_unique<TFaxInfo>();
  // Capacity 1 and one filler each, so both queues are full.
  ASSERT_TRUE(Intake->EnqueueItem(IntakeFiller));
  auto UplinkFiller = std::make_unique<TFaxInfo>();
  UplinkFiller->SetSchedule(std::chrono::system_clock::now() + std::chrono::hours(1));
  ASSERT_TRUE(Uplink->Enqueue(UplinkFiller));

  EXPECT_EQ(Failure("/restart", WithId(Finished)), "Worker queue is full; try again later");
  EXPECT_FALSE(Intake->IsDocInQueue(Finished));
  // The reset was written before the enqueue failed: the state is already None although nothing
  // was queued.
  EXPECT_EQ(Store->GetDocByDocumentID(Finished)->State, TFaxState::None);

  const std::string Scanned = StoreFinishedDoc();
  EXPECT_EQ(Failure("/resend", WithId(Scanned)), "Uplink queue is full; try again later");
  EXPECT_FALSE(Uplink->IsDocInQueue(Scanned));
  // The same order applies to Resend: the Uplink state is stored and the enqueue then fails.
  EXPECT_EQ(Store->GetDocByDocumentID(Scanned)->State, TFaxState::Uplink);
}

// ---- history and reconciliation ----

TEST_F(ViewerRoutes, LogListsTheHistoryAfterTheGivenLine) {
  const std::string Id = StoreDoc("history.jpg");
  DocLog(Id, "first");
  DocLog(Id, "second");
  DocLog(Id, "third");
  // A line for another document proves that /getlog filters by id.
  DocLog(StoreDoc("other.jpg"), "someone else's");
  const TDocLogList Entries = Store->GetDocLogs(Id, 0);
  ASSERT_EQ(Entries.size(), 3u);
  const int32_t First = Entries[0].Id, Second = Entries[1].Id, Last = Entries[2].Id;

  const TJson All = Call("/getlog", WithId(Id));
  ASSERT_EQ(All["Lines"].size(), 3u);
  EXPECT_EQ(All["Lines"][0], TJson({{"Id", First}, {"Ts", Entries[0].Ts}, {"Message", "first"}}));
  EXPECT_EQ(All["Lines"][2]["Message"], "third");
  // LastId is the id of the last line returned.
  EXPECT_EQ(All["LastId"], Last);

  const struct {
    TJson AfterId;
    std::vector<std::string> Messages;
    int32_t LastId;
  } Cases[] = {
      {First, {"second", "third"}, Last},
      {std::to_string(Second), {"third"}, Last},
      {Last, {}, Last},
      {Last + 100, {}, Last + 100},
      {nullptr, {"first", "second", "third"}, Last},
  };
  for (const auto& Case : Cases) {
    const TJson Answer = Call("/getlog", TJson{{"DocumentID", Id}, {"AfterId", Case.AfterId}});
    std::vector<std::string> Messages;
    for (const TJson& Line : Answer["Lines"]) Messages.push_back(Line["Message"]);
    EXPECT_EQ(Messages, Case.Messages) << Case.AfterId.dump();
    EXPECT_EQ(Answer["LastId"], Case.LastId) << Case.AfterId.dump();
  }
  // An unknown document answers no lines and echoes AfterId as LastId, without failing.
  EXPECT_EQ(Call("/getlog", TJson{{"DocumentID", "no-such-doc"}, {"AfterId", 5}}),
            TJson({{"Lines", TJson::array()}, {"LastId", 5}}));
  EXPECT_EQ(Failure("/getlog", TJson{{"DocumentID", Id}, {"AfterId", "abc"}}),
            "\"AfterId\" is not a valid integer value");
  // 4294967296 is 2^32, outside the 32-bit range, and is refused like text.
  EXPECT_EQ(Failure("/getlog", TJson{{"DocumentID", Id}, {"AfterId", 4294967296}}),
            "\"AfterId\" is not a valid integer value");
}

TEST_F(ViewerRoutes, ReconcileShowsTheDocumentsRowsAfterSeedingThem) {
  TReconcileStore& Model = PublishReconcileStore();
  const std::string Changes =
      "{\"fields\":[{\"field\":\"qty\",\"sent\":\"30\",\"filled\":\"60\"}]}";
  // Each row gives the to-do id, the state number, the check count, the checked and resolved
  // dates, and the change text.
  Model.Rows = {
      {"101", 0, 2, "2026-12-01 10:00:00", "", ""},
      {"102", 1, 3, "2026-12-02 11:00:00", "2026-12-02 11:00:00", Changes},
      {"103", 2, 9, "2026-12-03 12:00:00", "", "not json {"},
      {"104", 7, 0, "", "", "[1,2]"},
  };
  const TJson Answer = Call("/getreconcile", WithId("doc-1"));
  // The route seeds the document's reconciliation rows before reading them.
  EXPECT_EQ(Model.Calls, (std::vector<std::string>{"SeedReconciliationForDoc(doc-1)",
                                                   "GetReconciliationsByDoc(doc-1)"}));
  // State numbers map 0 to pending, 1 to reconciled and 2 to never_resolved; 7 is shown as
  // pending. Change text that parses goes under Changes, including the array [1,2]. Text that does
  // not parse goes under ChangesRaw as a string. Empty text adds neither key.
  const TJson Expected = TJson::parse(R"({"Rows":[
      {"TodoId":"101","State":"pending","CheckCount":2,"CheckedDate":"2026-12-01 10:00:00","ResolvedDate":""},
      {"TodoId":"102","State":"reconciled","CheckCount":3,"CheckedDate":"2026-12-02 11:00:00",
       "ResolvedDate":"2026-12-02 11:00:00",
       "Changes":{"fields":[{"field":"qty","sent":"30","filled":"60"}]}},
      {"TodoId":"103","State":"never_resolved","CheckCount":9,"CheckedDate":"2026-12-03 12:00:00",
       "ResolvedDate":"","ChangesRaw":"not json {"},
      {"TodoId":"104","State":"pending","CheckCount":0,"CheckedDate":"","ResolvedDate":"","Changes":[1,2]}]})");
  EXPECT_EQ(Answer, Expected);

  Model.Rows.clear();
  // No rows gives an empty Rows array.
  EXPECT_EQ(Call("/getreconcile", WithId("doc-2")), TJson({{"Rows", TJson::array()}}));
}

TEST_F(ViewerRoutes, ReconcileAccuracyIsTheStoresObjectOrAnEmptyOne) {
  TReconcileStore& Model = PublishReconcileStore();
  const std::string Object =
      R"({"Totals":{"resolved":4,"fields":{"qty":{"changed":1}}},"Classes":[{"class":1}]})";
  const struct {
    std::string StoreText;
    TJson Answer;
  } Cases[] = {
      {Object, TJson::parse(Object)},
      {"[]", TJson::parse(R"({"Totals":{},"Classes":[]})")},
      {"", TJson::parse(R"({"Totals":{},"Classes":[]})")},
      {"{\"Totals\":", TJson::parse(R"({"Totals":{},"Classes":[]})")},
      {std::string(100, '[') + std::string(100, ']'),
       TJson::parse(R"({"Totals":{},"Classes":[]})")},
  };
  for (const auto& Case : Cases) {
    Model.Accuracy = Case.StoreText;
    Model.Calls.clear();
    EXPECT_EQ(Call("/getreconcileaccuracy", TJson::object()), Case.Answer) << Case.StoreText;
    // Every call seeds with a window of 0 and then reads the figures.
    EXPECT_EQ(Model.Calls,
              (std::vector<std::string>{"SeedReconciliation(0)", "GetReconciliationAccuracyJson"}));
  }
  // The store's own failure reaches the caller as it is.
  Model.Failure = "GetReconciliationAccuracyJson is not implemented";
  EXPECT_EQ(Failure("/getreconcileaccuracy", TJson::object()),
            "GetReconciliationAccuracyJson is not implemented");
}

TEST_F(ViewerRoutes, ReconcileRoutesReadTheStoresRowsAndFigures) {
  TFaxInfo Doc;
  Doc.SetDocumentID("sent-doc");
  // Two to-do ids, and a scanner report whose document class shows up in the accuracy figures
  // later.
  Doc.TodoIds = "201,202";
  Doc.ScannerReport = R"({"document_class": {"id": 3, "description": "New Rx"}})";
  Doc.SetScannerStatus(true);
  Store->InsertDoc(Doc);

  // The document's to-dos are seeded by the view itself.
  const TJson Seeded = Call("/getreconcile", WithId("sent-doc"));
  ASSERT_EQ(Seeded["Rows"].size(), 2u);
  for (const TJson& Row : Seeded["Rows"]) {
    EXPECT_EQ(Row["State"], "pending");
    EXPECT_EQ(Row["CheckCount"], 0);
    EXPECT_FALSE(Row.contains("Changes"));
    EXPECT_FALSE(Row.contains("ChangesRaw"));
  }
  EXPECT_EQ(Seeded["Rows"][0]["TodoId"], "201");
  EXPECT_EQ(Seeded["Rows"][1]["TodoId"], "202");

  const std::string Changes =
      R"({"fields":[{"name":"qty","sent":"30","filled":"60","status":"changed"}]})";
  // Resolves to-do 201 through the store, with one changed field.
  for (const TReconcileItem& Item : Store->GetPendingReconciliations(10))
    if (Item.TodoId == "201") Store->MarkReconciliationResolved(Item.Id, "", Changes);
  const TJson Resolved = Call("/getreconcile", WithId("sent-doc"));
  ASSERT_EQ(Resolved["Rows"].size(), 2u);
  EXPECT_EQ(Resolved["Rows"][0]["State"], "reconciled");
  // Resolving counted one check and set a resolved date, and the stored change text comes back
  // parsed.
  EXPECT_EQ(Resolved["Rows"][0]["CheckCount"], 1);
  EXPECT_NE(Resolved["Rows"][0]["ResolvedDate"], "");
  EXPECT_EQ(Resolved["Rows"][0]["Changes"], TJson::parse(Changes));
  EXPECT_EQ(Resolved["Rows"][1]["State"], "pending");

  // The figures count the resolved to-do; every document with to-dos is seeded first.
  TFaxInfo Later;
  Later.SetDocumentID("later-doc");
  Later.TodoIds = "301";
  // later-doc is stored but never viewed, so only the accuracy route can seed its to-do.
  Store->InsertDoc(Later);
  const TJson Figures = Call("/getreconcileaccuracy", TJson::object());
  // The figures count the one resolved to-do with its one changed field, and percent is 0 in that
  // case. Classes holds one entry, named from the document class in the scanner report.
  EXPECT_EQ(Figures["Totals"]["todos"], 1);
  EXPECT_EQ(Figures["Totals"]["changed"], 1);
  EXPECT_EQ(Figures["Totals"]["percent"], 0);
  ASSERT_EQ(Figures["Classes"].size(), 1u);
  EXPECT_EQ(Figures["Classes"][0]["class_description"], "New Rx");
  bool LaterSeeded = false;
  // later-doc's to-do is now pending, which shows that the accuracy route seeded every document
  // with to-dos.
  for (const TReconcileItem& Item : Store->GetPendingReconciliations(10))
    LaterSeeded = LaterSeeded || Item.DocumentID == "later-doc";
  EXPECT_TRUE(LaterSeeded);
}

}  // namespace
}  // namespace orv

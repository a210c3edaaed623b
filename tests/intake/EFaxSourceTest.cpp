/*
 * Exercises the eFax intake against a fake HTTPS server: timestamp parsing, the settings check,
 * listing with image download, the token cache, failures of each request and of single faxes, and
 * what becomes of fetched faxes when the queue is full or the source stops. The fixture points the
 * global eFax settings and API base at its own server and empties the token cache before each
 * test, then restores both and unpublishes any database model afterwards. Tests that publish a
 * store or start their own server rely on that teardown to leave the next test's global state
 * clean.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "fakes/FakeEFaxServer.h"
#include "intake/EFaxSource.h"
#include "intake/FaxWorkerThreads.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using namespace std::chrono;
using test::TFakeEFax;
using test::TFakeEFaxServer;
using test::TFakeHttpReply;

// The explicit length of 14 keeps the NUL and 0xFE bytes, so listings are checked to carry images
// as binary, not as C strings.
const std::string kPdf1 = std::string("%PDF-1.4 one\0\xFE", 14);
const std::string kPdf2 = "%PDF-1.4 two";
const std::string kPdf3 = "%PDF-1.4 three";

std::string Text(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

// Dereferences EncodeDateTime's result unchecked, so callers pass only valid calendar values.
TDateTime Utc(int Y, int Mo, int D, int H, int Mi, int S, int Ms = 0) {
  return *EncodeDateTime(Y, Mo, D, H, Mi, S, Ms, true);
}

class EFaxSourceTest : public ::testing::Test {
 protected:
  // FOld keeps the settings in force before the test so the destructor can put them back.
  EFaxSourceTest() : FOld(GetEFaxSettings()) {
    TEFaxSettings Settings;
    Settings.UserId = TFakeEFaxServer::kUserId;
    Settings.AppId = TFakeEFaxServer::kAppId;
    Settings.ApiKey = TFakeEFaxServer::kApiKey;
    SetEFaxSettings(Settings);
    SetEFaxApiBase(FServer.BaseUrl());
    // Emptying the cache makes each test start without a token left by an earlier one.
    ClearEFaxToken();
  }
  ~EFaxSourceTest() override {
    // Releases requests held open by silent replies before the fixture restores the settings and
    // the server goes away.
    FServer.EndSilences();
    ClearEFaxToken();
    SetEFaxApiBase(kEFaxDefaultApiBase);
    SetEFaxSettings(FOld);
    // Drops any store a test published, so it does not outlive the test's temporary directory.
    PublishDatabaseModel(nullptr);
  }

  // The three dates cover a negative offset, milliseconds at +0000 and a half-hour offset; F-200
  // has an empty caller number.
  void AddThreeFaxes() {
    FServer.AddFax({"F-100", "4165550101", "2026-03-01T10:00:00.000-0500", kPdf1});
    FServer.AddFax({"F-200", "", "2026-03-02T11:30:00.250+0000", kPdf2});
    FServer.AddFax({"F-300", "4165550103", "2026-03-03T12:00:00.000+0130", kPdf3});
  }

  // Names keeps list order, so comparisons check the order as well as the ids.
  static std::vector<std::string> Names(const TFaxInfoList& List) {
    std::vector<std::string> Out;
    for (const auto& Item : List) Out.push_back(Item->GetName());
    return Out;
  }

  test::TTrustTestRoot FTrust;
  // Captures log lines for the whole test; tests also open local captures to check one step's
  // lines alone.
  test::TLogCapture FLog;
  TFakeEFaxServer FServer;
  TEFaxSettings FOld;
};
using EFaxSource = EFaxSourceTest;

// Offsets are subtracted to reach UTC: 10:00-0500 is 15:00, 10:00+0130 is 08:30, and 23:30-0100
// rolls over into the next day at 00:30. A space in place of the sign reads like "+", and trailing
// text is ignored.
TEST_F(EFaxSource, TimestampTable) {
  struct TCase {
    const char* Text;
    bool Parses;
    TDateTime Expected;
  };
  const TCase Cases[] = {
      {"2026-03-01T10:00:00.000-0500", true, Utc(2026, 3, 1, 15, 0, 0)},
      {"2026-03-01T10:00:00.000+0130", true, Utc(2026, 3, 1, 8, 30, 0)},
      {"2026-03-01 23:30:00.250+0000", true, Utc(2026, 3, 1, 23, 30, 0, 250)},
      {"2026-03-01T23:30:00.000-0100", true, Utc(2026, 3, 2, 0, 30, 0)},
      {"2026-03-01T10:00:00.000 0500", true, Utc(2026, 3, 1, 5, 0, 0)},
      {"2026-03-01T10:00:00.000-0500 trailing", true, Utc(2026, 3, 1, 15, 0, 0)},
      {"2026-03-01T10:00:00.000Z", false, {}},
      {"2026-03-01T10:00:00.000+05:00", false, {}},
      {"2026-03-01T10:00:00.000", false, {}},
      {"2026-03-01T10:00:00Z", false, {}},
      {"2026-13-01T10:00:00.000+0000", false, {}},
      {"2026/03/01T10:00:00.000+0000", false, {}},
      {"", false, {}},
  };
  for (const TCase& Case : Cases) {
    if (Case.Parses) {
      EXPECT_EQ(ParseEFaxTimestamp(Case.Text), Case.Expected) << Case.Text;
    } else {
      EXPECT_THROW(ParseEFaxTimestamp(Case.Text), std::runtime_error) << Case.Text;
    }
  }
  // The message for input that stops after the date is checked word for word.
  try {
    ParseEFaxTimestamp("2026-03-01");
    ADD_FAILURE();
  } catch (const std::runtime_error& Error) {
    EXPECT_STREQ(Error.what(), "Invalid date format");
  }
}

TEST_F(EFaxSource, ConfiguredNeedsAllFourSettings) {
  // Defaults satisfy Configured, so each loop pass tests exactly one field cleared.
  EXPECT_TRUE(TEFaxSettings().Configured());
  // Pointers to members let one loop clear UserId, AppId, ApiKey and Phone in turn.
  for (std::string TEFaxSettings::*Field : {&TEFaxSettings::UserId, &TEFaxSettings::AppId,
                                            &TEFaxSettings::ApiKey, &TEFaxSettings::Phone}) {
    TEFaxSettings Missing;
    Missing.*Field = "";
    EXPECT_FALSE(Missing.Configured());
  }
}

TEST_F(EFaxSource, ListingFetchesEveryNewFaxWithItsImage) {
  AddThreeFaxes();
  const TFaxInfoList List = ListEFaxFaxes(false);
  ASSERT_EQ(Names(List), (std::vector<std::string>{"F-100", "F-200", "F-300"}));
  const TFaxInfo& First = *List[0];
  EXPECT_EQ(Text(First.Image), kPdf1);
  EXPECT_EQ(First.SourceFilename, "F-100");
  // FaxNumber and SourceFilename both come from the fax id, not from the caller number.
  EXPECT_EQ(First.FaxNumber, "F-100");
  EXPECT_EQ(First.CallerNumber, "4165550101");
  EXPECT_EQ(First.PageCount, 1);
  EXPECT_EQ(First.FaxDate, Utc(2026, 3, 1, 15, 0, 0));
  EXPECT_EQ(First.State, TFaxState::None);
  EXPECT_EQ(List[1]->CallerNumber, "");
  // 12:00+0130 becomes 10:30 UTC.
  EXPECT_EQ(List[2]->FaxDate, Utc(2026, 3, 3, 10, 30, 0));
  // The streamed message is evaluated only when the check fails, so front() is reached only on a
  // non-empty list.
  EXPECT_TRUE(FServer.Refusals().empty()) << FServer.Refusals().front();
  // Their images were downloaded, so they are not listed again; with DownloadViewed they are.
  EXPECT_TRUE(ListEFaxFaxes(false).empty());
  EXPECT_EQ(ListEFaxFaxes(true).size(), 3u);
  // One token serves all three listings.
  EXPECT_EQ(FServer.Tokens(), 1);
}

// Slashes, spaces, dot segments, "?", "#", "%" and UTF-8 must arrive at the server exactly as the
// id, showing the id is escaped into a single path segment.
TEST_F(EFaxSource, TheFaxIdIsSentAsOnePathSegment) {
  const std::vector<std::string> Ids = {"a/b c", "../../tokens", "..", "x?y#z%41", "\xC3\xA9"};
  for (const std::string& Id : Ids) FServer.AddFax({Id, "", "", kPdf2});
  const TFaxInfoList List = ListEFaxFaxes(false);
  EXPECT_EQ(Names(List), Ids);
  EXPECT_EQ(FServer.ImageRequests(), Ids);
  EXPECT_TRUE(FServer.Refusals().empty()) << FServer.Refusals().front();
}

TEST_F(EFaxSource, ATokenIsReusedUntil100SecondsBeforeItsEnd) {
  FServer.SetTokenLife(3600);
  ListEFaxFaxes(false);
  ListEFaxFaxes(false);
  EXPECT_EQ(FServer.Tokens(), 1);

  // Three seconds of life left before the renewal margin.
  FServer.SetTokenLife(103);
  ClearEFaxToken();
  ListEFaxFaxes(false);
  EXPECT_TRUE(IsEFaxTokenValid());
  ListEFaxFaxes(false);
  EXPECT_EQ(FServer.Tokens(), 2);
  EXPECT_TRUE(test::WaitUntil([] { return !IsEFaxTokenValid(); }, seconds(10)));
  ListEFaxFaxes(false);
  EXPECT_EQ(FServer.Tokens(), 3);
  // Listings per token: two with the first, two with the second, one with the third, five in all.
  EXPECT_EQ(FServer.Count("list"), 5);

  // Without "expires_in" a token lasts an hour.
  FServer.SetTokenLife(-1);
  ClearEFaxToken();
  AuthenticateEFax();
  EXPECT_TRUE(IsEFaxTokenValid());

  // Another account's token is not used.
  TEFaxSettings Other = GetEFaxSettings();
  Other.AppId = "another-app";
  SetEFaxSettings(Other);
  EXPECT_FALSE(IsEFaxTokenValid());
}

// The running source and the administration's connection test each fetch a token of
// their own, at times that interleave: the source goes on with the token it got first.
TEST_F(EFaxSource, ATokenStaysGoodWhileTheConnectionTestFetchesAnother) {
  // Runs the listing and the connection test side by side in time to show that each keeps its own
  // token.
  AddThreeFaxes();
  AuthenticateEFax();
  ASSERT_TRUE(IsEFaxTokenValid());
  int32_t Pending = 0;
  std::string Message;
  EXPECT_TRUE(TestEFaxConnection(Pending, Message)) << Message;
  // Pending counts the three undownloaded faxes without fetching them, so the listing still finds
  // all three.
  EXPECT_EQ(Pending, 3);
  EXPECT_EQ(Names(ListEFaxFaxes(false)), (std::vector<std::string>{"F-100", "F-200", "F-300"}));
  EXPECT_EQ(FServer.Tokens(), 2);
  EXPECT_TRUE(FServer.Refusals().empty()) << FServer.Refusals().front();
}

// Covers an HTTP 401, a 200 with no access_token, and a 200 that is not JSON; the last two log the
// same line.
TEST_F(EFaxSource, AFailedAuthenticationListsNothingAndIsTriedAgain) {
  struct TCase {
    TFakeHttpReply Reply;
    std::string Line;
  };
  const TCase Cases[] = {
      {TFakeHttpReply::Json(401, "{}"), "eFax: authentication exception: HTTP error 401"},
      {TFakeHttpReply::Json(200, R"({"token_type":"Bearer"})"),
       "eFax: authentication failed (HTTP 200)"},
      {TFakeHttpReply::Text(200, "<html>"), "eFax: authentication failed (HTTP 200)"},
  };
  AddThreeFaxes();
  for (const TCase& Case : Cases) {
    test::TLogCapture Log;
    // Each scripted reply is used up by its case: the listing at the end gets a real token and all
    // three faxes.
    FServer.Script("token", "", Case.Reply);
    EXPECT_TRUE(ListEFaxFaxes(false).empty());
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{Case.Line});
    // A failed authentication leaves no token cached, so the next listing asks again.
    EXPECT_FALSE(IsEFaxTokenValid());
  }
  EXPECT_EQ(FServer.Count("list"), 0);
  EXPECT_EQ(ListEFaxFaxes(false).size(), 3u);
}

// A non-JSON 200 and a 202 yield an empty list without any log line; the other failures log one
// line each.
TEST_F(EFaxSource, AFailedListRequestListsNothing) {
  struct TCase {
    TFakeHttpReply Reply;
    std::vector<std::string> Lines;
  };
  const TCase Cases[] = {
      {TFakeHttpReply::Json(500, "{}"), {"eFax: list faxes failed: HTTP error 500"}},
      {TFakeHttpReply::Json(200, R"({"items":[]})"),
       {"eFax: unexpected list response (no \"faxes\" array)"}},
      {TFakeHttpReply::Text(200, "<html>"), {}},
      {TFakeHttpReply::Json(202, "{}"), {}},
      {TFakeHttpReply::Json(200, "[]"), {"eFax: list faxes failed: JSON reply is not an object"}},
  };
  AddThreeFaxes();
  for (const TCase& Case : Cases) {
    test::TLogCapture Log;
    FServer.Script("list", "", Case.Reply);
    EXPECT_TRUE(ListEFaxFaxes(false).empty()) << Case.Reply.Body;
    EXPECT_EQ(Log.Lines(), Case.Lines) << Case.Reply.Body;
  }
  // No image is fetched after any list failure.
  EXPECT_EQ(FServer.Count("image"), 0);
}

// A fresh server per case keeps scripts and download marks from leaking between cases; the faulty
// fax in the middle is dropped or kept alone while its neighbours are always listed.
TEST_F(EFaxSource, EachFaxIsHandledOnItsOwn) {
  struct TCase {
    const char* Name;
    TFakeEFax Fax;
    TFakeHttpReply Reply;  // scripted for its image when its status is not 0
    bool Listed;
    std::string Line;
  };
  const TCase Cases[] = {
      {"image 404",
       {"F-404", "", "2026-03-01T10:00:00.000+0000", kPdf2},
       TFakeHttpReply::Json(404, "{}"),
       false,
       "Exception during the retrieving fax image: HTTP error 404"},
      {"image 500",
       {"F-500", "", "2026-03-01T10:00:00.000+0000", kPdf2},
       TFakeHttpReply::Json(500, "{}"),
       false,
       "Exception during the retrieving fax image: HTTP error 500"},
      {"no image field",
       {"F-NOI", "", "2026-03-01T10:00:00.000+0000", kPdf2},
       TFakeHttpReply::Json(200, R"({"fax_id":"F-NOI"})"),
       false,
       "eFax: image response for fax F-NOI has no \"image\" field"},
      {"image not json",
       {"F-TXT", "", "2026-03-01T10:00:00.000+0000", kPdf2},
       TFakeHttpReply::Text(200, "<html>"),
       false,
       "eFax: image GET failed for fax F-TXT (HTTP 200)"},
      {"zulu time",
       {"F-Z", "", "2026-03-01T10:00:00.000Z", kPdf2},
       TFakeHttpReply::Json(0, ""),
       true,
       "eFax: unparseable completed_timestamp for fax F-Z (Invalid zone offset: 'Z'); using "
       "current "
       "time"},
      {"no fax id",
       {"", "", "", kPdf2},
       TFakeHttpReply::Json(0, ""),
       false,
       "Fax is not recognized; fax_id is empty."},
  };
  for (const TCase& Case : Cases) {
    test::TFakeEFaxServer Server;
    SetEFaxApiBase(Server.BaseUrl());
    ClearEFaxToken();
    Server.AddFax({"F-1", "", "2026-03-01T10:00:00.000+0000", kPdf1});
    Server.AddFax(Case.Fax);
    Server.AddFax({"F-3", "", "2026-03-01T10:00:00.000+0000", kPdf3});
    // Status 0 means the fax's image route is left unscripted.
    if (Case.Reply.Status != 0) Server.Script("image", Case.Fax.FaxId, Case.Reply);
    test::TLogCapture Log;
    const auto Before = system_clock::now();
    const TFaxInfoList List = ListEFaxFaxes(false);
    std::vector<std::string> Expected = {"F-1"};
    if (Case.Listed) Expected.push_back(Case.Fax.FaxId);
    Expected.push_back("F-3");
    EXPECT_EQ(Names(List), Expected) << Case.Name;
    EXPECT_EQ(Log.Lines(), std::vector<std::string>{Case.Line}) << Case.Name;
    if (Case.Listed) {
      // An unparseable timestamp is replaced by the time of the listing, so the date must fall
      // between Before and now.
      EXPECT_GE(List[1]->FaxDate, Before) << Case.Name;
      EXPECT_LE(List[1]->FaxDate, system_clock::now()) << Case.Name;
    }
  }
}

TEST_F(EFaxSource, FaxesTheFullQueueRefusesAreStoredForARestart) {
  test::TTempDir Dir;
  TSQLiteModel& Store = test::PublishSqliteStore(Dir.File("store.db"), "key");
  AddThreeFaxes();
  // A capacity of 1 takes the first fax and refuses the other two.
  TWorkerQueue Queue(1);
  TFaxInfoList List = ListEFaxFaxes(false);
  ASSERT_EQ(List.size(), 3u);
  ASSERT_TRUE(Queue.EnqueueItem(List[0]));
  std::vector<std::string> Stored;
  for (size_t Index = 1; Index < List.size(); ++Index) {
    // Source is set before storing, as the worker does for eFax items.
    List[Index]->Source = TWorkItemSource::wsEFax;
    ASSERT_FALSE(Queue.EnqueueItem(List[Index]));
    const std::string Name = List[Index]->GetName();
    EXPECT_TRUE(StoreRefusedEFax(std::move(List[Index])));
    const auto Lines = FLog.Lines();
    ASSERT_FALSE(Lines.empty());
    const std::string Prefix = "EFax worker: queue full, fax " + Name + " saved to DB (doc ";
    ASSERT_EQ(Lines.back().rfind(Prefix, 0), 0u) << Lines.back();
    // The 36 characters after the prefix are the document id in GUID text form, used below to read
    // the row back.
    Stored.push_back(Lines.back().substr(Prefix.size(), 36));
  }
  ASSERT_EQ(Stored.size(), 2u);
  const auto Second = Store.GetDocByDocumentID(Stored[0]);
  ASSERT_TRUE(Second);
  EXPECT_EQ(Second->GetName(), "F-200");
  EXPECT_EQ(Text(Second->Image), kPdf2);
  EXPECT_GT(Second->RowID, 0);
  const auto Third = Store.GetDocByDocumentID(Stored[1]);
  ASSERT_TRUE(Third);
  EXPECT_EQ(Text(Third->Image), kPdf3);
  EXPECT_NE(Stored[0], Stored[1]);
}

// Without a store the refused fax is dropped and named; with a store whose file cannot be opened
// the save fails and is logged exactly once.
TEST_F(EFaxSource, ARefusedFaxWithoutAWorkingStoreIsReported) {
  test::TTempDir Dir;
  auto Item = [] {
    auto Made = std::make_unique<TFaxInfo>();
    Made->SetName("F-9");
    Made->Image = {1, 2, 3};
    return Made;
  };
  PublishDatabaseModel(nullptr);
  EXPECT_FALSE(StoreRefusedEFax(Item()));
  EXPECT_TRUE(FLog.Has("EFax worker: queue full and no DB available, DROPPING fax F-9"));
  PublishDatabaseModel(std::make_unique<TSQLiteModel>(Dir.File("never-opened.db"), "k"));
  EXPECT_FALSE(StoreRefusedEFax(Item()));
  EXPECT_EQ(FLog.CountContaining("EFax worker: queue full and DB save failed, DROPPING fax F-9: "),
            1u);
}

// The silent reply holds the F-200 image request open; the stop arrives once the second image
// request has begun.
TEST_F(EFaxSource, AStopDuringAnImageFetchEndsTheListingAtOnce) {
  AddThreeFaxes();
  FServer.Script("image", "F-200", TFakeHttpReply::Silent());
  TEvent Stop(true);
  std::thread Stopper([&] {
    test::WaitUntil([&] { return FServer.Count("image") >= 2; });
    Stop.Set();
  });
  const auto Started = steady_clock::now();
  const TFaxInfoList List = ListEFaxFaxes(false, {&Stop});
  Stopper.join();
  // Finishing well under 5 seconds shows the held request was abandoned, not waited out.
  EXPECT_LT(steady_clock::now() - Started, seconds(5));
  EXPECT_EQ(Names(List), std::vector<std::string>{"F-100"});
  // F-300's image is never requested.
  EXPECT_EQ(FServer.Count("image"), 2);
  EXPECT_TRUE(FLog.Has("eFax: image fetch of fax F-200 abandoned at a stop; listed again unless "
                       "eFax counts it as downloaded"))
      << FLog.Text();
}

// The eFax thread stopped while it fetches the second image: the first fax, which eFax now
// counts as downloaded, was stored right after its fetch; it goes to the queue as that
// document when only the source stops, and stays in the store (state None, resumed at the
// next start) when the service stops. Either way it is stored once.
TEST_F(EFaxSource, AFaxFetchedBeforeAStopIsKeptQueuedOrStored) {
  // Each pass uses its own log, store and server, so counts do not add up across the two cases.
  for (const bool ServiceStops : {false, true}) {
    SCOPED_TRACE(ServiceStops ? "service stops" : "source stops");
    test::TLogCapture Log;
    test::TTempDir Dir;
    TSQLiteModel& Store = test::PublishSqliteStore(Dir.File("store.db"), "key");
    TFakeEFaxServer Server;
    SetEFaxApiBase(Server.BaseUrl());
    ClearEFaxToken();
    Server.AddFax({"F-100", "4165550101", "2026-03-01T10:00:00.000-0500", kPdf1});
    Server.AddFax({"F-200", "", "2026-03-02T11:30:00.250+0000", kPdf2});
    Server.AddFax({"F-300", "4165550103", "2026-03-03T12:00:00.000+0130", kPdf3});
    Server.Script("image", "F-200", TFakeHttpReply::Silent());
    TWorkerQueue Queue(10);
    TEvent Shutdown(true);
    {
      TEFaxWorkerThread Thread(&Queue, &Shutdown, 600000, false);
      ASSERT_TRUE(test::WaitUntil([&] { return Server.Count("image") >= 2; }));
      if (ServiceStops) Shutdown.Set();
    }
    // Releases the held F-200 request only once the thread is gone.
    Server.EndSilences();
    const TFaxInfoList Kept = Store.GetInProgressDocs();
    ASSERT_EQ(Names(Kept), std::vector<std::string>{"F-100"});
    EXPECT_EQ(Kept[0]->State, TFaxState::None);
    EXPECT_EQ(Kept[0]->Source, TWorkItemSource::wsEFax);
    EXPECT_EQ(Text(Kept[0]->Image), kPdf1);
    EXPECT_EQ(Log.CountContaining(": inserted into database and row ID: "), 1u) << Log.Text();
    // The store holds F-100 once in both cases, whether it went to the queue or stayed for the
    // next start.
    EXPECT_EQ(Store.GetDocCount(""), 1);
    if (ServiceStops) {
      EXPECT_EQ(Queue.GetQueueSize(), 0);
      EXPECT_TRUE(Log.Has("EFax worker: fax F-100 kept in the store (doc " +
                          Kept[0]->GetDocumentID() + ") at stop, to be resumed at the next start"))
          << Log.Text();
    } else {
      TFaxInfo* Queued = Queue.GetNewItem();
      ASSERT_NE(Queued, nullptr);
      EXPECT_EQ(Queued->GetDocumentID(), Kept[0]->GetDocumentID());
      EXPECT_EQ(Queued->RowID, Kept[0]->RowID);
      EXPECT_EQ(Queued->Source, TWorkItemSource::wsEFax);
      EXPECT_EQ(Queue.GetQueueSize(), 1);
    }
    // Unpublishes the store before Dir goes out of scope at the end of the pass.
    PublishDatabaseModel(nullptr);
  }
  // Points the eFax API back at the fixture's server for the rest of the test and its teardown.
  SetEFaxApiBase(FServer.BaseUrl());
}

// eFax lets a fax go once its image is fetched: the thread stores each fax right after its
// fetch, before the listing ends (and before the next fetch). A fax the full queue refuses
// is not stored again but stays as it was stored, to be resumed at the next start; a fax
// listed again whose stored document went on is a repeat and not stored again.
TEST_F(EFaxSource, EachFetchedFaxIsStoredAtOnceAndARefusedOneWaitsStoredForTheNextStart) {
  // F-000 is stored as Done beforehand and also listed by the server, to check it is recognised as
  // a repeat.
  test::TTempDir Dir;
  TSQLiteModel& Store = test::PublishSqliteStore(Dir.File("store.db"), "key");
  auto Done = std::make_unique<TFaxInfo>();
  Done->SetName("F-000");
  Done->SetDocumentID(NewGuidString());
  Done->Source = TWorkItemSource::wsEFax;
  Done->SourceFilename = "F-000";
  Done->State = TFaxState::Done;
  Store.InsertDoc(*Done);
  FServer.AddFax({"F-000", "4165550100", "2026-03-01T09:00:00.000-0500", kPdf1});
  AddThreeFaxes();
  TWorkerQueue Queue(1);
  TEvent Shutdown(true);
  {
    TEFaxWorkerThread Thread(&Queue, &Shutdown, 600000, false);
    // Waits until both refused faxes have been logged as saved for a restart.
    ASSERT_TRUE(test::WaitUntil([&] { return FLog.CountContaining("for manual Restart") == 2; }))
        << FLog.Text();
  }
  EXPECT_EQ(FLog.CountContaining(": inserted into database and row ID: "), 3u) << FLog.Text();
  // Three inserts plus the earlier F-000 row make four documents.
  EXPECT_EQ(Store.GetDocCount(""), 4);
  EXPECT_TRUE(FLog.Has("EFax worker: fax F-000 was taken in before (repeat); not storing it again"))
      << FLog.Text();
  // Each was stored before the listing ended.
  const std::vector<std::string> Lines = FLog.Lines();
  // Only three faxes count as new: the repeat F-000 is left out.
  const auto Found = std::find(Lines.begin(), Lines.end(), "EFax worker: Found 3 new faxes");
  ASSERT_NE(Found, Lines.end()) << FLog.Text();
  // Every insert is logged before the "Found" line, so each fax was stored during the listing, not
  // after it.
  EXPECT_EQ(std::count_if(Lines.begin(), Found,
                          [](const std::string& Line) {
                            return Line.find(": inserted into database") != std::string::npos;
                          }),
            3);
  TFaxInfo* Queued = Queue.GetNewItem();
  ASSERT_NE(Queued, nullptr);
  EXPECT_EQ(Queued->GetName(), "F-100");
  EXPECT_GT(Queued->RowID, 0);
  // The two refused ones wait in the store, each once, for the next start.
  std::vector<std::string> Waiting;
  // In-progress documents include the queued F-100 and the two refused ones but not F-000, which
  // is Done.
  for (const auto& Item : Store.GetInProgressDocs()) {
    Waiting.push_back(Item->GetName());
    if (Item->GetName() != "F-100") {
      EXPECT_TRUE(FLog.Has("EFax worker: queue full, fax " + Item->GetName() + " saved to DB (doc " +
                           Item->GetDocumentID() + ") for manual Restart"))
          << Item->GetName() << "\n"
          << FLog.Text();
    }
  }
  EXPECT_EQ(Waiting, (std::vector<std::string>{"F-100", "F-200", "F-300"}));
}

// Both a missing store and an unopenable one log the loss line, two in all.
TEST_F(EFaxSource, AFaxThatCanBeNeitherQueuedNorStoredAtAStopIsNamed) {
  test::TTempDir Dir;
  auto Item = [] {
    auto Made = std::make_unique<TFaxInfo>();
    Made->SetName("F-9");
    Made->Image = {1, 2, 3};
    return Made;
  };
  PublishDatabaseModel(nullptr);
  EXPECT_FALSE(StoreEFaxAtStop(Item()));
  PublishDatabaseModel(std::make_unique<TSQLiteModel>(Dir.File("never-opened.db"), "k"));
  EXPECT_FALSE(StoreEFaxAtStop(Item()));
  EXPECT_EQ(FLog.CountContaining("EFax worker: fax F-9 was downloaded but could be neither queued "
                                 "nor stored at stop, and is lost: "),
            2u)
      << FLog.Text();
}

TEST_F(EFaxSource, ConnectionTestTable) {
  AddThreeFaxes();
  struct TCase {
    const char* Name;
    std::string Phone;
    std::string ApiKey;
    const char* Route;  // scripted route, or nullptr
    TFakeHttpReply Reply;
    bool Ok;
    int32_t Pending;
    std::string Message;
  };
  const TCase Cases[] = {
      {"listing", "18005550100", TFakeEFaxServer::kApiKey, nullptr, {}, true, 3, ""},
      {"no phone", "", TFakeEFaxServer::kApiKey, nullptr, {}, false, 0, "Not configured"},
      {"wrong key", "18005550100", "wrong", nullptr, {}, false, 0, "Auth failed: HTTP error 401"},
      {"no token", "18005550100", TFakeEFaxServer::kApiKey, "token",
       TFakeHttpReply::Json(200, "{}"), false, 0, "Authentication failed (check App ID / API key)"},
      {"list error", "18005550100", TFakeEFaxServer::kApiKey, "list",
       TFakeHttpReply::Json(500, "{}"), false, 0, "HTTP error 500"},
      {"list not json", "18005550100", TFakeEFaxServer::kApiKey, "list",
       TFakeHttpReply::Text(200, "<html>"), false, 0, "List request failed (HTTP 200)"},
  };
  // Each case sets Phone and ApiKey explicitly because settings from the previous case persist.
  for (const TCase& Case : Cases) {
    TEFaxSettings Settings = GetEFaxSettings();
    Settings.Phone = Case.Phone;
    Settings.ApiKey = Case.ApiKey;
    SetEFaxSettings(Settings);
    if (Case.Route != nullptr) FServer.Script(Case.Route, "", Case.Reply);
    // Sentinel values prove that every outcome overwrites both outputs, with 0 and an empty
    // message where the table says so.
    int32_t Pending = -1;
    std::string Message = "stale";
    EXPECT_EQ(TestEFaxConnection(Pending, Message), Case.Ok) << Case.Name;
    EXPECT_EQ(Pending, Case.Pending) << Case.Name;
    EXPECT_EQ(Message, Case.Message) << Case.Name;
  }
  // The test neither uses nor fills the listing's token cache, nor fetches images.
  EXPECT_FALSE(IsEFaxTokenValid());
  EXPECT_EQ(FServer.Count("image"), 0);
}

}  // namespace
}  // namespace orv

/*
 * Tests the SRFax intake source against an in-process fake SRFax server: inbox listing with
 * per-fax retrieval, date parsing from fax file names, marking faxes viewed, the per-poll fetch
 * cap, stopping mid-listing, and the connection test. Each test runs in a fixture that points the
 * global SRFax settings at the fake server and puts the old settings back afterwards. Failures are
 * driven by scripting one endpoint reply. Each case then checks the returned list, the logged
 * lines and the requests the fake server counted. Together the tests show that a fax leaves the
 * inbox only when MarkSRFaxViewed succeeds.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TestSupport.h"
#include "fakes/FakeSRFaxServer.h"
#include "core/StrFormat.h"
#include "intake/FaxPollingThread.h"
#include "intake/SRFaxSource.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"

namespace orv {
namespace {

using test::TFakeHttpReply;
using test::TFakeSRFax;
using test::TFakeSRFaxServer;

// The explicit length keeps the embedded NUL and the byte after it, which constructing from a
// plain C string would drop, so image bytes must survive retrieval intact.
const std::string kPdf1 = std::string("%PDF-1.4 first\0\xFF", 17);
const std::string kPdf2 = "%PDF-1.4 second";
const std::string kPdf3 = "%PDF-1.4 third";

// Turns retrieved image bytes into a string so they can be compared directly with the PDF
// constants.
std::string Text(const TBytes& Bytes) { return std::string(Bytes.begin(), Bytes.end()); }

class SRFaxSourceTest : public ::testing::Test {
 protected:
  // Saves the current global SRFax settings first, then installs the fake server's credentials and
  // URL so every SRFax call in a test reaches the fake.
  SRFaxSourceTest() : FOld(GetSRFaxSettings()) {
    TSRFaxSettings Settings;
    Settings.AccessId = TFakeSRFaxServer::kAccessId;
    Settings.AccessPwd = TFakeSRFaxServer::kAccessPwd;
    Settings.Url = FServer.Url();
    SetSRFaxSettings(Settings);
  }
  ~SRFaxSourceTest() override {
    // Silenced replies are ended before the settings are restored, so no request is left waiting
    // on the fake server when the fixture is torn down.
    FServer.EndSilences();
    SetSRFaxSettings(FOld);
  }

  // The three faxes cover a normal entry, one whose page count is passed as -1 (expected to read
  // back as one page), and one with an empty caller number.
  void AddThreeFaxes() {
    FServer.AddFax({"20260301081522-1111-11_1|30001", "4165550101", 2, kPdf1});
    FServer.AddFax({"20260302091000-2222-22_1|30002", "4165550102", -1, kPdf2});
    FServer.AddFax({"20260303100000-3333-33_1|30003", "", 5, kPdf3});
  }

  // Reduces a listing to its fax names in order, so whole listings can be compared in one
  // expectation.
  static std::vector<std::string> Names(const TFaxInfoList& List) {
    std::vector<std::string> Out;
    for (const auto& Item : List) Out.push_back(Item->GetName());
    return Out;
  }

  test::TTrustTestRoot FTrust;
  test::TLogCapture FLog;
  TFakeSRFaxServer FServer;
  TSRFaxSettings FOld;
};
using SRFaxSource = SRFaxSourceTest;

// Dates come from the leading fourteen characters read as local year, month, day, hour, minute and
// second. A non-digit or missing time field reads as zero, and an invalid calendar date, a
// non-digit prefix, year zero or an empty name fall back to the current time.
TEST_F(SRFaxSource, FileNameDateTable) {
  using namespace std::chrono;
  const auto Local = [](int Y, int Mo, int D, int H, int Mi, int S) {
    return *EncodeDateTime(Y, Mo, D, H, Mi, S);
  };
  struct TCase {
    const char* FileName;
    bool Now;
    TDateTime Expected;
  };
  const TCase Cases[] = {
      {"20260301081522-1111-11_1|30001", false, Local(2026, 3, 1, 8, 15, 22)},
      {"20241231235959", false, Local(2024, 12, 31, 23, 59, 59)},
      {"20260301", false, Local(2026, 3, 1, 0, 0, 0)},
      {"20260301ab1530", false, Local(2026, 3, 1, 0, 15, 30)},
      {"2026030108", false, Local(2026, 3, 1, 8, 0, 0)},
      {"20261301081522", true, {}},
      {"20260230081522", true, {}},
      {"fax-20260301081522", true, {}},
      {"00000101000000", true, {}},
      {"", true, {}},
  };
  for (const TCase& Case : Cases) {
    const auto Before = system_clock::now();
    const TDateTime Date = SRFaxFileNameDate(Case.FileName);
    // The fallback cases can only be checked as lying between two clock reads taken around the
    // call.
    if (Case.Now) {
      EXPECT_GE(Date, Before) << Case.FileName;
      EXPECT_LE(Date, system_clock::now()) << Case.FileName;
    } else {
      EXPECT_EQ(Date, Case.Expected) << Case.FileName;
    }
  }
}

// Default-constructed settings are expected to count as configured, and blanking any single one of
// the three fields must make them not configured.
TEST_F(SRFaxSource, ConfiguredNeedsAllThreeSettings) {
  TSRFaxSettings Settings;
  EXPECT_TRUE(Settings.Configured());
  for (std::string TSRFaxSettings::*Field :
       {&TSRFaxSettings::AccessId, &TSRFaxSettings::AccessPwd, &TSRFaxSettings::Url}) {
    TSRFaxSettings Missing;
    Missing.*Field = "";
    EXPECT_FALSE(Missing.Configured());
  }
}

// Each listed fax becomes a work item named by its SRFax file name, with the image already
// retrieved, the page count, the caller number and the date parsed from the name filled in.
TEST_F(SRFaxSource, ListingRetrievesEveryUnreadFaxAsAWorkItem) {
  AddThreeFaxes();
  const TFaxInfoList List = ListSRFaxInbox();
  ASSERT_EQ(List.size(), 3u);
  const TFaxInfo& First = *List[0];
  EXPECT_EQ(First.GetName(), "20260301081522-1111-11_1|30001");
  EXPECT_EQ(First.SourceFilename, First.GetName());
  EXPECT_EQ(First.FaxNumber, First.GetName());
  EXPECT_EQ(Text(First.Image), kPdf1);
  EXPECT_EQ(First.CallerNumber, "4165550101");
  EXPECT_EQ(First.PageCount, 2);
  EXPECT_EQ(First.FaxDate, *EncodeDateTime(2026, 3, 1, 8, 15, 22));
  EXPECT_EQ(First.State, TFaxState::None);
  EXPECT_EQ(List[1]->PageCount, 1);  // "Pages" absent
  EXPECT_EQ(Text(List[1]->Image), kPdf2);
  EXPECT_EQ(List[2]->CallerNumber, "");
  EXPECT_TRUE(FServer.Refusals().empty()) << FServer.Refusals().front();
  // Listing alone marks nothing.
  EXPECT_TRUE(FServer.MarkedViewed().empty());
  // A second listing still returns all three because none was marked viewed.
  EXPECT_EQ(ListSRFaxInbox().size(), 3u);
}

// HTTP errors log one line. A refusal in JSON logs a note and then the raw body, and a non-JSON
// 200 logs the note with an empty body line. A success whose Result is not a list gives an empty
// list silently.
TEST_F(SRFaxSource, AFailedInboxRequestGivesAnEmptyListAndItsLine) {
  struct TCase {
    TFakeHttpReply Reply;
    std::vector<std::string> Lines;
  };
  const std::string Refusal = R"({"Status":"Failed","Result":"Invalid Access"})";
  const TCase Cases[] = {
      {TFakeHttpReply::Json(401, "{}"), {"SRFax: list faxes failed: HTTP error 401"}},
      {TFakeHttpReply::Json(500, "oops"), {"SRFax: list faxes failed: HTTP error 500"}},
      {TFakeHttpReply::Json(200, Refusal),
       {"Problem in SRFax description. See the next log entry.", Refusal}},
      {TFakeHttpReply::Text(200, "<html>busy</html>"),
       {"Problem in SRFax description. See the next log entry.", ""}},
      {TFakeHttpReply::Json(200, R"({"Status":"Success","Result":"none"})"), {}},
  };
  AddThreeFaxes();
  for (const TCase& Case : Cases) {
    test::TLogCapture Log;
    FServer.Script("Get_Fax_Inbox", "", Case.Reply);
    EXPECT_TRUE(ListSRFaxInbox().empty()) << Case.Reply.Body;
    const auto Lines = Log.Lines();
    EXPECT_EQ(Lines, Case.Lines) << Case.Reply.Body;
  }
  // A failed listing must never go on to retrieve faxes.
  EXPECT_EQ(FServer.Count("Retrieve_Fax"), 0);
}

// Each case fails the retrieval of the second fax only. That fax is dropped from the list while
// the others still come back, and the follow-up poll getting all three shows the scripted reply
// covered just that one request.
TEST_F(SRFaxSource, AFaxNotRetrievedIsLeftOutAndRetrievedOnTheNextPoll) {
  struct TCase {
    TFakeHttpReply Reply;
    std::string Line;  // a line the failure logs; empty when it logs none
  };
  const std::string Failing = "20260302091000-2222-22_1|30002";
  const TCase Cases[] = {
      {TFakeHttpReply::Json(401, "{}"),
       "SRFax: error processing fax " + Failing + ": HTTP error 401"},
      {TFakeHttpReply::Json(500, "{}"),
       "SRFax: error processing fax " + Failing + ": HTTP error 500"},
      {TFakeHttpReply::Json(200, R"({"Status":"Failed","Result":"Fax not ready"})"),
       "SRFax: retrieving fax " + Failing +
           " answered status \"Failed\"; left unread for the next poll"},
      {TFakeHttpReply::Json(200, R"({"Status":"Success"})"),
       "SRFax: retrieving fax " + Failing + " gave no readable PDF; left unread for the next poll"},
      {TFakeHttpReply::Json(200, R"({"Status":"Success","Result":"***"})"),
       "SRFax: retrieving fax " + Failing + " gave no readable PDF; left unread for the next poll"},
      {TFakeHttpReply::Text(200, "not json"), ""},
      {TFakeHttpReply::Json(204, ""), ""},
  };
  AddThreeFaxes();
  for (const TCase& Case : Cases) {
    test::TLogCapture Log;
    FServer.Script("Retrieve_Fax", Failing, Case.Reply);
    const TFaxInfoList List = ListSRFaxInbox();
    EXPECT_EQ(Names(List), (std::vector<std::string>{"20260301081522-1111-11_1|30001",
                                                     "20260303100000-3333-33_1|30003"}))
        << Case.Reply.Body;
    if (!Case.Line.empty()) {
      EXPECT_TRUE(Log.Has(Case.Line)) << Log.Text();
    }
    // Nothing was marked, so the next poll lists and retrieves it.
    const TFaxInfoList Again = ListSRFaxInbox();
    ASSERT_EQ(Again.size(), 3u);
    EXPECT_EQ(Text(Again[1]->Image), kPdf2);
  }
  EXPECT_TRUE(FServer.MarkedViewed().empty());
}

TEST_F(SRFaxSource, AFaxWithoutFileNameIsSkipped) {
  FServer.Script("Get_Fax_Inbox", "",
                 TFakeHttpReply::Json(200, R"({"Status":"Success","Result":[{"CallerID":"1"},
                     {"FileName":"","Pages":1}]})"));
  EXPECT_TRUE(ListSRFaxInbox().empty());
  // Both entries, one with no FileName key and one with an empty FileName, are logged as skipped.
  EXPECT_EQ(FLog.CountContaining("SRFax: fax without FileName, skipping"), 2u);
  EXPECT_EQ(FServer.Count("Retrieve_Fax"), 0);
}

// A successful mark returns true and is recorded by the fake server; every failing case returns
// false and logs a failure line.
TEST_F(SRFaxSource, MarkViewedTable) {
  AddThreeFaxes();
  const std::string Name = "20260301081522-1111-11_1|30001";
  EXPECT_TRUE(MarkSRFaxViewed(Name));
  EXPECT_EQ(FServer.MarkedViewed(), std::vector<std::string>{Name});

  struct TCase {
    std::string FileName;
    TFakeHttpReply Reply;  // scripted when its status is not 0
    std::vector<std::string> Lines;
  };
  const std::string Second = "20260302091000-2222-22_1|30002";
  const TCase Cases[] = {
      {"no-such-fax",
       TFakeHttpReply::Json(0, ""),
       {"SRFax: mark-viewed failed for fax no-such-fax"}},
      {Second,
       TFakeHttpReply::Json(500, "{}"),
       {"SRFax: mark-viewed exception for fax " + Second + ": HTTP error 500",
        "SRFax: mark-viewed failed for fax " + Second}},
      {Second,
       TFakeHttpReply::Json(200, R"({"Status":"Failed","Result":"x"})"),
       {"SRFax: mark-viewed failed for fax " + Second}},
      {Second,
       TFakeHttpReply::Text(200, "<html>"),
       {"SRFax: mark-viewed failed for fax " + Second}},
  };
  for (const TCase& Case : Cases) {
    test::TLogCapture Log;
    // A reply status of 0 means the case leaves the server unscripted, so an unknown fax name
    // meets the fake server's own refusal.
    if (Case.Reply.Status != 0) FServer.Script("Update_Viewed_Status", Case.FileName, Case.Reply);
    EXPECT_FALSE(MarkSRFaxViewed(Case.FileName));
    EXPECT_EQ(Log.Lines(), Case.Lines);
  }
  const int Before = FServer.Count("Update_Viewed_Status");
  // An empty name is rejected before any request is sent, as the unchanged request count shows.
  EXPECT_FALSE(MarkSRFaxViewed(""));
  EXPECT_EQ(FServer.Count("Update_Viewed_Status"), Before);
  EXPECT_EQ(FServer.MarkedViewed(), std::vector<std::string>{Name});
  EXPECT_TRUE(FServer.Refusals().empty());
}

// What the polling thread does with a full queue: the fax the queue accepted is marked
// viewed; the refused ones, never marked, come back on the next listing.
TEST_F(SRFaxSource, OnlyFaxesMarkedAfterQueueingLeaveTheInbox) {
  AddThreeFaxes();
  // Capacity one, so the queue accepts the first fax and refuses the second.
  TWorkerQueue Queue(1);
  TFaxInfoList List = ListSRFaxInbox();
  ASSERT_EQ(List.size(), 3u);
  const std::string First = List[0]->GetName();
  ASSERT_TRUE(Queue.EnqueueItem(List[0]));
  EXPECT_TRUE(MarkSRFaxViewed(First));
  EXPECT_FALSE(Queue.EnqueueItem(List[1]));

  const TFaxInfoList Next = ListSRFaxInbox();
  EXPECT_EQ(Names(Next), (std::vector<std::string>{"20260302091000-2222-22_1|30002",
                                                   "20260303100000-3333-33_1|30003"}));
  EXPECT_EQ(FServer.MarkedViewed(), std::vector<std::string>{First});
}

TEST_F(SRFaxSource, APollFetchesAtMostItsShareAndTheRestComesNext) {
  // Listing three more faxes than the cap makes the first poll stop at the cap and the second
  // return exactly the remainder once the first batch is marked viewed.
  const size_t Listed = kMaxFaxesPerPoll + 3;
  for (size_t Fax = 0; Fax < Listed; ++Fax)
    FServer.AddFax({Format("202603010815%02d-1111-11_1|%d", Fax % 60, 40000 + Fax), "4165550101", 1, kPdf1});
  TFaxInfoList First = ListSRFaxInbox();
  ASSERT_EQ(First.size(), kMaxFaxesPerPoll);
  EXPECT_TRUE(FLog.Has(Format("SRFax: %d faxes fetched; the rest wait for the next poll", kMaxFaxesPerPoll)));
  for (const auto& Item : First) ASSERT_TRUE(MarkSRFaxViewed(Item->GetName()));
  EXPECT_EQ(ListSRFaxInbox().size(), Listed - kMaxFaxesPerPoll);
}

TEST_F(SRFaxSource, AStopDuringARetrievalEndsTheListingAtOnce) {
  AddThreeFaxes();
  // The silent reply leaves retrieval of the second fax hanging, so only the stop event can end
  // the listing in time.
  FServer.Script("Retrieve_Fax", "20260302091000-2222-22_1|30002", TFakeHttpReply::Silent());
  TEvent Stop(true);
  std::thread Stopper([&] {
    // Stop is set only after the second retrieval has started, so the first fax is already in hand
    // when the listing is interrupted.
    test::WaitUntil([&] { return FServer.Count("Retrieve_Fax") >= 2; });
    Stop.Set();
  });
  const auto Started = std::chrono::steady_clock::now();
  const TFaxInfoList List = ListSRFaxInbox({&Stop});
  Stopper.join();
  EXPECT_LT(std::chrono::steady_clock::now() - Started, std::chrono::seconds(5));
  EXPECT_EQ(Names(List), std::vector<std::string>{"20260301081522-1111-11_1|30001"});
  // A count of two proves the third fax was never requested after the stop.
  EXPECT_EQ(FServer.Count("Retrieve_Fax"), 2);
}

// Only the listing case succeeds, reporting the three unread faxes and an empty message. Every
// failure reports zero pending and a message naming the cause: missing settings, the server's
// Result text, a bare status, an HTTP error or an unreadable reply.
TEST_F(SRFaxSource, ConnectionTestTable) {
  AddThreeFaxes();
  struct TCase {
    const char* Name;
    std::string AccessId;
    TFakeHttpReply Reply;  // scripted when its status is not 0
    bool Ok;
    int32_t Pending;
    std::string Message;
  };
  const TCase Cases[] = {
      {"listing", TFakeSRFaxServer::kAccessId, TFakeHttpReply::Json(0, ""), true, 3, ""},
      {"not configured", "", TFakeHttpReply::Json(0, ""), false, 0, "Not configured"},
      {"wrong account", "99999", TFakeHttpReply::Json(0, ""), false, 0, "Invalid Access"},
      {"bare status", TFakeSRFaxServer::kAccessId,
       TFakeHttpReply::Json(200, R"({"Status":"Failed"})"), false, 0,
       "SRFax returned status: Failed"},
      {"server error", TFakeSRFaxServer::kAccessId, TFakeHttpReply::Json(500, "{}"), false, 0,
       "HTTP error 500"},
      {"not json", TFakeSRFaxServer::kAccessId, TFakeHttpReply::Text(200, "<html>"), false, 0,
       "No response (HTTP 200)"},
  };
  for (const TCase& Case : Cases) {
    TSRFaxSettings Settings = GetSRFaxSettings();
    Settings.AccessId = Case.AccessId;
    SetSRFaxSettings(Settings);
    if (Case.Reply.Status != 0) FServer.Script("Get_Fax_Inbox", "", Case.Reply);
    // The -1 and "stale" values show that every call overwrites both outputs, on failure as well
    // as on success.
    int32_t Pending = -1;
    std::string Message = "stale";
    EXPECT_EQ(TestSRFaxConnection(Pending, Message), Case.Ok) << Case.Name;
    EXPECT_EQ(Pending, Case.Pending) << Case.Name;
    EXPECT_EQ(Message, Case.Message) << Case.Name;
  }
}

}  // namespace
}  // namespace orv

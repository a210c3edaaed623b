// The reconcile poller against a store of its own and the fake Kroll pharmacy over real
// TLS: passes run on the test's thread (RunPass) with a clock the test sets, except in
// the test of the poller's own schedule.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollLookupTestSupport.h"
#include "kroll/ReconcileQueue.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/link/KrollConn.h"
#include "platform/Event.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using TJson = nlohmann::ordered_json;

// Each test gets a fresh temporary store, direct uplink mode and a link aimed at the fake server.
// SetUp saves the three process-wide settings before it changes any of them, and TearDown puts
// them back, so a test's mode or window never reaches the next test.
class ReconcileQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SavedLink = GetKrollLinkSettings();
    SavedUplink = GetUplinkSettings();
    SavedReconcile = GetReconcileSettings();
    // The store is published process-wide, and the poller is built without one, so this is the
    // database the poller reads and writes.
    Store = &test::PublishSqliteStore(Dir.File("orvanta.db"), "poller-key");
    SetMode(TUplinkMode::Direct);
    SetKrollLinkSettings(test::LinkSettingsTo(Server));
    // A 14-day window and a 60-minute interval are the starting point for every test; tests that
    // need other values call SetWindow again.
    SetWindow(14, 60);
  }
  void TearDown() override {
    SetKrollLinkSettings(SavedLink);
    SetUplinkSettings(SavedUplink);
    SetReconcileSettings(SavedReconcile);
  }

  void SetMode(TUplinkMode Mode) {
    TUplinkSettings Uplink = GetUplinkSettings();
    Uplink.UplinkMode = Mode;
    SetUplinkSettings(Uplink);
  }
  void SetWindow(int WindowDays, int IntervalMinutes) {
    // The braces follow the field order of TReconcileSettings: enabled, then interval, then
    // window, which is the reverse of this method's parameters.
    SetReconcileSettings(TReconcileSettings{true, IntervalMinutes, WindowDays});
  }

  // A to-do the service sent for 30 tablets of drug 555 to patient 4411; its id.
  int32_t SentTodo() {
    TCreateToDoNewRxRequestData Data;
    Data.PatId = 4411;
    Data.DocId = 900;
    // Each call adds a separate to-do to the fake pharmacy. The to-do stays open until the test
    // calls Resolve on its id.
    return Pharmacy.AddTodo(Data);
  }
  // A stored document whose uplink created the to-dos Ids (sent as SentTodo says).
  std::string AddDoc(const std::vector<int32_t>& Ids) {
    TFaxInfo Info;
    Info.SetName("fax.pdf");
    Info.SetDocumentID(NewGuidString());
    Info.Image = TBytes{'%', 'P', 'D', 'F'};
    TJson Todos = TJson::array();
    for (const int32_t Id : Ids) {
      if (!Info.TodoIds.empty()) Info.TodoIds += ",";
      Info.TodoIds += std::to_string(Id);
      // Each entry repeats the values SentTodo gives the fake: patient 4411, drug 555 and 30
      // units. A fill with other values then shows as a changed field. Ids the fake never created,
      // such as 999, still get an entry.
      Todos.push_back({{"todoid", Id}, {"patid", 4411}, {"patid_specified", true},
                       {"drgid", 555}, {"dispqty", 30}, {"dispqty_specified", true}});
    }
    // The summary pairs the id list with the per-to-do entries, and the comparison reads it as the
    // sent side.
    Info.TodoJson = TJson{{"todoids", Info.TodoIds}, {"todos", Todos}}.dump();
    Store->InsertDoc(Info);
    return Info.GetDocumentID();
  }
  TReconcileResult Row(const std::string& DocumentID, const std::string& TodoId) {
    // Scans every reconciliation row of the document for the one to-do. If none matches, the test
    // is marked failed but a default row is returned, so the caller's own checks still run and
    // report.
    for (const TReconcileResult& Result : Store->GetReconciliationsByDoc(DocumentID))
      if (Result.TodoId == TodoId) return Result;
    ADD_FAILURE() << "no row for to-do " << TodoId;
    return {};
  }
  // The to-do ids Kroll was asked for, in order.
  std::vector<int32_t> Searched() {
    std::vector<int32_t> Ids;
    for (const auto& Request : Server.Responder().RequestsOf<TSearchToDoRequest>())
      Ids.push_back(Request->SearchCriteria ? Request->SearchCriteria->Id : -1);
    return Ids;
  }
  // Returns once the poller has read its clock twice more: whatever it planned from the
  // clock before is planned.
  void WaitForClockReads() {
    const int Seen = ClockCalls;
    // Two further reads, not one: a read already under way when this is called may have used the
    // old Offset, so only the second is sure to see the new one. Gives up after 10 s.
    ASSERT_TRUE(test::WaitUntil([&] { return ClockCalls >= Seen + 2; }, 10s));
  }
  // A poller whose clock stands at the test's start + Offset. Unless Scheduled, its own
  // thread plans its first pass decades ahead, so passes run only when the test says.
  std::unique_ptr<TReconcileQueue> Poller(TEvent* Shutdown = nullptr, bool Scheduled = false) {
    const int64_t Wanted = Offset;
    // Offset is pushed 10000 days ahead before the thread starts, so its first plan lands far in
    // the future. Once two reads are seen it is restored to the value it had on entry, and later
    // RunPass calls see the test's time while the thread keeps its distant plan.
    if (!Scheduled) Offset = int64_t{10000} * 24 * 3600;
    // The clock captures this, so the fixture must outlive the queue. The queue is a local of the
    // test body and is destroyed before the fixture's members.
    auto Queue = std::make_unique<TReconcileQueue>(Shutdown, [this] {
      // Offset is read on every call, so storing a new Offset moves the poller's clock. Start
      // stays fixed from fixture construction.
      const TDateTime Now = Start + std::chrono::seconds(Offset.load());
      ++ClockCalls;
      return Now;
    });
    if (!Scheduled) {
      WaitForClockReads();
      Offset = Wanted;
    }
    return Queue;
  }

  test::TTempDir Dir;
  test::TLogCapture Logs;
  TSQLiteModel* Store = nullptr;
  // The server is declared before the pharmacy, which is built on its responder, because members
  // are constructed in declaration order.
  test::TFakeKrollServer Server{test::SharedTestCertificates()};
  test::TFakeKrollPharmacy Pharmacy{Server.Responder()};
  const TDateTime Start = std::chrono::system_clock::now();
  // Both are atomic because the poller's thread reads them while the test thread writes Offset.
  std::atomic<int64_t> Offset{0};
  std::atomic<int> ClockCalls{0};
  TKrollLinkSettings SavedLink;
  TUplinkSettings SavedUplink;
  TReconcileSettings SavedReconcile;
};

}  // namespace

using ReconcileQueue = ReconcileQueueTest;

// Four to-dos: one filled, one closed without a fill (resolved type 2), one still open, and id
// 999, which the fake never created. A single pass checks all four but stores a resolution only
// for the first two.
TEST_F(ReconcileQueue, PassStoresResolvedTodosAndCountsTheOthers) {
  const int32_t Filled = SentTodo();
  const int32_t Closed = SentTodo();
  const int32_t Open = SentTodo();
  const std::string Doc = AddDoc({Filled, Closed, Open, 999});
  test::TFakeKrollFill Fill;
  Fill.RxNum = 8123;
  Fill.PatId = 4411;
  Fill.DrgId = 555;
  Fill.Qty = 45;
  ASSERT_TRUE(Pharmacy.Resolve(Filled, Fill));
  test::TFakeKrollFill Close;
  Close.ResolvedType = 2;
  ASSERT_TRUE(Pharmacy.Resolve(Closed, Close));

  // Poller() parks the background thread, so this RunPass is the only pass that runs.
  auto Queue = Poller();
  Queue->RunPass();

  EXPECT_TRUE(Logs.Has("Reconcile: 4 new ToDo(s) queued for reconciliation")) << Logs.Text();
  EXPECT_TRUE(Logs.Has("Reconcile: checking 4 pending ToDo(s) against Kroll"));
  const std::string F = std::to_string(Filled), C = std::to_string(Closed);
  EXPECT_TRUE(Logs.Has("Reconcile: ToDo " + F + " (doc " + Doc +
                       ") resolved as filled rx 8123 - stored for scoring"));
  EXPECT_TRUE(Logs.Has("Reconcile: ToDo " + C + " (doc " + Doc +
                       ") resolved without a filled rx (resolvedtype 2) - stored"));

  const TReconcileResult FilledRow = Row(Doc, F);
  // In these tests state 1 is a resolved row, 0 is still pending and 2 is given up.
  EXPECT_EQ(FilledRow.State, 1);
  EXPECT_EQ(FilledRow.CheckCount, 1);
  const TJson Changes = TJson::parse(FilledRow.ChangesJson);
  EXPECT_EQ(Changes["compared"], true);
  EXPECT_EQ(Changes["filled_rxnum"], "8123");
  // Fields come in a fixed order: patient, doctor, drug, quantity, and so on. That is why index 3
  // is the quantity, sent as 30 against the fill's 45.
  EXPECT_EQ(Changes["fields"][0]["status"], "same");  // patient
  EXPECT_EQ(Changes["fields"][2]["status"], "same");  // drug
  EXPECT_EQ(Changes["fields"][3]["sent"], "30");
  EXPECT_EQ(Changes["fields"][3]["filled"], "45");
  EXPECT_EQ(Changes["fields"][3]["status"], "changed");

  const TReconcileResult ClosedRow = Row(Doc, C);
  EXPECT_EQ(ClosedRow.State, 1);
  EXPECT_EQ(TJson::parse(ClosedRow.ChangesJson)["filled"], false);
  // The open to-do and the unknown one each get a check counted and a checked date, but both stay
  // pending.
  for (const std::string& Pending : {std::to_string(Open), std::string("999")}) {
    const TReconcileResult Checked = Row(Doc, Pending);
    EXPECT_EQ(Checked.State, 0) << Pending;
    EXPECT_EQ(Checked.CheckCount, 1) << Pending;
    EXPECT_FALSE(Checked.CheckedDate.empty()) << Pending;
  }

  std::vector<std::string> History;
  for (const TDocLogEntry& Entry : Store->GetDocLogs(Doc, 0)) History.push_back(Entry.Message);
  // Only resolutions write to the document's history; the pending rows add nothing to it.
  EXPECT_EQ(History, (std::vector<std::string>{
                         "Kroll ToDo " + F + " resolved: pharmacist filled rx 8123 (reconciliation stored)",
                         "Kroll ToDo " + C + " resolved without a filled Rx (reconciliation stored)"}));

  // Resolved rows are done with: the next pass looks up the two open ones only.
  const size_t Before = Searched().size();
  Queue->RunPass();
  // Two more searches, for Open and 999 only. Open's check count goes from 1 to 2.
  EXPECT_EQ(Searched().size(), Before + 2);
  EXPECT_EQ(Row(Doc, std::to_string(Open)).CheckCount, 2);
}

// Each case makes a new document, moves the clock AgeHours past Start and runs one pass. The open
// to-do and the never-created 999 are given up together once the age passes the window. The logged
// day count follows the window, not the age: 14 for a 15-day-old document, and 1 when the window
// is 0 and the age is 25 h.
TEST_F(ReconcileQueue, OpenOrVanishedTodosAreGivenUpOnceTheirDocumentLeavesTheWindow) {
  struct TCase {
    int WindowDays;  // as configured
    int64_t AgeHours;
    bool Expired;
    int DaysLogged;
  };
  const TCase Cases[] = {
      {14, 15 * 24, true, 14},
      {14, 13 * 24, false, 0},
      {0, 25, true, 1},  // a window of 0 counts as one day
      {0, 23, false, 0},
  };
  for (const TCase& Case : Cases) {
    SetWindow(Case.WindowDays, 60);
    const int32_t Open = SentTodo();
    const std::string Doc = AddDoc({Open, 999});
    // A fresh poller for each case. Its clock sits at Start while it parks, and the age is applied
    // only afterwards.
    auto Queue = Poller();
    Offset = Case.AgeHours * 3600;
    Queue->RunPass();
    const std::string What = "window " + std::to_string(Case.WindowDays) + ", age " +
                             std::to_string(Case.AgeHours) + " h";
    EXPECT_EQ(Row(Doc, std::to_string(Open)).State, Case.Expired ? 2 : 0) << What;
    EXPECT_EQ(Row(Doc, "999").State, Case.Expired ? 2 : 0) << What;
    // Id 999 is still counted as checked once, in the same pass that gives it up.
    EXPECT_EQ(Row(Doc, "999").CheckCount, 1) << What;
    const std::string Days = std::to_string(Case.DaysLogged);
    // The two log lines differ in wording: a to-do the search still returns as open is "still
    // unresolved", and one missing from the search is "gone".
    EXPECT_EQ(Logs.Has("Reconcile: ToDo " + std::to_string(Open) + " (doc " + Doc +
                       ") is still unresolved after " + Days +
                       " days / 1 checks - marked never-resolved, no further polls"),
              Case.Expired)
        << What << "\n" << Logs.Text();
    EXPECT_EQ(Logs.Has("Reconcile: ToDo 999 (doc " + Doc +
                       ") is gone from Kroll's ToDo search after " + Days +
                       " days / 1 checks - marked never-resolved, no further polls"),
              Case.Expired)
        << What;
    // Poller() restores Offset to its value on entry, so this reset makes the next case's clock
    // start at Start again.
    Offset = 0;
  }
}

// The fake fails every search for one to-do. That row must stay exactly as it was, with no check
// counted and no checked date, and it must be taken after the others in the next pass.
TEST_F(ReconcileQueue, FailedLookupLeavesTheRowAsItWasAndTakesItsTurnLastNextTime) {
  const int32_t Failing = SentTodo();
  const int32_t Other = SentTodo();
  const std::string FailingDoc = AddDoc({Failing});
  const std::string OtherDoc = AddDoc({Other});
  Pharmacy.FailSearchesFor(Failing);
  auto Queue = Poller();

  Queue->RunPass();
  // In the first pass the failing to-do, inserted first and never checked, is searched first.
  EXPECT_EQ(Searched(), (std::vector<int32_t>{Failing, Other}));
  EXPECT_EQ(Logs.CountContaining("Reconcile: ToDo " + std::to_string(Failing) +
                                 " lookup failed: Kroll ToDo lookup failed: "),
            1u)
      << Logs.Text();
  const TReconcileResult Untouched = Row(FailingDoc, std::to_string(Failing));
  EXPECT_EQ(Untouched.CheckCount, 0);
  EXPECT_TRUE(Untouched.CheckedDate.empty());

  // Never checked, it leads the store's list, but the pass takes it after the other.
  ASSERT_EQ(Store->GetPendingReconciliations(1)[0].TodoId, std::to_string(Failing));
  Queue->RunPass();
  // The second pass searches Other before Failing, even though the store lists Failing first.
  EXPECT_EQ(Searched(), (std::vector<int32_t>{Failing, Other, Other, Failing}));
  // A failing lookup never expires its row, however old the document.
  Offset = 400 * 24 * 3600;
  Queue->RunPass();
  EXPECT_EQ(Row(FailingDoc, std::to_string(Failing)).State, 0);
  EXPECT_EQ(Row(FailingDoc, std::to_string(Failing)).CheckCount, 0);
  // 400 days is well past the 14-day window, so Other, whose lookup succeeds, is given up (state
  // 2) in the same pass.
  EXPECT_EQ(Row(OtherDoc, std::to_string(Other)).State, 2);
}

TEST_F(ReconcileQueue, RelayModeKeepsThePollerIdleWithOneWarning) {
  const int32_t Open = SentTodo();
  const std::string Doc = AddDoc({Open});
  SetMode(TUplinkMode::Pellwire);
  auto Queue = Poller();
  Queue->RunPass();
  Queue->RunPass();
  // Switching to direct and back with no pass in between must not log the warning a second time.
  SetMode(TUplinkMode::Direct);
  SetMode(TUplinkMode::Pellwire);
  Queue->RunPass();
  EXPECT_EQ(Logs.CountContaining("Reconcile: Pellwire transport is active - ToDo reconciliation "
                                 "runs only over the direct Kroll link, poller stays idle"),
            1u);
  EXPECT_TRUE(Store->GetReconciliationsByDoc(Doc).empty());
  // No frame reached the fake server, so idle passes never open a connection.
  EXPECT_TRUE(Server.Frames().empty());

  SetMode(TUplinkMode::Direct);
  Queue->RunPass();
  // Once the mode is direct again, the next pass creates the row and checks it.
  EXPECT_EQ(Row(Doc, std::to_string(Open)).CheckCount, 1);
}

TEST_F(ReconcileQueue, ShutdownStopsAPassBeforeItsNextTodo) {
  const std::string Doc = AddDoc({SentTodo(), SentTodo()});
  TEvent Shutdown(true, false);
  // Scheduled, so the poller's own thread runs and can see the event. The clock stays at Start,
  // which is short of the first pass.
  auto Queue = Poller(&Shutdown, true);
  Shutdown.Set();
  ASSERT_TRUE(test::WaitUntil([&] { return Logs.Has("Reconcile poller stopped"); }, 10s));
  Queue->RunPass();
  EXPECT_TRUE(Searched().empty());
  for (const TReconcileResult& Result : Store->GetReconciliationsByDoc(Doc))
    EXPECT_EQ(Result.CheckCount, 0);
}

// Uses the poller's own thread and schedule. Nothing runs at 119 s and a pass runs at 120 s. With
// an interval of 0 (taken as one minute), nothing runs at 179 s and the next pass comes at 180 s.
TEST_F(ReconcileQueue, FirstPassComesTwoMinutesAfterStartAndTheNextOneIntervalAfterItsEnd) {
  SetWindow(14, 0);  // counts as one minute
  const std::string Doc = AddDoc({SentTodo()});
  auto Queue = Poller(nullptr, true);
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Logs.Has("Reconcile poller started (every 1 min, window 14 days)"); }, 10s))
      << Logs.Text();
  // The thread has read the clock at Start and planned its first pass before Offset moves.
  WaitForClockReads();
  auto Checks = [&] {
    const TReconcileResultList Rows = Store->GetReconciliationsByDoc(Doc);
    return Rows.empty() ? 0 : Rows[0].CheckCount;
  };

  Offset = 119;
  // The thread has looked at 119 s at least once, so an empty frame list shows that no pass ran
  // early.
  WaitForClockReads();
  EXPECT_TRUE(Server.Frames().empty());
  Offset = 120;
  ASSERT_TRUE(test::WaitUntil([&] { return Checks() == 1; }, 20s));
  WaitForClockReads();  // the pass has ended and the next one is planned

  Offset = 179;
  WaitForClockReads();
  // Still a single search, so nothing ran at 179 s.
  EXPECT_EQ(Searched().size(), 1u);
  Offset = 180;
  ASSERT_TRUE(test::WaitUntil([&] { return Checks() == 2; }, 20s));
  Queue.reset();
  // The stop line is already logged when reset returns, so destroying the queue waits for its
  // thread to finish.
  EXPECT_TRUE(Logs.Has("Reconcile poller stopped"));
}

// With a store that throws on every call, each pass fails and is logged, and the schedule goes on:
// one failure at 120 s and another at 180 s.
TEST_F(ReconcileQueue, AFailingPassIsLoggedAndTheNextOneStillComes) {
  SetWindow(14, 1);
  // A store that was never opened: every operation raises.
  PublishDatabaseModel(std::make_unique<TSQLiteModel>(Dir.File("other.db"), "k"));
  auto Queue = Poller(nullptr, true);
  WaitForClockReads();
  Offset = 120;
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Logs.CountContaining("Reconcile pass failed: ") == 1; }, 20s))
      << Logs.Text();
  // The store's own error text reaches the log once, with the first failure.
  EXPECT_EQ(Logs.CountContaining("Database is not connected"), 1u) << Logs.Text();
  WaitForClockReads();
  Offset = 180;
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Logs.CountContaining("Reconcile pass failed: ") == 2; }, 20s))
      << Logs.Text();
}

}  // namespace orv

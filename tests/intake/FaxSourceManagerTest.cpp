/*
 * Tests the fax source manager: parsing source names, the start, stop and restart controls and
 * their queries before and after a full start, the shutting-down state, skipping disabled sources,
 * and storing unstored cloud faxes when every source stops. TManagerSetup points each source's
 * settings at a fake server for one test and restores the earlier settings after stopping all
 * sources. RunSteps drives a table of TStep rows through the manager and checks each result,
 * message, running and enabled flag and expected log line. Every step acts on the manager's shared
 * state, so the rows only hold in the order given.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "core/MiscUtils.h"
#include "fakes/FakeEFaxServer.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeRingCentralServer.h"
#include "fakes/FakeSRFaxServer.h"
#include "intake/EFaxSource.h"
#include "intake/FaxSourceManager.h"
#include "intake/RingCentralSource.h"
#include "intake/SRFaxSource.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

// The three sources configured against their fakes (nothing listed), the manager stopped
// and every setting put back afterwards.
struct TManagerSetup {
  // Members are built in declaration order, so the fakes exist before the saved settings are read
  // and before the body asks the fakes for their URLs.
  TManagerSetup()
      : OldSRFax(GetSRFaxSettings()),
        OldEFax(GetEFaxSettings()),
        OldRingCentral(GetRingCentralSettings()),
        OldEFaxBase(EFaxApiBase()) {
    TSRFaxSettings SRFax;
    SRFax.AccessId = test::TFakeSRFaxServer::kAccessId;
    SRFax.AccessPwd = test::TFakeSRFaxServer::kAccessPwd;
    SRFax.Url = SRFaxFake.Url();
    SetSRFaxSettings(SRFax);
    TEFaxSettings EFax;
    EFax.UserId = test::TFakeEFaxServer::kUserId;
    EFax.AppId = test::TFakeEFaxServer::kAppId;
    EFax.ApiKey = test::TFakeEFaxServer::kApiKey;
    EFax.Phone = "18005550100";
    SetEFaxSettings(EFax);
    SetEFaxApiBase(EFaxFake.BaseUrl());
    TRingCentralSettings RingCentral;
    RingCentral.ServerUrl = RingCentralFake.ServerUrl();
    DeriveRingCentralAddresses(RingCentral);
    RingCentral.ClientId = test::TFakeRingCentralServer::kClientId;
    RingCentral.ClientSecret = test::TFakeRingCentralServer::kClientSecret;
    RingCentral.JwtToken = test::TFakeRingCentralServer::kJwt;
    SetRingCentralSettings(RingCentral);
  }
  // Every source is stopped first, before the settings are put back and before the members, the
  // fakes and the queue included, are destroyed.
  ~TManagerSetup() {
    StopFaxSources();
    SRFaxFake.EndSilences();
    EFaxFake.EndSilences();
    SetSRFaxSettings(OldSRFax);
    SetEFaxSettings(OldEFax);
    SetRingCentralSettings(OldRingCentral);
    SetEFaxApiBase(OldEFaxBase);
  }
  // Copying would restore the same global settings twice and share the fake servers.
  TManagerSetup(const TManagerSetup&) = delete;
  TManagerSetup& operator=(const TManagerSetup&) = delete;

  test::TTrustTestRoot Trust;
  test::TLogCapture Log;
  test::TFakeSRFaxServer SRFaxFake;
  test::TFakeEFaxServer EFaxFake;
  test::TFakeRingCentralServer RingCentralFake;
  TSRFaxSettings OldSRFax;
  TEFaxSettings OldEFax;
  TRingCentralSettings OldRingCentral;
  std::string OldEFaxBase;
  // StartFaxSources keeps pointers to Queue and Shutdown, so they must outlive the sources; the
  // destructor's StopFaxSources runs before members are destroyed.
  TWorkerQueue Queue{10};
  TEvent Shutdown{true};
};

// Names are matched without regard to case and surrounding whitespace, and "rc" is accepted for
// RingCentral, but a space inside a name ("ring central", "sr fax") or an empty name gives no
// kind.
TEST(FaxSourceManager, SourceNamesTable) {
  struct TCase {
    const char* Name;
    std::optional<TFaxSourceKind> Kind;
  };
  const TCase Cases[] = {
      {"srfax", TFaxSourceKind::SRFax},
      {"SRFax", TFaxSourceKind::SRFax},
      {"efax", TFaxSourceKind::EFax},
      {" eFax\t", TFaxSourceKind::EFax},
      {"ringcentral", TFaxSourceKind::RingCentral},
      {"  RC ", TFaxSourceKind::RingCentral},
      {"RingCentral", TFaxSourceKind::RingCentral},
      {"ring central", std::nullopt},
      {"sr fax", std::nullopt},
      {"", std::nullopt},
      {"rcx", std::nullopt},
      {"fax", std::nullopt},
  };
  for (const TCase& Case : Cases)
    EXPECT_EQ(ParseFaxSourceName(Case.Name), Case.Kind) << '"' << Case.Name << '"';
}

// One control or query and what it must give.
struct TStep {
  // For SetInterval, Name holds the RingCentral poll interval as decimal text, read with
  // std::stoi.
  enum class TCall { Start, Stop, Restart, StartAll, StopAll, Unconfigure, SetInterval };
  TCall Call;
  const char* Name;
  bool Result;
  // The message a control must leave; "" for calls that give none.
  const char* Message;
  bool Running;
  bool Enabled;
  const char* Line;  // a log line the step writes; "" for none checked
};

// Each step's trace names its 1-based number and Name, so a failed expectation points at its row.
void RunSteps(TManagerSetup& Setup, const std::vector<TStep>& Steps) {
  int Number = 0;
  for (const TStep& Step : Steps) {
    SCOPED_TRACE(testing::Message() << "step " << ++Number << " (" << Step.Name << ")");
    // Message starts as "old" so that a control which does not write its message fails the
    // comparison against an expected "".
    std::string Message = "old";
    bool Result = true;
    switch (Step.Call) {
      case TStep::TCall::Start:
        Result = StartFaxSource(Step.Name, Message);
        break;
      case TStep::TCall::Stop:
        Result = StopFaxSource(Step.Name, Message);
        break;
      case TStep::TCall::Restart:
        Result = RestartFaxSource(Step.Name, Message);
        break;
      case TStep::TCall::StartAll:
        // 10000 ms is the polling interval every started source logs unless its own setting
        // overrides it.
        StartFaxSources(&Setup.Queue, &Setup.Shutdown, 10000);
        Message = "";
        break;
      case TStep::TCall::StopAll:
        StopFaxSources();
        Message = "";
        break;
      case TStep::TCall::Unconfigure: {
        TRingCentralSettings Settings = GetRingCentralSettings();
        // With JwtToken empty, RingCentral counts as not configured, so a later start runs nothing
        // while its enabled flag stays on.
        Settings.JwtToken.clear();
        SetRingCentralSettings(Settings);
        Message = "";
        break;
      }
      case TStep::TCall::SetInterval: {
        TRingCentralSettings Settings = GetRingCentralSettings();
        Settings.PollIntervalMs = std::stoi(Step.Name);
        SetRingCentralSettings(Settings);
        Message = "";
        // continue skips all checks below, so a SetInterval row's Result, Message, Running and
        // Enabled fields are never compared.
        continue;
      }
    }
    EXPECT_EQ(Result, Step.Result);
    EXPECT_EQ(Message, Step.Message);
    // Queries are checked only for names that parse; rows such as "nothing" or "bogus" compare
    // only Result and Message.
    if (ParseFaxSourceName(Step.Name)) {
      EXPECT_EQ(IsFaxSourceRunning(Step.Name), Step.Running);
      EXPECT_EQ(IsFaxSourceEnabled(Step.Name), Step.Enabled);
    }
    if (*Step.Line) {
      EXPECT_TRUE(Setup.Log.Has(Step.Line)) << Step.Line << "\n" << Setup.Log.Text();
    }
  }
}

using TCall = TStep::TCall;

// Before StartFaxSources there is no queue or thread, so each control succeeds with an empty
// message and only changes the enabled flag; running stays false.
TEST(FaxSourceManager, ControlsBeforeStartSucceedButStartNothing) {
  TManagerSetup Setup;
  RunSteps(
      Setup,
      {
          {TCall::Start, "srfax", true, "", false, true,
           "FaxSourceManager: SRFax source started (enabled=True running=False)"},
          {TCall::Restart, "efax", true, "", false, true,
           "FaxSourceManager: eFax source restarted (enabled=True running=False)"},
          {TCall::Stop, "rc", true, "", false, false,
           "FaxSourceManager: RingCentral source stopped (enabled=False running=False)"},
          {TCall::Start, "ring central", false, "Unknown source: ring central", false, false, ""},
      });
}

// Trace: SetInterval "-5" then StartAll logs RingCentral at 10000 ms; after SetInterval "250", the
// restart rows recreate its thread and log 250 ms. StopAll keeps enabled flags but refuses later
// controls until StartAll.
TEST(FaxSourceManager, ControlsTable) {
  TManagerSetup Setup;
  RunSteps(Setup,
           {
               {TCall::SetInterval, "-5", true, "", false, false, ""},
               {TCall::StartAll, "srfax", true, "", true, true,
                "SRFax worker thread created with 10000ms polling interval"},
               {TCall::StartAll, "efax", true, "", true, true,
                "EFax worker thread created with 10000ms polling interval"},
               // [ringcentral] poll_interval_ms below 1 gives the default interval.
               {TCall::StartAll, "RingCentral", true, "", true, true,
                "RingCentral worker thread created with 10000ms polling interval"},
               // Stop turns the flag off, so a restart keeps the source stopped ...
               {TCall::Stop, "srfax", true, "", false, false,
                "FaxSourceManager: SRFax source stopped (enabled=False running=False)"},
               {TCall::Restart, "srfax", true, "", false, false,
                "FaxSourceManager: SRFax source restarted (enabled=False running=False)"},
               // ... until Start.
               {TCall::Start, " SRFAX ", true, "", true, true,
                "FaxSourceManager: SRFax source started (enabled=True running=True)"},
               {TCall::SetInterval, "250", true, "", false, false, ""},
               {TCall::Restart, "rc", true, "", true, true,
                "FaxSourceManager: RingCentral source restarted (enabled=True running=True)"},
               {TCall::Restart, "rc", true, "", true, true,
                "RingCentral worker thread created with 250ms polling interval"},
               // Incomplete credentials: carried out, nothing runs, the flag stays on.
               {TCall::Unconfigure, "rc", true, "", true, true, ""},
               {TCall::Start, "rc", true, "", false, true,
                "FaxSourceManager: RingCentral source started (enabled=True running=False)"},
               {TCall::Start, "nothing", false, "Unknown source: nothing", false, false, ""},
               // Shutting down: every control refused, the queries still answer.
               {TCall::StopAll, "efax", true, "", false, true, "EFax worker thread destroyed"},
               {TCall::Start, "efax", false, "Service is shutting down", false, true, ""},
               {TCall::Stop, "srfax", false, "Service is shutting down", false, true, ""},
               {TCall::Restart, "rc", false, "Service is shutting down", false, true, ""},
               {TCall::Start, "bogus", false, "Unknown source: bogus", false, false, ""},
               // A later start clears that state.
               {TCall::StartAll, "srfax", true, "", true, true, ""},
               {TCall::Restart, "efax", true, "", true, true, ""},
           });
  // RingCentral lost its JwtToken at the Unconfigure row, so it is no longer configured; an
  // unknown name answers false to every query.
  EXPECT_FALSE(IsFaxSourceConfigured("rc"));
  EXPECT_TRUE(IsFaxSourceConfigured("srfax"));
  EXPECT_TRUE(IsFaxSourceConfigured("EFAX"));
  EXPECT_FALSE(IsFaxSourceConfigured("fax"));
  EXPECT_FALSE(IsFaxSourceRunning("fax"));
  EXPECT_FALSE(IsFaxSourceEnabled("fax"));
}

// eFax's Enabled setting is turned off before the start, so only SRFax and RingCentral get
// threads.
TEST(FaxSourceManager, DisabledSourcesAreNotStarted) {
  TManagerSetup Setup;
  TEFaxSettings EFax = GetEFaxSettings();
  EFax.Enabled = false;
  SetEFaxSettings(EFax);
  StartFaxSources(&Setup.Queue, &Setup.Shutdown, 10000);
  EXPECT_TRUE(IsFaxSourceRunning("srfax"));
  EXPECT_FALSE(IsFaxSourceRunning("efax"));
  EXPECT_TRUE(IsFaxSourceRunning("rc"));
  EXPECT_TRUE(Setup.Log.Has("RingCentral worker thread created with 10000ms polling interval"));
  StopFaxSources();
  for (const char* Name : {"srfax", "efax", "rc"}) EXPECT_FALSE(IsFaxSourceRunning(Name)) << Name;
}

// Five queued items, some postponed, are left when the sources stop; only cloud-source items
// without a row must be stored, each with one log line, and each comes back from the store as
// Queued.
TEST(FaxSourceManager, StopStoresEveryUnstoredCloudFaxAsQueuedAPostponedOneIncluded) {
  TManagerSetup Setup;
  test::TTempDir Dir;
  TSQLiteModel& Store = test::PublishSqliteStore(Dir.File("orvanta.db"), "manager-key");
  // Unpublishes the store when the test returns, also on an early return from a failed ASSERT.
  struct TUnpublish {
    ~TUnpublish() { PublishDatabaseModel(nullptr); }
  } Unpublish;
  // A 600000 ms (ten-minute) interval keeps the threads from polling again while the items are set
  // up.
  StartFaxSources(&Setup.Queue, &Setup.Shutdown, 600000);
  struct TCase {
    const char* Name;
    TWorkItemSource Source;
    bool Postponed;  // its first store failed: put back for a minute later
    bool Stored;     // already has its row
    bool Kept;       // stored by the stop
  };
  // Kept is true only for a cloud source (RingCentral, SRFax or eFax) whose item has no row yet;
  // the dropped image file and the item with a row are not stored.
  const TCase Cases[] = {
      {"due", TWorkItemSource::wsRingCentral, false, false, true},
      {"postponed", TWorkItemSource::wsSRFax, true, false, true},
      {"postponed eFax", TWorkItemSource::wsEFax, true, false, true},
      {"has a row", TWorkItemSource::wsSRFax, false, true, false},
      {"dropped file", TWorkItemSource::wsImageFile, true, false, false},
  };
  for (const TCase& Case : Cases) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetName(Case.Name);
    Item->SourceFilename = Case.Name;
    Item->Source = Case.Source;
    Item->Image = TBytes{'%', 'P', 'D', 'F'};
    // A nonzero RowID marks the item as already having its row, so the stop must not store it
    // again.
    if (Case.Stored) Item->RowID = 7;
    // The item is reached through Held once the queue has received the unique_ptr.
    TFaxInfo* Held = Item.get();
    ASSERT_TRUE(Setup.Queue.EnqueueItem(Item)) << Case.Name;
    // A postponed item has a document id, is marked Processing and is rescheduled one minute
    // ahead, as after a failed first store.
    if (Case.Postponed) {
      Held->SetDocumentID(NewGuidString());
      Held->SetQueueState(TQueueState::Processing);
      Held->Reschedule(std::chrono::system_clock::now() + std::chrono::minutes(1));
    }
  }
  StopFaxSources();
  for (const TCase& Case : Cases) {
    EXPECT_EQ(Store.IsSourceFileStored(Case.Source, Case.Name), Case.Kept) << Case.Name;
    EXPECT_EQ(Setup.Log.CountContaining(std::string("fax ") + Case.Name + " from "),
              Case.Kept ? 1u : 0u)
        << Case.Name << "\n"
        << Setup.Log.Text();
  }
  const TFaxInfoList Resumed = Store.GetInProgressDocs();
  // Three of the five cases are kept, and the stop stores each of them in state Queued.
  ASSERT_EQ(Resumed.size(), 3u);
  for (const auto& Item : Resumed) EXPECT_EQ(Item->State, TFaxState::Queued) << Item->GetName();
}

}  // namespace
}  // namespace orv

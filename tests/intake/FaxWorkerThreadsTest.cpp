// The cloud fax sources' polling threads on the shared loop: what each does with the
// faxes its listing gives: each is stored before the intake queue gets it and marked only
// once the queue took it; a fax taken in before is a repeat, one stored but taken no
// further is handed on as that document, and one that cannot be stored stays unmarked.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/MiscUtils.h"
#include "fakes/FakeHttpsServer.h"
#include "fakes/FakeSRFaxServer.h"
#include "intake/FaxWorkerThreads.h"
#include "intake/SRFaxSource.h"
#include "intake/WorkerQueue.h"
#include "platform/Event.h"
#include "store/DbProxy.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using test::TFakeSRFaxServer;
using test::WaitUntil;

const char* const kFaxes[] = {"20260301081522-1111-11_1|30001", "20260302091000-2222-22_1|30002",
                              "20260303100000-3333-33_1|30003"};

struct TSRFaxSetup {
  TSRFaxSetup() : Old(GetSRFaxSettings()) {
    TSRFaxSettings Settings;
    Settings.AccessId = TFakeSRFaxServer::kAccessId;
    Settings.AccessPwd = TFakeSRFaxServer::kAccessPwd;
    Settings.Url = Server.Url();
    SetSRFaxSettings(Settings);
    for (const char* Name : kFaxes)
      Server.AddFax({Name, "4165550101", 1, std::string("%PDF-1.4 ") + Name});
  }
  ~TSRFaxSetup() {
    Thread.reset();
    Server.EndSilences();
    SetSRFaxSettings(Old);
  }
  TSRFaxSetup(const TSRFaxSetup&) = delete;
  TSRFaxSetup& operator=(const TSRFaxSetup&) = delete;

  std::vector<std::string> QueuedSources() {
    std::vector<std::string> Out;
    while (TFaxInfo* Item = Queue->GetNewItem()) {
      Out.push_back(WorkItemSourceName(Item->Source) + ":" + Item->GetName());
      Item->SetQueueState(TQueueState::Finished);
      Queue->DequeueDoneItem();
    }
    return Out;
  }

  // The stored rows as source file name and state, sorted.
  std::vector<std::string> StoredRows() {
    std::vector<std::string> Out;
    for (const auto& Item : Published.Store().GetDocList(-1, -1, "", ""))
      Out.push_back(Item->SourceFilename + ":" + FaxStateToStr(Item->State));
    std::sort(Out.begin(), Out.end());
    return Out;
  }

  test::TTrustTestRoot Trust;
  test::TLogCapture Log;
  test::TPublishedStore Published;
  TFakeSRFaxServer Server;
  TSRFaxSettings Old;
  std::unique_ptr<TWorkerQueue> Queue;
  TEvent Shutdown{true};
  std::unique_ptr<TSRFaxWorkerThread> Thread;
};

TEST(FaxWorkerThreads, SRFaxMarksViewedOnlyWhatTheQueueTook) {
  struct TCase {
    int QueueSize;
    bool MarkAsViewed;
    size_t Queued;
    std::vector<std::string> Marked;
  };
  const TCase Cases[] = {
      {10, true, 3, {kFaxes[0], kFaxes[1], kFaxes[2]}},
      {2, true, 2, {kFaxes[0], kFaxes[1]}},
      {10, false, 3, {}},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << "queue " << Case.QueueSize << " mark " << Case.MarkAsViewed);
    TSRFaxSetup Setup;
    Setup.Queue = std::make_unique<TWorkerQueue>(Case.QueueSize);
    Setup.Thread = std::make_unique<TSRFaxWorkerThread>(Setup.Queue.get(), &Setup.Shutdown, 60000,
                                                        Case.MarkAsViewed);
    ASSERT_TRUE(WaitUntil([&] { return Setup.Log.Has("SRFax worker: Found 3 new faxes"); }))
        << Setup.Log.Text();
    ASSERT_TRUE(WaitUntil([&] {
      return static_cast<size_t>(Setup.Queue->GetQueueSize()) == Case.Queued &&
             Setup.Server.MarkedViewed().size() == Case.Marked.size() &&
             (Case.Queued == 3 || Setup.Log.CountContaining("queue full") == 1);
    })) << Setup.Log.Text();
    Setup.Thread.reset();
    EXPECT_EQ(Setup.Server.MarkedViewed(), Case.Marked);
    // Each fax was stored before the queue got it (a refused one too, waiting as None).
    std::vector<std::string> Stored;
    for (const char* Name : kFaxes) Stored.push_back(std::string(Name) + ":None");
    EXPECT_EQ(Setup.StoredRows(), Stored);
    if (TFaxInfo* First = Setup.Queue->GetWaitingItem()) {
      EXPECT_GT(First->RowID, 0);
    }
    std::vector<std::string> Expected;
    for (size_t Index = 0; Index < Case.Queued; ++Index)
      Expected.push_back(std::string("SRFax:") + kFaxes[Index]);
    EXPECT_EQ(Setup.QueuedSources(), Expected);
    if (Case.Queued < 3) {
      EXPECT_TRUE(Setup.Log.Has(std::string("SRFax worker: queue full, leaving fax ") + kFaxes[2] +
                                " unread for next poll"));
    }
    EXPECT_EQ(Setup.Log.CountContaining(": inserted into database and row ID: "), 3u);
    EXPECT_TRUE(Setup.Server.Refusals().empty());
  }
}

// A fax the queue holds, or whose stored document went on (or was deleted), was taken in
// before (its mark failed, or did not come through): it is marked viewed and logged as a
// repeat, never queued or stored again. A dropped file of the same name is no repeat.
TEST(FaxWorkerThreads, SRFaxFaxTakenInBeforeIsMarkedViewedAsARepeatAndNotQueuedAgain) {
  TSRFaxSetup Setup;
  auto Stored = [&](TWorkItemSource Source, const std::string& Name, TFaxState State) {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetName(Name);
    Item->SetDocumentID(NewGuidString());
    Item->Source = Source;
    Item->SourceFilename = Name;
    Item->State = State;
    Setup.Published.Store().InsertDoc(*Item);
  };
  Stored(TWorkItemSource::wsSRFax, kFaxes[0], TFaxState::OCR);
  Stored(TWorkItemSource::wsImageFile, kFaxes[2], TFaxState::None);

  Setup.Queue = std::make_unique<TWorkerQueue>(10);
  auto Waiting = std::make_unique<TFaxInfo>();
  Waiting->SetName(kFaxes[1]);
  Waiting->Source = TWorkItemSource::wsSRFax;
  Waiting->SourceFilename = kFaxes[1];
  ASSERT_TRUE(Setup.Queue->EnqueueItem(Waiting));
  Setup.Thread =
      std::make_unique<TSRFaxWorkerThread>(Setup.Queue.get(), &Setup.Shutdown, 60000, true);
  ASSERT_TRUE(WaitUntil([&] { return Setup.Server.MarkedViewed().size() == 3; }))
      << Setup.Log.Text();
  Setup.Thread.reset();
  EXPECT_EQ(Setup.Server.MarkedViewed(),
            (std::vector<std::string>{kFaxes[0], kFaxes[1], kFaxes[2]}));
  EXPECT_EQ(Setup.QueuedSources(), (std::vector<std::string>{std::string("SRFax:") + kFaxes[1],
                                                             std::string("SRFax:") + kFaxes[2]}));
  for (const char* Name : {kFaxes[0], kFaxes[1]})
    EXPECT_TRUE(Setup.Log.Has(std::string("SRFax worker: fax ") + Name +
                              " was taken in before (repeat); marking it viewed, not storing it "
                              "again"))
        << Name << "\n"
        << Setup.Log.Text();
  EXPECT_EQ(Setup.Log.CountContaining("(repeat)"), 2u);
  // Only the dropped file's namesake was stored.
  EXPECT_EQ(Setup.StoredRows(), (std::vector<std::string>{std::string(kFaxes[0]) + ":OCR",
                                                          std::string(kFaxes[2]) + ":None",
                                                          std::string(kFaxes[2]) + ":None"}));
}

// A listed fax whose stored document was taken no further (the process ended before the
// queue's worker moved it on, or the full queue refused it) and which the queue does not
// hold is handed on as that stored document, then marked viewed: neither stored again nor
// dropped.
TEST(FaxWorkerThreads, SRFaxFaxStoredButTakenNoFurtherIsQueuedAsItsStoredDocument) {
  TSRFaxSetup Setup;
  auto Earlier = std::make_unique<TFaxInfo>();
  Earlier->SetName(kFaxes[1]);
  Earlier->SetDocumentID(NewGuidString());
  Earlier->Source = TWorkItemSource::wsSRFax;
  Earlier->SourceFilename = kFaxes[1];
  Earlier->Image = TBytes{'%', 'P', 'D', 'F', '-', 'o', 'l', 'd'};
  const int32_t Row = Setup.Published.Store().InsertDoc(*Earlier);
  Setup.Queue = std::make_unique<TWorkerQueue>(10);
  Setup.Thread =
      std::make_unique<TSRFaxWorkerThread>(Setup.Queue.get(), &Setup.Shutdown, 60000, true);
  ASSERT_TRUE(WaitUntil([&] { return Setup.Server.MarkedViewed().size() == 3; }))
      << Setup.Log.Text();
  Setup.Thread.reset();
  EXPECT_TRUE(Setup.Log.Has(std::string("SRFax worker: fax ") + kFaxes[1] +
                            " was stored before (doc " + Earlier->GetDocumentID() +
                            ") and taken no further; queueing that document, not storing it "
                            "again"))
      << Setup.Log.Text();
  EXPECT_EQ(Setup.Log.CountContaining("(repeat)"), 0u);
  EXPECT_EQ(Setup.Log.CountContaining(": inserted into database and row ID: "), 2u);
  ASSERT_TRUE(Setup.Queue->IsDocInQueue(Earlier->GetDocumentID()));
  std::vector<std::string> Queued;
  while (TFaxInfo* Item = Setup.Queue->GetNewItem()) {
    Queued.push_back(Item->GetName());
    if (Item->GetDocumentID() == Earlier->GetDocumentID()) {
      EXPECT_EQ(Item->RowID, Row);
      EXPECT_EQ(Item->Source, TWorkItemSource::wsSRFax);
      EXPECT_EQ(Item->Image, Earlier->Image);
      EXPECT_EQ(Item->State, TFaxState::None);
    }
    Item->SetQueueState(TQueueState::Finished);
    Setup.Queue->DequeueDoneItem();
  }
  EXPECT_EQ(Queued, (std::vector<std::string>{kFaxes[0], kFaxes[1], kFaxes[2]}));
  EXPECT_EQ(Setup.StoredRows(), (std::vector<std::string>{std::string(kFaxes[0]) + ":None",
                                                          std::string(kFaxes[1]) + ":None",
                                                          std::string(kFaxes[2]) + ":None"}));
}

// A fax that cannot be stored (the store fails) is neither queued nor marked: it stays
// unread at SRFax and is listed again on the next poll.
TEST(FaxWorkerThreads, SRFaxFaxThatCannotBeStoredIsNeitherQueuedNorMarked) {
  TSRFaxSetup Setup;
  test::TTempDir Dir;
  PublishDatabaseModel(std::make_unique<TSQLiteModel>(Dir.File("never-opened.db"), "k"));
  Setup.Queue = std::make_unique<TWorkerQueue>(10);
  Setup.Thread =
      std::make_unique<TSRFaxWorkerThread>(Setup.Queue.get(), &Setup.Shutdown, 60000, true);
  ASSERT_TRUE(WaitUntil([&] { return Setup.Log.CountContaining("could not be stored") == 3; }))
      << Setup.Log.Text();
  Setup.Thread.reset();
  for (const char* Name : kFaxes)
    EXPECT_EQ(Setup.Log.CountContaining(std::string("SRFax worker: fax ") + Name +
                                        " could not be stored, leaving it unread for next poll: "),
              1u)
        << Name << "\n"
        << Setup.Log.Text();
  EXPECT_TRUE(Setup.Server.MarkedViewed().empty());
  EXPECT_EQ(Setup.Queue->GetQueueSize(), 0);
  EXPECT_EQ(Setup.Server.Count("Update_Viewed_Status"), 0);
}

// The mark of a fax the queue took is not abandoned by a stop that comes while it waits:
// a fax left unread would be listed and taken in again.
TEST(FaxWorkerThreads, AStopWaitsForTheMarkOfAFaxTheQueueTook) {
  TSRFaxSetup Setup;
  Setup.Server.HoldMarks();
  Setup.Queue = std::make_unique<TWorkerQueue>(10);
  Setup.Thread =
      std::make_unique<TSRFaxWorkerThread>(Setup.Queue.get(), &Setup.Shutdown, 60000, true);
  ASSERT_TRUE(WaitUntil([&] { return Setup.Server.HeldMarks() == 1; })) << Setup.Log.Text();
  std::thread Stopper([&] { Setup.Thread.reset(); });
  // The stop is requested at once; the mark stays held a while after it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Setup.Server.ReleaseMarks();
  Stopper.join();
  EXPECT_EQ(Setup.Server.MarkedViewed(), std::vector<std::string>{kFaxes[0]}) << Setup.Log.Text();
  EXPECT_EQ(Setup.Log.CountContaining("mark-viewed"), 0u) << Setup.Log.Text();
  // The stop ended the hand-off after the first fax; the rest stay unread.
  EXPECT_EQ(Setup.QueuedSources(), std::vector<std::string>{std::string("SRFax:") + kFaxes[0]});
}

TEST(FaxWorkerThreads, ThreadRefusesToStartWithoutQueueOrEvent) {
  TWorkerQueue Queue(1);
  TEvent Shutdown(true);
  try {
    TSRFaxWorkerThread Thread(nullptr, &Shutdown, 1000, true);
    FAIL() << "started without a queue";
  } catch (const std::invalid_argument& Error) {
    EXPECT_STREQ(Error.what(), "WorkerQueue cannot be nil");
  }
  try {
    TRingCentralWorkerThread Thread(&Queue, nullptr, 1000);
    FAIL() << "started without an event";
  } catch (const std::invalid_argument& Error) {
    EXPECT_STREQ(Error.what(), "ShutdownEvent handle cannot be 0");
  }
}

TEST(FaxWorkerThreads, StopSignalEndsTheWaitAtOnceWithTheSourcesLines) {
  TSRFaxSetup Setup;
  TSRFaxSettings Settings = GetSRFaxSettings();
  Settings.AccessPwd.clear();
  SetSRFaxSettings(Settings);
  Setup.Queue = std::make_unique<TWorkerQueue>(10);
  Setup.Thread =
      std::make_unique<TSRFaxWorkerThread>(Setup.Queue.get(), &Setup.Shutdown, 600000, true);
  ASSERT_TRUE(WaitUntil(
      [&] { return Setup.Log.Has("SRFax worker: No credentials configured, skipping poll"); }));
  const auto Begin = std::chrono::steady_clock::now();
  Setup.Thread.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - Begin, std::chrono::seconds(5));
  for (const char* Line :
       {"SRFax worker thread created with 600000ms polling interval", "SRFax worker thread started",
        "SRFax worker: Shutdown/stop signal received", "SRFax worker thread finished",
        "SRFax worker thread destroyed"})
    EXPECT_TRUE(Setup.Log.Has(Line)) << Line << "\n" << Setup.Log.Text();
  EXPECT_EQ(Setup.Server.Count("Get_Fax_Inbox"), 0);
}

}  // namespace
}  // namespace orv

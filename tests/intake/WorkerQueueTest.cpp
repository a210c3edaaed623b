/*
 * Tests TWorkerQueue, the bounded list of work items between intake sources and the worker. An
 * item goes in as a unique_ptr, which the queue takes only when it accepts it. EnqueueItem sets
 * the item to Pickup, and GetNewItem returns the first due Pickup item in queue order without
 * marking it, so the caller must set Processing. DequeueDoneItem releases Finished items in queue
 * order. Document ids, source file names and dropped-file byte counts count until release. The
 * fixture sends the service log to a file the tests search, and the last test runs producers, a
 * worker, a delivery thread and readers together.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/Logging.h"
#include "core/ObjectStats.h"
#include "intake/WorkerQueue.h"
#include "platform/DateTime.h"

namespace orv {

namespace {

using namespace std::chrono_literals;

// A new work item with the given id and name, both empty by default.
std::unique_ptr<TFaxInfo> NewItem(const std::string& DocumentID = "",
                                  const std::string& Name = "") {
  auto Item = std::make_unique<TFaxInfo>();
  Item->SetDocumentID(DocumentID);
  Item->SetName(Name);
  return Item;
}

// The live count of the first entry in the object statistics; tests compare it before and after to
// see items freed.
int64_t LiveWorkItems() {
  return nlohmann::json::parse(ObjectStatsJSON())[0]["live"].get<int64_t>();
}

// Captures the service log in a file of its own for the test's lifetime.
class WorkerQueue : public ::testing::Test {
 protected:
  void SetUp() override {
    // With echo off, the file holds exactly the lines written during the test, which LogText
    // returns.
    SetLogEcho(false);
    OpenLogFile(FTemp.File("service.log"));
  }
  void TearDown() override {
    CloseLogFile();
    SetLogEcho(true);
  }
  std::string LogText() const { return test::ReadTextFile(FTemp.File("service.log")); }

  test::TTempDir FTemp;
};

}  // namespace

TEST_F(WorkerQueue, RefusesTheItemAfterCapacityWhateverTheStates) {
  TWorkerQueue Queue(1000);
  // Even indexes get doc-N ids, odd ones empty ids; a third of the items go Processing and a third
  // Finished, yet the 1001st is refused, so capacity counts every held item.
  for (int Index = 0; Index < 1000; ++Index) {
    auto Item = NewItem(Index % 2 ? "" : "doc-" + std::to_string(Index));
    TFaxInfo* Raw = Item.get();
    ASSERT_TRUE(Queue.EnqueueItem(Item)) << Index;
    EXPECT_EQ(Item, nullptr) << "the queue owns an accepted item";
    if (Index % 3 == 1) Raw->SetQueueState(TQueueState::Processing);
    if (Index % 3 == 2) Raw->SetQueueState(TQueueState::Finished);
  }
  auto Extra = NewItem("doc-extra");
  EXPECT_FALSE(Queue.EnqueueItem(Extra));
  ASSERT_NE(Extra, nullptr) << "the caller keeps a refused item";
  EXPECT_EQ(Queue.GetQueueSize(), 1000);
  EXPECT_EQ(Queue.GetTotalCount(), 1000);
  EXPECT_FALSE(Queue.IsDocInQueue("doc-extra"));
  EXPECT_NE(LogText().find("Worker queue is full (1000 items, max 1000), rejecting new item \u2014 "
                           "source should retry"),
            std::string::npos)
      << LogText();

  // Index 2 is Finished, so one item is released and the extra fits.
  ASSERT_NE(Queue.DequeueDoneItem(), nullptr);
  EXPECT_TRUE(Queue.EnqueueItem(Extra)) << "room again once an item is released";
}

TEST_F(WorkerQueue, RefusesASecondItemWithTheSameDocumentId) {
  TWorkerQueue Queue(10);
  const struct {
    const char* DocumentID;
    bool Accepted;
  } Steps[] = {
      {"A1B2", true}, {"A1B2", false},  // exact duplicate
      {"a1b2", true},                   // ids compare with letter case
      {"", true},                       // empty ids are never duplicates
      {"", true},     {"A1B2 ", true},
  };
  for (const auto& Step : Steps) {
    auto Item = NewItem(Step.DocumentID);
    EXPECT_EQ(Queue.EnqueueItem(Item), Step.Accepted) << '"' << Step.DocumentID << '"';
    EXPECT_EQ(Item == nullptr, Step.Accepted);
  }
  EXPECT_EQ(Queue.GetQueueSize(), 5);
  EXPECT_NE(LogText().find("EnqueueItem: doc A1B2 is already queued \u2014 rejecting duplicate"),
            std::string::npos)
      << LogText();
}

TEST_F(WorkerQueue, DuplicateRuleCoversFinishedItemsUntilReleased) {
  TWorkerQueue Queue(10);
  auto First = NewItem("DOC");
  TFaxInfo* Held = First.get();
  ASSERT_TRUE(Queue.EnqueueItem(First));
  Held->SetQueueState(TQueueState::Finished);
  auto Second = NewItem("DOC");
  // A Finished item still holds its id until DequeueDoneItem returns it.
  EXPECT_FALSE(Queue.EnqueueItem(Second));
  EXPECT_TRUE(Queue.IsDocInQueue("DOC"));
  const auto Released = Queue.DequeueDoneItem();
  ASSERT_EQ(Released.get(), Held);
  EXPECT_FALSE(Queue.IsDocInQueue("DOC"));
  EXPECT_TRUE(Queue.EnqueueItem(Second));
}

TEST_F(WorkerQueue, RefusesNoItemAndLogsNothing) {
  TWorkerQueue Queue(10);
  std::unique_ptr<TFaxInfo> Nothing;
  // A null pointer is refused without a log line.
  EXPECT_FALSE(Queue.EnqueueItem(Nothing));
  EXPECT_TRUE(Queue.IsEmpty());
  EXPECT_EQ(LogText().find("EnqueueItem"), std::string::npos);
}

TEST_F(WorkerQueue, EnqueueMakesTheItemWaitForPickup) {
  TWorkerQueue Queue(10);
  auto Item = NewItem("X");
  TFaxInfo* Raw = Item.get();
  Item->SetQueueState(TQueueState::Finished);
  ASSERT_TRUE(Queue.EnqueueItem(Item));
  // Enqueueing resets the Finished state to Pickup, so the item is offered to the worker and not
  // released.
  EXPECT_EQ(Raw->GetQueueState(), TQueueState::Pickup);
  EXPECT_EQ(Queue.GetNewItem(), Raw);
  EXPECT_EQ(Queue.DequeueDoneItem(), nullptr);
}

TEST_F(WorkerQueue, PicksTheFirstDueWaitingItemInOrder) {
  TWorkerQueue Queue(10);
  auto Later = NewItem("later");
  auto Due = NewItem("due");
  auto Picked = NewItem("picked");
  auto AlsoDue = NewItem("also-due");
  TFaxInfo* LaterRaw = Later.get();
  TFaxInfo* DueRaw = Due.get();
  TFaxInfo* PickedRaw = Picked.get();
  TFaxInfo* AlsoDueRaw = AlsoDue.get();
  for (auto* Item : {&Later, &Picked, &Due, &AlsoDue}) ASSERT_TRUE(Queue.EnqueueItem(*Item));
  // Queue order is Later, Picked, Due, AlsoDue: Later is due in a minute, Picked is Processing,
  // Due was due a second ago and AlsoDue has no schedule set.
  LaterRaw->Reschedule(std::chrono::system_clock::now() + 1min);
  PickedRaw->SetQueueState(TQueueState::Processing);
  DueRaw->SetSchedule(std::chrono::system_clock::now() - 1s);

  EXPECT_EQ(Queue.GetNewItem(), DueRaw) << "a waiting earlier item does not block later due ones";
  EXPECT_EQ(Queue.GetNewItem(), DueRaw) << "picking does not mark the item";
  DueRaw->SetQueueState(TQueueState::Processing);
  EXPECT_EQ(Queue.GetNewItem(), AlsoDueRaw);
  AlsoDueRaw->SetQueueState(TQueueState::Processing);
  // What remains is either not yet due or Processing.
  EXPECT_EQ(Queue.GetNewItem(), nullptr);

  LaterRaw->Reschedule(std::chrono::system_clock::now());
  // Reschedule makes Due pickable again although it was Processing; Later comes first as it is
  // earlier in the queue.
  DueRaw->Reschedule(std::chrono::system_clock::now());
  EXPECT_EQ(Queue.GetNewItem(), LaterRaw) << "a rescheduled item keeps its place";
  // Picking never removes an item, so all four remain.
  EXPECT_EQ(Queue.GetQueueSize(), 4);
}

TEST_F(WorkerQueue, ReleasesOnlyFinishedItemsInOrder) {
  TWorkerQueue Queue(10);
  std::vector<TFaxInfo*> Raw;
  for (const char* Id : {"one", "two", "three"}) {
    auto Item = NewItem(Id);
    Raw.push_back(Item.get());
    ASSERT_TRUE(Queue.EnqueueItem(Item));
  }
  EXPECT_EQ(Queue.DequeueDoneItem(), nullptr);
  EXPECT_EQ(Queue.GetQueueSize(), 3) << "nothing changes without a finished item";

  // Finished out of order: release follows queue order among Finished items and skips the
  // Processing one.
  Raw[2]->SetQueueState(TQueueState::Finished);
  Raw[1]->SetQueueState(TQueueState::Finished);
  Raw[0]->SetQueueState(TQueueState::Processing);
  auto First = Queue.DequeueDoneItem();
  EXPECT_EQ(First.get(), Raw[1]);
  EXPECT_EQ(Queue.GetQueueSize(), 2);
  EXPECT_EQ(Queue.DequeueDoneItem().get(), Raw[2]);
  EXPECT_EQ(Queue.DequeueDoneItem(), nullptr);
  // The Processing item stays queued.
  EXPECT_FALSE(Queue.IsEmpty());
}

// Only items handed in as dropped files count, each until it leaves the queue; a refused
// item counts nothing.
TEST_F(WorkerQueue, CountsTheBytesOfFileItemsWhileTheyAreQueued) {
  // Capacity 3: the fax and two files fill it, so the third file is refused and adds no bytes.
  TWorkerQueue Queue(3);
  auto Fax = NewItem("fax");
  auto FileA = NewItem("a"), FileB = NewItem("b"), Refused = NewItem("c");
  TFaxInfo* const RawA = FileA.get();
  TFaxInfo* const RawB = FileB.get();
  ASSERT_TRUE(Queue.EnqueueItem(Fax));
  ASSERT_TRUE(Queue.EnqueueFileItem(FileA, 1000));
  ASSERT_TRUE(Queue.EnqueueFileItem(FileB, 300));
  // Only EnqueueFileItem adds bytes: 1000 + 300 = 1300, the fax adds none.
  EXPECT_EQ(Queue.QueuedFileBytes(), 1300);
  EXPECT_FALSE(Queue.EnqueueFileItem(Refused, 5000)) << "the queue is full";
  EXPECT_EQ(Queue.QueuedFileBytes(), 1300);

  RawA->SetQueueState(TQueueState::Finished);
  EXPECT_EQ(Queue.DequeueDoneItem().get(), RawA);
  EXPECT_EQ(Queue.QueuedFileBytes(), 300);
  RawB->SetQueueState(TQueueState::Processing);
  EXPECT_EQ(Queue.QueuedFileBytes(), 300) << "picked is still queued";
  // Clear drops the remaining items and their bytes together.
  Queue.Clear();
  EXPECT_EQ(Queue.QueuedFileBytes(), 0);
}

TEST_F(WorkerQueue, WaitingItemIsTheFirstInPickupDueOrNot) {
  TWorkerQueue Queue(10);
  auto Picked = NewItem("picked");
  auto Later = NewItem("later");
  auto Due = NewItem("due");
  TFaxInfo* PickedRaw = Picked.get();
  TFaxInfo* LaterRaw = Later.get();
  TFaxInfo* DueRaw = Due.get();
  for (auto* Item : {&Picked, &Later, &Due}) ASSERT_TRUE(Queue.EnqueueItem(*Item));
  PickedRaw->SetQueueState(TQueueState::Processing);
  LaterRaw->Reschedule(std::chrono::system_clock::now() + 1min);

  // GetNewItem skips Later because it is not due, while GetWaitingItem returns the first Pickup
  // item whether due or not.
  EXPECT_EQ(Queue.GetNewItem(), DueRaw);
  EXPECT_EQ(Queue.GetWaitingItem(), LaterRaw) << "put back for later still waits";
  LaterRaw->SetQueueState(TQueueState::Processing);
  EXPECT_EQ(Queue.GetWaitingItem(), DueRaw);
  DueRaw->SetQueueState(TQueueState::Finished);
  EXPECT_EQ(Queue.GetWaitingItem(), nullptr);
}

TEST_F(WorkerQueue, HoldsSourceFileMatchesSourceAndExactName) {
  TWorkerQueue Queue(10);
  auto Fax = NewItem();
  Fax->Source = TWorkItemSource::wsSRFax;
  Fax->SourceFilename = "20260301081522-1111-11_1|40001";
  auto Unnamed = NewItem();
  Unnamed->Source = TWorkItemSource::wsEFax;
  TFaxInfo* FaxRaw = Fax.get();
  ASSERT_TRUE(Queue.EnqueueItem(Fax));
  ASSERT_TRUE(Queue.EnqueueItem(Unnamed));
  // A match needs the same source and the whole file name; another source or a prefix fails, and
  // an unnamed item does not match the empty name.
  EXPECT_TRUE(Queue.HoldsSourceFile(TWorkItemSource::wsSRFax, "20260301081522-1111-11_1|40001"));
  EXPECT_FALSE(Queue.HoldsSourceFile(TWorkItemSource::wsEFax, "20260301081522-1111-11_1|40001"));
  EXPECT_FALSE(Queue.HoldsSourceFile(TWorkItemSource::wsSRFax, "20260301081522-1111-11_1"));
  EXPECT_FALSE(Queue.HoldsSourceFile(TWorkItemSource::wsEFax, ""));
  // Until the item is released, whatever its state.
  FaxRaw->SetQueueState(TQueueState::Finished);
  EXPECT_TRUE(Queue.HoldsSourceFile(TWorkItemSource::wsSRFax, "20260301081522-1111-11_1|40001"));
  Queue.DequeueDoneItem();
  // Once released, the item no longer counts.
  EXPECT_FALSE(Queue.HoldsSourceFile(TWorkItemSource::wsSRFax, "20260301081522-1111-11_1|40001"));
}

TEST_F(WorkerQueue, IsDocInQueueNeverMatchesTheEmptyId) {
  TWorkerQueue Queue(10);
  auto Unnamed = NewItem("");
  auto Named = NewItem("0F8FAD5B-D9CB-469F-A165-70867728950E");
  ASSERT_TRUE(Queue.EnqueueItem(Unnamed));
  ASSERT_TRUE(Queue.EnqueueItem(Named));
  // The empty id never matches even with an unnamed item queued, and ids compare with letter case.
  EXPECT_FALSE(Queue.IsDocInQueue(""));
  EXPECT_TRUE(Queue.IsDocInQueue("0F8FAD5B-D9CB-469F-A165-70867728950E"));
  EXPECT_FALSE(Queue.IsDocInQueue("0f8fad5b-d9cb-469f-a165-70867728950e"));
}

TEST_F(WorkerQueue, ListsItemsAsJsonInQueueOrder) {
  TWorkerQueue Queue(10);
  EXPECT_EQ(Queue.GetQueueJSON(), "[]");

  const TDateTime Now = std::chrono::system_clock::now();
  auto Fresh = NewItem("F", "fresh.pdf");
  Fresh->Source = TWorkItemSource::wsSRFax;
  Fresh->SetTimestamp(Now);
  auto Retry = NewItem("R", "retry.pdf");
  Retry->SetRetryCount(2);
  Retry->SetSchedule(Now - 1min);
  Retry->SetScannerStatus(true);
  Retry->SetUplinkStatus(true);
  auto Waiting = NewItem("W", "waiting.pdf");
  Waiting->SetSchedule(Now + 1h);
  Waiting->Source = TWorkItemSource::wsImageFile;
  TFaxInfo* FreshRaw = Fresh.get();
  for (auto* Item : {&Fresh, &Retry, &Waiting}) ASSERT_TRUE(Queue.EnqueueItem(*Item));
  // Fresh is picked, Retry has retries and a past schedule, Waiting has a future schedule.
  FreshRaw->SetQueueState(TQueueState::Processing);

  const std::string Text = Queue.GetQueueJSON();
  EXPECT_EQ(Text.find('\n'), std::string::npos) << "compact";
  const auto List = nlohmann::ordered_json::parse(Text);
  ASSERT_EQ(List.size(), 3u);
  std::vector<std::string> Keys;
  // ordered_json keeps keys in the order the queue wrote them, so this fixes the field order.
  for (const auto& [Key, Value] : List[0].items()) Keys.push_back(Key);
  EXPECT_EQ(Keys,
            (std::vector<std::string>{"name", "document_id", "source", "enqueued", "retry_count",
                                      "scheduled", "state", "scanner_status", "uplink_status"}));

  EXPECT_EQ(List[0]["name"], "fresh.pdf");
  EXPECT_EQ(List[0]["document_id"], "F");
  EXPECT_EQ(List[0]["source"], "SRFax");
  EXPECT_EQ(List[0]["enqueued"], FormatLocalDateTime(Now));
  EXPECT_EQ(List[0]["retry_count"], 0);
  // An unset schedule lists as the empty string.
  EXPECT_EQ(List[0]["scheduled"], "");
  EXPECT_EQ(List[0]["state"], "ready") << "a picked item shows ready, not its queue state";
  EXPECT_EQ(List[0]["scanner_status"], 0);

  EXPECT_EQ(List[1]["state"], "retry");
  EXPECT_EQ(List[1]["retry_count"], 2);
  EXPECT_EQ(List[1]["scheduled"], FormatLocalDateTime(Now - 1min));
  // A source never set lists as Unknown.
  EXPECT_EQ(List[1]["source"], "Unknown");
  EXPECT_EQ(List[1]["scanner_status"], 1);
  EXPECT_EQ(List[1]["uplink_status"], 1);

  EXPECT_EQ(List[2]["state"], "waiting");
  EXPECT_EQ(List[2]["source"], "ImageFile");
  EXPECT_EQ(List[2]["scheduled"], FormatLocalDateTime(Now + 1h));
}

TEST_F(WorkerQueue, ListingLeavesTheTimeOutAtMidnight) {
  TWorkerQueue Queue(10);
  auto Item = NewItem("M");
  Item->SetSchedule(EncodeDateTime(2030, 1, 2, 0, 0, 0).value());
  ASSERT_TRUE(Queue.EnqueueItem(Item));
  const auto List = nlohmann::json::parse(Queue.GetQueueJSON());
  // A schedule at exactly midnight lists as the date alone.
  EXPECT_EQ(List[0]["scheduled"], "2030-01-02");
  EXPECT_EQ(List[0]["enqueued"], "1899-12-30") << "a zero time";
}

TEST_F(WorkerQueue, ClearAndDestroyFreeTheItems) {
  // Counts live items before, with three queued, after Clear, and after the queue is destroyed
  // holding one more, so destruction frees what is left.
  const int64_t Before = LiveWorkItems();
  {
    TWorkerQueue Queue(10);
    for (int Index = 0; Index < 3; ++Index) {
      auto Item = NewItem();
      ASSERT_TRUE(Queue.EnqueueItem(Item));
    }
    EXPECT_EQ(LiveWorkItems(), Before + 3);
    Queue.Clear();
    EXPECT_TRUE(Queue.IsEmpty());
    EXPECT_EQ(LiveWorkItems(), Before);
    auto Item = NewItem();
    ASSERT_TRUE(Queue.EnqueueItem(Item));
  }
  EXPECT_EQ(LiveWorkItems(), Before);
}

TEST_F(WorkerQueue, PublishedIntakeQueueStaysAliveForItsHolders) {
  // The published queue is shared: clearing it and dropping the owner still leaves the holder a
  // working queue.
  EXPECT_EQ(GetIntakeQueue(), nullptr);
  auto Queue = std::make_shared<TWorkerQueue>(1000);
  SetIntakeQueue(Queue);
  std::shared_ptr<TWorkerQueue> Holder = GetIntakeQueue();
  EXPECT_EQ(Holder, Queue);
  ClearIntakeQueue();
  Queue.reset();
  EXPECT_EQ(GetIntakeQueue(), nullptr);
  auto Item = NewItem("still-usable");
  EXPECT_TRUE(Holder->EnqueueItem(Item)) << "a request in flight may finish with the queue";
}

// The real traffic: sources enqueue, the worker picks and releases, a delivery thread
// reschedules or finishes items, and request threads list the queue, all at once.
// Meant to be run under ThreadSanitizer as well.
TEST_F(WorkerQueue, SurvivesAllItsThreadsAtOnce) {
  // 180 items in all.
  constexpr int Producers = 3;
  constexpr int PerProducer = 60;
  TWorkerQueue Queue(1000);
  std::atomic<bool> Stop{false};
  std::atomic<int> Released{0};

  std::mutex HandOffLock;
  std::condition_variable HandOffReady;
  std::deque<TFaxInfo*> HandOff;

  std::vector<std::thread> Threads;
  for (int Producer = 0; Producer < Producers; ++Producer) {
    Threads.emplace_back([&, Producer] {
      for (int Index = 0; Index < PerProducer; ++Index) {
        // Every tenth item has an empty id for the worker to fill with a new GUID; ids are
        // otherwise unique, so a refusal means a full queue and the enqueue is retried.
        auto Item = NewItem(Index % 10 ? Format("P%d-%d", Producer, Index) : "", "fax.pdf");
        Item->SetTimestamp(std::chrono::system_clock::now());
        while (!Queue.EnqueueItem(Item)) std::this_thread::yield();
      }
    });
  }
  // Delivery: the first attempt is put back at once, the second finishes the item.
  Threads.emplace_back([&] {
    while (true) {
      std::unique_lock Guard(HandOffLock);
      // Waits for a handed item or Stop; it returns only when Stop is set and nothing is left to
      // deliver.
      HandOffReady.wait(Guard, [&] { return !HandOff.empty() || Stop.load(); });
      if (HandOff.empty()) return;
      TFaxInfo* Item = HandOff.front();
      HandOff.pop_front();
      // Unlocks before touching the item, so the worker can keep handing off meanwhile.
      Guard.unlock();
      Item->SetScannerStatus(true);
      if (Item->GetRetryCount() == 0) {
        Item->SetRetryCount(1);
        // Reschedule returns the item for a second pick; the second delivery sets uplink status
        // and Finished, which makes it releasable.
        Item->Reschedule(std::chrono::system_clock::now());
      } else {
        Item->SetUplinkStatus(true);
        Item->SetQueueState(TQueueState::Finished);
      }
    }
  });
  // Request threads.
  for (int Reader = 0; Reader < 2; ++Reader) {
    Threads.emplace_back([&] {
      // Listing, lookup and size run against the changing queue until Stop.
      while (!Stop.load()) {
        EXPECT_FALSE(Queue.GetQueueJSON().empty());
        Queue.IsDocInQueue("P0-1");
        Queue.GetQueueSize();
        std::this_thread::sleep_for(200us);
      }
    });
  }
  // The worker.
  const auto Deadline = std::chrono::steady_clock::now() + 60s;
  // Ends when all 180 are released or after 60 seconds, so a lost item fails the final count
  // instead of hanging.
  while (Released.load() < Producers * PerProducer && std::chrono::steady_clock::now() < Deadline) {
    if (TFaxInfo* Item = Queue.GetNewItem()) {
      if (Item->GetDocumentID().empty()) Item->SetDocumentID(NewGuidString());
      // Marked Processing before hand-off, so GetNewItem cannot return it again while delivery
      // holds it.
      Item->SetQueueState(TQueueState::Processing);
      {
        std::lock_guard Guard(HandOffLock);
        HandOff.push_back(Item);
      }
      HandOffReady.notify_one();
    }
    if (auto Done = Queue.DequeueDoneItem()) {
      // Only the second delivery sets uplink status, so every released item went through both.
      EXPECT_TRUE(Done->GetUplinkStatus());
      ++Released;
    } else {
      std::this_thread::yield();
    }
  }
  Stop.store(true);
  // Wakes the delivery thread so it sees Stop once the hand-off list is empty.
  HandOffReady.notify_all();
  for (auto& Thread : Threads) Thread.join();
  EXPECT_EQ(Released.load(), Producers * PerProducer);
  // Every item was released and none is left.
  EXPECT_TRUE(Queue.IsEmpty());
}

}  // namespace orv

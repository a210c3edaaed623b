/*
 * Tests the uplink queue, which takes stored documents in uplink state and sends them either to a
 * fake relay over HTTP or over the direct link. It then stores each outcome on the document row,
 * in its history and in the log, and marks the item finished or schedules a retry. The suite
 * shares one encrypted store whose writes for one document can be made to fail as if the database
 * were locked, so tests can check that end and retry states are stored before the queue acts on
 * them. Each test starts a fake relay and relay-mode settings and restores every setting
 * afterwards.
 */
#include <gtest/gtest.h>
#include <sqlcipher/sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "core/AsyncHttp.h"
#include "core/Logging.h"
#include "core/Notifier.h"
#include "fakes/FakeRelay.h"
#include "kroll/KrollBackend.h"
#include "kroll/KrollBackendHttp.h"
#include "kroll/UplinkQueue.h"
#include "kroll/link/KrollConn.h"
#include "store/DbSqlite.h"
#include "store/SqliteDb.h"

namespace orv {
namespace {

using test::TLogCapture;

using namespace std::chrono_literals;
using test::TFakeRelay;
using test::TFakeRelayReply;

// The key of the encrypted suite store; TSqliteConnection opens the same file with it for side
// reads and writes.
const std::string kStoreKey = "uplink-test-key";

// The suite's store: a real one whose document writes for one document fail on cue, as they
// do while another process holds the database. Thread-safe.
class TCueStore : public TSQLiteModel {
 public:
  using TSQLiteModel::TSQLiteModel;

  // The next Count writes of DocumentID's row fail (-1: every one until the next call);
  // OnFailure, when given, runs in each failing write.
  void FailWrites(const std::string& DocumentID, int Count,
                  std::function<void()> OnFailure = nullptr) {
    std::lock_guard Guard(FCueLock);
    FFailingDoc = DocumentID;
    FFailuresLeft = Count;
    FOnFailure = std::move(OnFailure);
    // Clearing the try times lets each cue count only its own tries. FailWrites("", 0) disarms the
    // cue entirely.
    FTries.clear();
  }
  // When each write of the cued document was tried, failed ones included.
  std::vector<std::chrono::steady_clock::time_point> Tries() const {
    std::lock_guard Guard(FCueLock);
    return FTries;
  }

  // Only UpdateDoc is intercepted. Each write of the cued document records a try time, and while
  // failures remain it throws the SQLITE_BUSY error a held database gives. A count of -1 never
  // runs out, because only positive counts are decremented.
  void UpdateDoc(const TFaxInfo& Info) override {
    std::function<void()> OnFailure;
    {
      std::lock_guard Guard(FCueLock);
      if (Info.GetDocumentID() == FFailingDoc) {
        FTries.push_back(std::chrono::steady_clock::now());
        if (FFailuresLeft != 0) {
          if (FFailuresLeft > 0) --FFailuresLeft;
          // The hook is copied under the lock but run after the lock is released, so it can call
          // into the store or the queue without FCueLock held.
          OnFailure = FOnFailure;
          if (!OnFailure) throw ESqliteError(SQLITE_BUSY, "database is locked");
        }
      }
    }
    if (OnFailure) {
      OnFailure();
      throw ESqliteError(SQLITE_BUSY, "database is locked");
    }
    // A write that is not failed goes through to the real store.
    TSQLiteModel::UpdateDoc(Info);
  }

 private:
  // Mutable so that the const Tries() can lock it.
  mutable std::mutex FCueLock;
  std::string FFailingDoc;
  int FFailuresLeft = 0;
  std::function<void()> FOnFailure;
  std::vector<std::chrono::steady_clock::time_point> FTries;
};

// Every test of the suite runs with a store of its own, published for the queue, the uplink
// settings of the relay mode and a fake relay; everything restored afterwards.
class UplinkQueue : public ::testing::Test {
 protected:
  // One store for the suite: opening an encrypted database is slow, and every test
  // works on documents of its own.
  static void SetUpTestSuite() {
    StoreDir = new test::TTempDir();
    auto Model = std::make_unique<TCueStore>(StoreDir->File("orvanta.db"), kStoreKey);
    // Connected before it is published, so reads and writes work from the first test.
    Model->InitConnection();
    // A raw pointer kept for the tests; the published model owns the object and keeps it alive.
    Store = Model.get();
    PublishDatabaseModel(std::move(Model));
  }
  // The store stays published (the process ends soon); its folder goes.
  static void TearDownTestSuite() {
    delete StoreDir;
    StoreDir = nullptr;
  }

  void SetUp() override {
    SavedUplink = GetUplinkSettings();
    SavedRelay = GetRelaySettings();
    SavedLink = GetKrollLinkSettings();
    SavedNotify = GetNotificationSettings();
    // Every given-up document reaches the notifier; the mail tool does nothing.
    test::UseQuietNotifications();

    TUplinkSettings Uplink;
    // Relay mode by default. The telephone, type and code reach the relay body as
    // BuildPellwireForm builds it, which RelayAcceptedReplyIsStoredOnTheDocument checks byte for
    // byte.
    Uplink.UplinkMode = TUplinkMode::Pellwire;
    Uplink.StoreTelephone = "9055550100";
    Uplink.RxType = "ORVANTA";
    Uplink.SCode = "s3cr&t";
    SetUplinkSettings(Uplink);
    // The relay is started before its URL is read into the settings.
    Relay.Start();
    SetRelayUrl(Relay.Url(), "relay-key");
  }

  void TearDown() override {
    // Waits first for any notification mail threads started by this test, and fails the test if
    // they do not end.
    EXPECT_TRUE(test::WaitForMailThreads());
    // Disarms the cue so a document left failing by this test cannot affect the next one.
    Store->FailWrites("", 0);
    Relay.Stop();
    ShutdownAsyncHttp();
    SetUplinkSettings(SavedUplink);
    SetRelaySettings(SavedRelay);
    SetKrollLinkSettings(SavedLink);
    SetNotificationSettings(SavedNotify);
  }

  void SetRelayUrl(const std::string& Url, const std::string& Key = "") {
    TRelaySettings Settings;
    Settings.Url = Url;
    Settings.AuthValue = Key;
    SetRelaySettings(Settings);
  }

  // A stored document as the worker hands it off: State Uplink, RetryCount 0.
  std::unique_ptr<TFaxInfo> MakeDoc(const std::string& Name = "fax.pdf") {
    auto Item = std::make_unique<TFaxInfo>();
    Item->SetName(Name);
    Item->SetDocumentID(NewGuidString());
    Item->SetTimestamp(std::chrono::system_clock::now());
    Item->Image = TBytes{'%', 'P', 'D', 'F', '-', '1', '.', '4', '\n', 0xE2, 0xE3};
    Item->Source = TWorkItemSource::wsSRFax;
    Item->ScannerReport =
        "{\"patient\":{\"name\":\"Ren\xC3\xA9 Roy\"},\"drugs\":[{\"name\":\"AMOX 500\"}]}";
    Item->SetScannerStatus(true);
    Item->State = TFaxState::Uplink;
    // RowID comes from the insert, so the row exists before the queue makes any write to it.
    Item->RowID = Store->InsertDoc(*Item);
    // Processing is the state the worker leaves the item in; the queue sets Finished on the item
    // itself when it is done.
    Item->SetQueueState(TQueueState::Processing);
    return Item;
  }

  std::unique_ptr<TFaxInfo> Stored(const TFaxInfo& Item) {
    return Store->GetDocByDocumentID(Item.GetDocumentID());
  }

  std::vector<std::string> History(const TFaxInfo& Item) {
    std::vector<std::string> Lines;
    for (const TDocLogEntry& Entry : Store->GetDocLogs(Item.GetDocumentID(), 0))
      Lines.push_back(Entry.Message);
    return Lines;
  }

  bool HistoryHas(const TFaxInfo& Item, const std::string& Part) {
    const auto Lines = History(Item);
    return std::any_of(Lines.begin(), Lines.end(),
                       [&](const std::string& L) { return L.find(Part) != std::string::npos; });
  }

  // Waits until the item is back in the waiting list with a retry time ahead.
  static bool WaitRequeued(const TUplinkQueue& Queue, const TFaxInfo& Item,
                           std::chrono::milliseconds Timeout = 10s) {
    return test::WaitUntil(
        [&] {
          // Polls the queue's JSON list. The "waiting" state there means the item is back in the
          // list with a schedule ahead.
          for (const auto& Row : nlohmann::json::parse(Queue.GetQueueJSON())) {
            if (Row["document_id"] == Item.GetDocumentID() && Row["state"] == "waiting")
              return true;
          }
          return false;
        },
        Timeout);
  }

  static bool WaitFinished(const TFaxInfo& Item, std::chrono::milliseconds Timeout = 10s) {
    // Finished is set on the item by the queue, which is why tests that keep ownership can poll
    // it.
    return test::WaitUntil([&] { return Item.GetQueueState() == TQueueState::Finished; }, Timeout);
  }

  static inline test::TTempDir* StoreDir = nullptr;
  static inline TCueStore* Store = nullptr;
  TLogCapture Logs;
  TFakeRelay Relay;
  TUplinkSettings SavedUplink;
  TRelaySettings SavedRelay;
  TKrollLinkSettings SavedLink;
  TNotificationSettings SavedNotify;
};

TEST_F(UplinkQueue, HasCreatedTodos) {
  struct TCase {
    const char* Text;
    bool Expected;
  };
  // True when any comma-separated part, once trimmed, is a positive whole number that fits: "0,
  // 57" has 57 and "+7" parses. "1 2" has an inner blank, "-3" is negative, and the 20-digit
  // number overflows, so those are false. "x,0,,3" is true because of the 3.
  const TCase Cases[] = {{"", false},     {"0", false},      {" , ,", false},
                         {"0, 57", true}, {"-3,abc", false}, {" 12 ", true},
                         {"1 2", false},  {"+7", true},      {"99999999999999999999", false},
                         {"x,0,,3", true}};
  for (const TCase& Case : Cases)
    EXPECT_EQ(HasCreatedTodos(Case.Text), Case.Expected) << '"' << Case.Text << '"';
}

TEST_F(UplinkQueue, ProcessWideReference) {
  // Cleared first so that a queue left by an earlier test does not show.
  ClearUplinkQueue();
  EXPECT_EQ(GetUplinkQueue(), nullptr);
  auto Queue = std::make_shared<TUplinkQueue>(10, 1, 5, 60, nullptr);
  SetUplinkQueue(Queue);
  EXPECT_EQ(GetUplinkQueue(), Queue);
  ClearUplinkQueue();
  EXPECT_EQ(GetUplinkQueue(), nullptr);
}

TEST_F(UplinkQueue, EnqueueRefusals) {
  // The relay never answers, so Active stays in the being-sent state for the rest of the block.
  Relay.SetDefault(TFakeRelayReply::Silent());
  auto Active = MakeDoc("active.pdf");
  auto Waiting = MakeDoc("waiting.pdf");
  Waiting->SetSchedule(std::chrono::system_clock::now() + 1h);
  {
    // The first argument, 2, is the queue's maximum size. It counts waiting items only; the one
    // being sent is not included. The last argument, 200, is how long the destructor waits for
    // sends in flight, in milliseconds.
    TUplinkQueue Queue(2, 1, 5, 60, nullptr, 200);
    // A null raw pointer and an empty unique_ptr are both refused.
    EXPECT_FALSE(Queue.Enqueue(static_cast<TFaxInfo*>(nullptr)));
    std::unique_ptr<TFaxInfo> None;
    EXPECT_FALSE(Queue.Enqueue(None));

    ASSERT_TRUE(Queue.Enqueue(Active.get()));
    ASSERT_TRUE(Relay.WaitForRequests(1));  // Active is now being sent (and stays so)
    ASSERT_TRUE(Queue.Enqueue(Waiting.get()));

    // Duplicates are found by document id, both against the item being sent and against the
    // waiting list, and each case gets its own log wording.
    TFaxInfo SameAsActive;
    SameAsActive.SetDocumentID(Active->GetDocumentID());
    EXPECT_FALSE(Queue.Enqueue(&SameAsActive));
    EXPECT_TRUE(Logs.Has("Uplink Enqueue: doc " + Active->GetDocumentID() +
                         " already uplinking \xE2\x80\x94 rejecting duplicate"));
    auto SameAsWaiting = std::make_unique<TFaxInfo>();
    SameAsWaiting->SetDocumentID(Waiting->GetDocumentID());
    EXPECT_FALSE(Queue.Enqueue(SameAsWaiting));
    EXPECT_NE(SameAsWaiting, nullptr);  // a refused item stays with the caller
    EXPECT_TRUE(Logs.Has("Uplink Enqueue: doc " + Waiting->GetDocumentID() +
                         " already queued \xE2\x80\x94 rejecting duplicate"));

    TFaxInfo NoId1, NoId2, NoId3;
    NoId1.SetSchedule(std::chrono::system_clock::now() + 1h);
    NoId2.SetSchedule(std::chrono::system_clock::now() + 1h);
    EXPECT_TRUE(Queue.Enqueue(&NoId1));   // empty ids are never compared
    EXPECT_FALSE(Queue.Enqueue(&NoId2));  // two waiting: full
    EXPECT_TRUE(Logs.Has("Uplink queue is full (2 items, max 2), rejecting item"));
    // Raising the limit at run time lets the same item in.
    Queue.SetMaxQueueSize(3);
    EXPECT_TRUE(Queue.Enqueue(&NoId2));

    EXPECT_TRUE(Queue.IsDocInQueue(Active->GetDocumentID()));
    EXPECT_TRUE(Queue.IsDocInQueue(Waiting->GetDocumentID()));
    EXPECT_FALSE(Queue.IsDocInQueue(""));
    EXPECT_EQ(Queue.GetTotalCount(), 4);
    EXPECT_EQ(Queue.GetQueueSize(), 0);  // none of the waiting ones is due
  }
  // Freed while the silent send was under way: the bounded wait gave up on it.
  EXPECT_EQ(Logs.CountContaining("Uplink queue: 1 send(s) still in flight after 200 ms"), 1u);
}

TEST_F(UplinkQueue, QueueJsonInItsFourStates) {
  Relay.SetDefault(TFakeRelayReply::Silent());
  auto Sending = MakeDoc("sending.pdf");
  auto Later = MakeDoc("later.pdf");
  auto Ready = MakeDoc("ready.pdf");
  auto Retry = MakeDoc("retry.pdf");
  const TDateTime Future = std::chrono::system_clock::now() + 1h;
  Later->SetSchedule(Future);
  Retry->SetRetryCount(2);
  Retry->SetSchedule(std::chrono::system_clock::now() - 1min);
  // The fourth argument is the retry delay in seconds and the third the attempt limit, as
  // AttemptLadder shows. The list comes back in enqueue order, which puts the item being sent
  // first.
  TUplinkQueue Queue(10, 1, 5, 60, nullptr, 200);
  ASSERT_TRUE(Queue.Enqueue(Sending.get()));
  ASSERT_TRUE(Relay.WaitForRequests(1));
  ASSERT_TRUE(Queue.Enqueue(Later.get()));
  ASSERT_TRUE(Queue.Enqueue(Ready.get()));
  ASSERT_TRUE(Queue.Enqueue(Retry.get()));

  const nlohmann::ordered_json List = nlohmann::ordered_json::parse(Queue.GetQueueJSON());
  ASSERT_EQ(List.size(), 4u);
  std::vector<std::string> Keys;
  for (const auto& Item : List[0].items()) Keys.push_back(Item.key());
  EXPECT_EQ(Keys,
            (std::vector<std::string>{"name", "document_id", "source", "enqueued", "retry_count",
                                      "scheduled", "state", "scanner_status", "uplink_status"}));
  EXPECT_EQ(List[0]["state"], "uplinking");
  EXPECT_EQ(List[0]["name"], "sending.pdf");
  EXPECT_EQ(List[0]["source"], "SRFax");
  // scheduled is null when no schedule was set. Times are given as FormatLocalDateTime text.
  EXPECT_EQ(List[0]["scheduled"], nullptr);
  EXPECT_EQ(List[0]["scanner_status"], 1);
  EXPECT_EQ(List[0]["uplink_status"], 0);
  EXPECT_EQ(List[0]["enqueued"], FormatLocalDateTime(Sending->GetTimestamp()));
  EXPECT_EQ(List[1]["state"], "waiting");
  EXPECT_EQ(List[1]["scheduled"], FormatLocalDateTime(Future));
  EXPECT_EQ(List[2]["state"], "ready");
  EXPECT_EQ(List[3]["state"], "retry");
  EXPECT_EQ(List[3]["retry_count"], 2);
  // Only due items count in GetQueueSize: ready and retry count, while the item being sent and the
  // later one do not.
  EXPECT_EQ(Queue.GetQueueSize(), 2);  // ready and retry are due
}

// A later-scheduled item at the head must not hold back a due one behind it. Only Due reaches the
// relay, and Later stays queued and Processing.
TEST_F(UplinkQueue, DueItemIsNotBlockedByALaterOneAtTheHead) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("11", 0)));
  auto Later = MakeDoc("later.pdf");
  Later->SetSchedule(std::chrono::system_clock::now() + 1h);
  auto Due = MakeDoc("due.pdf");
  TUplinkQueue Queue(10, 1, 5, 60, nullptr, 200);
  ASSERT_TRUE(Queue.Enqueue(Later.get()));
  ASSERT_TRUE(Queue.Enqueue(Due.get()));
  ASSERT_TRUE(WaitFinished(*Due));
  ASSERT_EQ(Relay.Requests().size(), 1u);
  EXPECT_NE(Relay.Requests()[0].Body.find("documentid=" + Due->GetDocumentID()), std::string::npos);
  EXPECT_EQ(Later->GetQueueState(), TQueueState::Processing);
  EXPECT_TRUE(Queue.IsDocInQueue(Later->GetDocumentID()));
}

// The attempt ladder with the service's limit of five, over the relay's two failures that
// answer at once: a plain-http url is refused (retryable) and an empty url is not
// configured (not retryable).
TEST_F(UplinkQueue, AttemptLadder) {
  struct TCase {
    bool Retryable;
    int Attempt;
  };
  // Ten cases: attempts 1 to 5 for each kind of failure. The attempt is set by giving the item a
  // retry count of attempt minus one before it is enqueued.
  std::vector<TCase> Cases;
  for (bool Retryable : {true, false}) {
    for (int Attempt = 1; Attempt <= 5; ++Attempt) Cases.push_back({Retryable, Attempt});
  }
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message()
                 << "retryable " << Case.Retryable << " attempt " << Case.Attempt);
    SetRelayUrl(Case.Retryable ? "http://relay.example.com/newrx" : "");
    const std::string Error = Case.Retryable
                                  ? "Pellwire uplink refused: plain http to non-loopback host "
                                    "relay.example.com; use https"
                                  : "Pellwire uplink is not configured ([kroll] url is empty)";
    auto Item = MakeDoc();
    Item->SetRetryCount(Case.Attempt - 1);
    const std::string Id = Item->GetDocumentID();
    const size_t MailsBefore = Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Id);
    TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);
    const TDateTime Before = std::chrono::system_clock::now();
    ASSERT_TRUE(Queue.Enqueue(Item.get()));
    // A retryable failure below the fifth attempt is requeued with its retry count raised to the
    // attempt number and a schedule about 60 s ahead; the bounds allow a second of slack. No mail
    // is sent for it.
    if (Case.Retryable && Case.Attempt < 5) {
      ASSERT_TRUE(WaitRequeued(Queue, *Item));
      EXPECT_EQ(Item->GetRetryCount(), Case.Attempt);
      EXPECT_EQ(Item->State, TFaxState::Uplink);
      EXPECT_EQ(Item->GetQueueState(), TQueueState::Processing);
      EXPECT_GE(Item->GetSchedule(), Before + 59s);
      EXPECT_LE(Item->GetSchedule(), std::chrono::system_clock::now() + 60s);
      EXPECT_EQ(Item->UplinkMessage, Error);
      EXPECT_TRUE(Logs.Has(
          Format("Doc %s uplink not finished; retry attempt %d scheduled", Id, Case.Attempt + 1)));
      EXPECT_TRUE(HistoryHas(
          *Item, Format("Uplink failed; retry attempt %d scheduled: %s", Case.Attempt + 1, Error)));
      EXPECT_EQ(Stored(*Item)->GetRetryCount(), Case.Attempt);
      EXPECT_EQ(Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Id), MailsBefore);
      continue;
    }
    // The fifth retryable attempt, or any non-retryable failure, ends the document as Done with an
    // unsuccessful uplink, a marker prefixed to the message, exactly one mail, and a stored row
    // that agrees.
    ASSERT_TRUE(WaitFinished(*Item));
    EXPECT_EQ(Item->State, TFaxState::Done);
    EXPECT_EQ(Item->GetRetryCount(), Case.Attempt);
    EXPECT_FALSE(Item->GetUplinkStatus());
    if (Case.Retryable) {
      EXPECT_EQ(Item->UplinkMessage, "[ABANDONED after 5 attempts] " + Error);
      EXPECT_TRUE(Logs.Has(Format("Doc %s : uplink abandoned after 5 attempts", Id)));
      EXPECT_TRUE(
          HistoryHas(*Item, "Uplink abandoned after 5 attempts: [ABANDONED after 5 attempts] "));
    } else {
      EXPECT_EQ(Item->UplinkMessage,
                "[NOT RETRIED - re-sending could duplicate an Rx already in Kroll; verify in Kroll "
                "before resending] " +
                    Error);
      EXPECT_TRUE(
          Logs.Has(Format("Doc %s : uplink not retried (re-sending could duplicate an accepted "
                          "Rx); needs manual verification",
                          Id)));
      EXPECT_TRUE(HistoryHas(
          *Item, "Uplink not retried - re-sending could duplicate an Rx already in Kroll: [NOT "));
    }
    EXPECT_EQ(Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Id), MailsBefore + 1);
    const auto Row = Stored(*Item);
    EXPECT_EQ(Row->State, TFaxState::Done);
    EXPECT_EQ(Row->UplinkMessage, Item->UplinkMessage);
    EXPECT_EQ(Queue.GetTotalCount(), 0);
  }
  EXPECT_EQ(Relay.Requests().size(), 0u);  // neither failure reached the network
}

TEST_F(UplinkQueue, DuplicateGuardAndForcedResend) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("58", 0)));
  TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);

  auto Skipped = MakeDoc();
  // "0, 57" contains 57, so HasCreatedTodos is true and the send is skipped.
  Skipped->TodoIds = "0, 57";
  ASSERT_TRUE(Queue.Enqueue(Skipped.get()));
  ASSERT_TRUE(WaitFinished(*Skipped));
  EXPECT_TRUE(Skipped->GetUplinkStatus());
  EXPECT_EQ(Skipped->State, TFaxState::Done);
  EXPECT_EQ(Skipped->Notes, "Fax processed");
  EXPECT_EQ(Skipped->UplinkMessage,
            "Uplink skipped: Kroll ToDo(s) 0, 57 were already created from this document. "
            "Re-sending would duplicate "
            "the prescription(s); use Force re-send if a duplicate is really intended.");
  EXPECT_TRUE(HistoryHas(*Skipped,
                         "Uplink skipped: Kroll ToDo(s) 0, 57 already created from this document"));
  EXPECT_EQ(Relay.Requests().size(), 0u);

  auto Blank = MakeDoc();
  Blank->TodoIds = " 0 , ";  // no real to-do: sent normally
  ASSERT_TRUE(Queue.Enqueue(Blank.get()));
  ASSERT_TRUE(WaitFinished(*Blank));
  EXPECT_EQ(Relay.Requests().size(), 1u);

  auto Forced = MakeDoc();
  Forced->TodoIds = "57";
  Forced->AllowDuplicateUplink = true;
  ASSERT_TRUE(Queue.Enqueue(Forced.get()));
  ASSERT_TRUE(WaitFinished(*Forced));
  EXPECT_EQ(Relay.Requests().size(), 2u);
  EXPECT_TRUE(Logs.Has("Doc " + Forced->GetDocumentID() +
                       " : FORCED re-send although ToDo(s) 57 already exist in Kroll"));
  EXPECT_TRUE(HistoryHas(
      *Forced, "FORCED re-send although Kroll ToDo(s) 57 already exist for this document"));
  // The forced send's reply replaces the old list with the new to-do 58.
  EXPECT_EQ(Forced->TodoIds, "58");
}

// A row carrying the in-flight mark, as left by a send cut off while creating to-dos, is ended as
// not retried when the worker resumes it, because to-dos may already exist. A re-send a person
// hands to the queue as owner still goes out.
TEST_F(UplinkQueue, SendCutOffWhileCreatingTodosEndsNotRetriedUnlessAPersonResends) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("64", 0)));
  TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);

  // As the worker resumes it after a crash: the row carries the mark.
  auto Cut = MakeDoc();
  Store->SetUplinkInFlight(Cut->GetDocumentID());
  auto Resumed = Stored(*Cut);
  ASSERT_TRUE(Resumed->UplinkInFlight);
  Resumed->TodoIds = "12";  // the mark is looked at before the duplicate guard
  Resumed->SetQueueState(TQueueState::Processing);
  ASSERT_TRUE(Queue.Enqueue(Resumed.get()));
  ASSERT_TRUE(WaitFinished(*Resumed));
  EXPECT_FALSE(Resumed->GetUplinkStatus());
  EXPECT_EQ(Resumed->State, TFaxState::Done);
  EXPECT_EQ(Resumed->UplinkMessage,
            "[NOT RETRIED - re-sending could duplicate an Rx already in Kroll; verify in Kroll "
            "before resending] interrupted while creating Kroll to-dos; verify in Kroll");
  // The attempt count becomes 1 even though nothing was posted.
  EXPECT_EQ(Resumed->GetRetryCount(), 1);
  EXPECT_EQ(Relay.Requests().size(), 0u);
  EXPECT_EQ(Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Cut->GetDocumentID()),
            1u);
  auto Row = Stored(*Cut);
  // Ending the document clears the stored mark.
  EXPECT_FALSE(Row->UplinkInFlight);
  EXPECT_EQ(Row->State, TFaxState::Done);
  EXPECT_EQ(Row->UplinkMessage, Resumed->UplinkMessage);
  EXPECT_TRUE(HistoryHas(*Cut, "Uplink was interrupted while creating Kroll ToDo(s)"));

  // A person's re-send of such a document (the queue owns it) goes out, and its end
  // clears the mark.
  auto Again = MakeDoc();
  const std::string AgainId = Again->GetDocumentID();
  Store->SetUplinkInFlight(AgainId);
  auto Resend = Stored(*Again);
  ASSERT_TRUE(Resend->UplinkInFlight);
  // Handed over by unique_ptr, so the queue owns it. The result can only be seen in the stored
  // row, once the total count drops to 0.
  ASSERT_TRUE(Queue.Enqueue(Resend));
  ASSERT_TRUE(test::WaitUntil([&] { return Queue.GetTotalCount() == 0; }));
  EXPECT_EQ(Relay.Requests().size(), 1u);
  Row = Store->GetDocByDocumentID(AgainId);
  EXPECT_EQ(Row->TodoIds, "64");
  EXPECT_FALSE(Row->UplinkInFlight);
}

// Handing over the unique_ptr moves ownership: the caller's pointer is null afterwards, the
// OnFinished hook sees the item, and then the queue frees it.
TEST_F(UplinkQueue, OwnedItemIsFreedWhenDone) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("71", 0)));
  TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);
  std::mutex Lock;
  std::vector<std::string> Finished;
  // The hook runs on a queue thread, hence the lock around Finished.
  Queue.SetOnFinished([&](TFaxInfo& Item) {
    std::lock_guard Guard(Lock);
    Finished.push_back(Item.GetDocumentID());
  });
  auto Item = MakeDoc();
  const std::string Id = Item->GetDocumentID();
  ASSERT_TRUE(Queue.Enqueue(Item));
  EXPECT_EQ(Item, nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return Queue.GetTotalCount() == 0; }));
  std::lock_guard Guard(Lock);
  EXPECT_EQ(Finished, std::vector<std::string>{Id});
  const auto Row = Store->GetDocByDocumentID(Id);
  EXPECT_EQ(Row->TodoIds, "71");
  EXPECT_EQ(Row->State, TFaxState::Done);
}

// ---- the relay end to end: the worker's hand-off reaches the fake relay ----

TEST_F(UplinkQueue, RelayAcceptedReplyIsStoredOnTheDocument) {
  Relay.Push(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("5001", 77)));
  auto Item = MakeDoc();
  Item->TodoIds = "4000";  // an earlier, different list: its reconciliation rows are superseded
  Store->UpdateDoc(*Item);
  Item->AllowDuplicateUplink = true;
  // A second connection to the same file seeds two reconciliation rows directly: 4000, which the
  // reply supersedes, and 5001, which it keeps.
  TSqliteConnection Side(StoreDir->File("orvanta.db"), kStoreKey);
  TSqliteStatement Seed(Side,
                        "INSERT INTO rx_reconciliation (document_id, todoid) VALUES (:d, '4000'), "
                        "(:d, '5001')");
  Seed.BindText("d", Item->GetDocumentID()).Execute();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitFinished(*Item));

  const auto Requests = Relay.Requests();
  ASSERT_EQ(Requests.size(), 1u);
  EXPECT_EQ(Requests[0].Path, "/pellwire/newrx");
  EXPECT_EQ(Requests[0].ContentType, "application/x-www-form-urlencoded");
  EXPECT_TRUE(Requests[0].HasKey);
  EXPECT_EQ(Requests[0].Key, "relay-key");
  // The body must equal what BuildPellwireForm gives for the fixture's settings and this document,
  // so the queue adds nothing of its own.
  EXPECT_EQ(Requests[0].Body,
            BuildPellwireForm("9055550100", "ORVANTA", Item->ScannerReport, Item->Image, "s3cr&t",
                              Item->GetDocumentID(), Item->RowID));

  const auto Row = Stored(*Item);
  EXPECT_TRUE(Row->GetUplinkStatus());
  EXPECT_EQ(Row->State, TFaxState::Done);
  EXPECT_EQ(Row->Notes, "Fax processed");
  EXPECT_EQ(Row->TodoIds, "5001");
  EXPECT_EQ(Row->KrollImageID, 77);
  EXPECT_NE(Row->TodoJson.find("\"todoids\":\"5001\""), std::string::npos);
  EXPECT_EQ(
      Row->UplinkMessage.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><jsonrx><newrx><row ", 0),
      0u);
  EXPECT_TRUE(HistoryHas(*Item, "Kroll stored the fax as script image 77"));
  EXPECT_TRUE(
      Logs.Has("Doc " + Item->GetDocumentID() +
               ": dropped 1 superseded reconciliation row(s); now tracking ToDo(s) 5001 (was "
               "4000)"));
  EXPECT_TRUE(HistoryHas(*Item, "Now tracking Kroll ToDo(s) 5001 only; the earlier ToDo(s) 4000"));
  TSqliteStatement Left(
      Side, "SELECT group_concat(todoid) FROM rx_reconciliation WHERE document_id = :d");
  Left.BindText("d", Item->GetDocumentID());
  ASSERT_TRUE(Left.Step());
  // Only the row for 5001 is left once the superseded one is dropped.
  EXPECT_EQ(Left.GetText(0), "5001");
  EXPECT_TRUE(HistoryHas(*Item, "Kroll returned NewRx ToDo ids: 5001"));
  EXPECT_TRUE(HistoryHas(*Item, "Uplink succeeded; document done"));
  EXPECT_TRUE(
      Logs.Has("Doc " + Item->GetDocumentID() +
               ": backend accepted response: Accepted: requestid=1 din=02240000 insertstatus=A "
               "message=ACCEPTED/5001"));
  EXPECT_TRUE(Logs.Has(
      Format("Uplink done for document ID: %s (row %d)", Item->GetDocumentID(), Item->RowID)));
}

TEST_F(UplinkQueue, ReplyWithoutNewInformationKeepsWhatTheDocumentHad) {
  struct TCase {
    const char* What;
    std::string Rows;
  };
  // A reply with no to-dos and an image id that is either the same or 0 brings nothing new. The
  // earlier image id, to-do list and JSON stay, and no image line is written to the history.
  const TCase Cases[] = {
      {"same image id, no to-dos", "<row insertstatus=\"A\" message=\"ok\" imageid=\"77\"/>"},
      {"image id 0, no to-dos", "<row insertstatus=\"A\" message=\"ok\" imageid=\"0\"/>"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    Relay.Push(TFakeRelayReply::Answer(200, "<jsonrx><newrx>" + Case.Rows + "</newrx></jsonrx>"));
    auto Item = MakeDoc();
    Item->KrollImageID = 77;
    Item->TodoIds = "0";
    Item->TodoJson = "{\"earlier\":true}";
    TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
    ASSERT_TRUE(Queue.Enqueue(Item.get()));
    ASSERT_TRUE(WaitFinished(*Item));
    EXPECT_TRUE(Item->GetUplinkStatus());
    EXPECT_EQ(Item->KrollImageID, 77);
    EXPECT_EQ(Item->TodoIds, "0");
    EXPECT_EQ(Item->TodoJson, "{\"earlier\":true}");
    EXPECT_FALSE(HistoryHas(*Item, "Kroll stored the fax as script image"));
  }
}

TEST_F(UplinkQueue, RelayRepairedReplyIsRead) {
  Relay.Push(TFakeRelayReply::Answer(200, TFakeRelayReply::UnescapedTodoJsonXml("6100")));
  auto Item = MakeDoc();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitFinished(*Item));
  EXPECT_TRUE(Item->GetUplinkStatus());
  EXPECT_EQ(Item->TodoIds, "6100");
  EXPECT_NE(Item->TodoJson.find("\"sig\":\"1 tab {am} & pm\""), std::string::npos)
      << Item->TodoJson;
  EXPECT_TRUE(Logs.Has("Kroll response had unescaped todojson attribute(s); repaired and parsed"));
}

TEST_F(UplinkQueue, RelayServerErrorIsRetriedAMinuteLater) {
  struct TCase {
    TFakeRelayReply Reply;
    std::string Error;
  };
  // HTTP 500 is retryable: retry count 1 and the next attempt a minute out. When the body is not
  // empty, it follows the status after a CRLF.
  const TCase Cases[] = {
      {TFakeRelayReply::Answer(500, "relay down"),
       "Kroll HTTP error: HTTP status 500\r\nrelay down"},
      {TFakeRelayReply::Answer(500, ""), "Kroll HTTP error: HTTP status 500"},
  };
  for (const TCase& Case : Cases) {
    Relay.Push(Case.Reply);
    auto Item = MakeDoc();
    TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
    const TDateTime Before = std::chrono::system_clock::now();
    ASSERT_TRUE(Queue.Enqueue(Item.get()));
    ASSERT_TRUE(WaitRequeued(Queue, *Item));
    EXPECT_EQ(Item->GetRetryCount(), 1);
    EXPECT_EQ(Item->UplinkMessage, Case.Error);
    EXPECT_GE(Item->GetSchedule(), Before + 59s);
    EXPECT_EQ(Item->State, TFaxState::Uplink);
    EXPECT_TRUE(HistoryHas(*Item, "Uplink failed; retry attempt 2 scheduled: " + Case.Error));
  }
}

TEST_F(UplinkQueue, ARelayErrorBodyCannotForgeLogLinesOrFillTheLog) {
  // The first body tries to start a log line of its own with control bytes. The second is 1 MiB.
  // Both are retried.
  Relay.Push(TFakeRelayReply::Answer(500, "relay down\r\n2026-01-01 00:00:00 : fake\x1B[2K"));
  Relay.Push(TFakeRelayReply::Answer(500, std::string(1024 * 1024, 'b')));
  for (int Attempt = 0; Attempt < 2; ++Attempt) {
    auto Item = MakeDoc();
    TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
    ASSERT_TRUE(Queue.Enqueue(Item.get()));
    ASSERT_TRUE(WaitRequeued(Queue, *Item));
  }
  const std::string Text = Logs.Text();
  // Line breaks in the body are indented and the escape byte is written as text, so the body stays
  // inside its entry.
  EXPECT_NE(Text.find("\r\n  relay down\r\n  2026-01-01 00:00:00 : fake\\x1B[2K"), std::string::npos)
      << Text.substr(0, 4096);
  EXPECT_EQ(Text.find("\n2026-01-01 00:00:00 : fake"), std::string::npos) << "no line of its own";
  EXPECT_NE(Text.find(" ... (log entry cut at 64 KiB; "), std::string::npos);
  EXPECT_LT(Text.size(), 256u * 1024) << "the 1 MiB body is cut in every entry that holds it";
}

TEST_F(UplinkQueue, RelayDroppedConnectionIsRetried) {
  // A dropped connection is reported as an HTTP error and retried.
  Relay.Push(TFakeRelayReply::Dropped());
  auto Item = MakeDoc();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitRequeued(Queue, *Item));
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Item->UplinkMessage.rfind("Kroll HTTP error: ", 0), 0u) << Item->UplinkMessage;
}

TEST_F(UplinkQueue, RelayNonXmlIsNotRetried) {
  // A 200 whose body is not XML ends the document as not retried after its one attempt, with the
  // body quoted in the message.
  Relay.Push(TFakeRelayReply::Answer(200, TFakeRelayReply::NotXml()));
  auto Item = MakeDoc();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitFinished(*Item));
  EXPECT_EQ(Item->UplinkMessage,
            "[NOT RETRIED - re-sending could duplicate an Rx already in Kroll; verify in Kroll "
            "before resending] "
            "Invalid XML response from " +
                Relay.Url() + ": " + TFakeRelayReply::NotXml());
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Relay.Requests().size(), 1u);
}

TEST_F(UplinkQueue, RelayPartialAcceptanceEndsAtOnce) {
  // Partial acceptance keeps the created to-do 7001, ends the document unsuccessful at once with
  // both the accepted and rejected rows in the message, and sends one mail.
  Relay.Push(TFakeRelayReply::Answer(200, TFakeRelayReply::PartialXml("7001")));
  auto Item = MakeDoc();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitFinished(*Item));
  EXPECT_EQ(Item->State, TFaxState::Done);
  EXPECT_FALSE(Item->GetUplinkStatus());
  EXPECT_EQ(Item->TodoIds, "7001");
  EXPECT_EQ(
      Item->UplinkMessage,
      "[NOT RETRIED - re-sending could duplicate an Rx already in Kroll; verify in Kroll before "
      "resending] "
      "Kroll PARTIALLY accepted this document: ToDo(s) 7001 were created and must NOT be re-sent; "
      "the remaining "
      "drug(s) were rejected and need manual entry. Rejected: requestid=1 din=02240000 "
      "insertstatus=A "
      "message=ACCEPTED; requestid=2 din=00000001 insertstatus=NotAccepted message=Drug not found");
  EXPECT_EQ(Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Item->GetDocumentID()), 1u);
  EXPECT_EQ(Stored(*Item)->TodoIds, "7001");
}

TEST_F(UplinkQueue, RelayReplyWithoutRowsIsAbandonedAfterFiveAttempts) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::NoRowsXml()));
  auto Item = MakeDoc();
  // A reply with no rows is retryable. With a retry delay of 0 the five attempts run back to back,
  // and the fifth abandons the document.
  TUplinkQueue Queue(1000, 1, 5, 0, nullptr);  // no retry delay
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitFinished(*Item, 20s));
  EXPECT_EQ(Relay.Requests().size(), 5u);
  EXPECT_EQ(Item->UplinkMessage,
            "[ABANDONED after 5 attempts] Kroll response was not accepted: XML response contains "
            "no row nodes\r\n"
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><jsonrx><newrx/></jsonrx>");
  EXPECT_EQ(Stored(*Item)->GetRetryCount(), 5);
}

TEST_F(UplinkQueue, PlainHttpRelayIsRefusedWithoutPosting) {
  // The same fake, reached by a name that is not loopback to the URL check.
  SetRelayUrl("http://127.0.0.1.nip.invalid:" + std::to_string(Relay.Port()) + "/pellwire/newrx",
              "relay-key");
  auto Item = MakeDoc();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitRequeued(Queue, *Item));
  // Refused before any request is made, and retried like the other refusal.
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(
      Item->UplinkMessage,
      "Pellwire uplink refused: plain http to non-loopback host 127.0.0.1.nip.invalid; use https");
  EXPECT_EQ(Relay.Requests().size(), 0u);
}

// Direct mode with no host configured fails at once on the transport's own thread and is retried
// like a relay failure.
TEST_F(UplinkQueue, DirectTransportAnswersOnItsOwnThread) {
  TUplinkSettings Uplink = GetUplinkSettings();
  Uplink.UplinkMode = TUplinkMode::Direct;
  SetUplinkSettings(Uplink);
  auto Item = MakeDoc();
  TUplinkQueue Queue(1000, 1, 5, 60, nullptr);
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitRequeued(Queue, *Item));
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Item->UplinkMessage, "Kroll direct uplink selected but [kroll] host is not configured");
}

// The destructor waits at most its 300 ms for the silent send, logs the document still in flight,
// and returns. A reply that arrives later is only logged and noted in the document history; the
// row stays in Uplink state.
TEST_F(UplinkQueue, DestructorBoundsItsWaitAndALateReplyIsOnlyLogged) {
  Relay.Push(TFakeRelayReply::Silent());
  Relay.Push(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("8001", 0)));
  auto Item = MakeDoc();
  const std::string Id = Item->GetDocumentID();
  auto Queue = std::make_unique<TUplinkQueue>(1000, 1, 5, 60, nullptr, 300);
  ASSERT_TRUE(Queue->Enqueue(Item.get()));
  ASSERT_TRUE(Relay.WaitForRequests(1));
  const auto Start = std::chrono::steady_clock::now();
  Queue.reset();
  const auto Waited = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Waited, 300ms);
  EXPECT_LT(Waited, 5s);
  EXPECT_TRUE(Logs.Has(
      "Uplink queue: 1 send(s) still in flight after 300 ms; their replies will only be logged: " +
      Id));

  // The item's owner frees it; the late reply must not touch it.
  Item.reset();
  Relay.Stop();  // drops the silent connection: the reply handler now runs
  ASSERT_TRUE(test::WaitUntil(
      [&] { return Logs.CountContaining("uplink reply arrived after the uplink queue was closed") == 1; }));
  EXPECT_EQ(
      Logs.CountContaining(
          "Doc " + Id +
          " : uplink reply arrived after the uplink queue was closed; not recorded on the document "
          "(error: Kroll HTTP error: "),
      1u);
  const auto Lines = Store->GetDocLogs(Id, 0);
  EXPECT_TRUE(std::any_of(Lines.begin(), Lines.end(), [](const TDocLogEntry& E) {
    return E.Message.find(
               "Uplink reply arrived after shutdown and was not recorded (error: Kroll HTTP "
               "error: ") == 0;
  }));
  // The late reply's error never reaches the row, which keeps its earlier state.
  EXPECT_EQ(Store->GetDocByDocumentID(Id)->State, TFaxState::Uplink);
}

// With 10 s allowed, the destructor blocks until the relay drops the connection after 200 ms and
// the reply is handled. The item gets its retry, and nothing is logged as still in flight.
TEST_F(UplinkQueue, DestructorWaitsForAReplyThatComesInTime) {
  Relay.Push(TFakeRelayReply::Silent());
  auto Item = MakeDoc();
  auto Queue = std::make_unique<TUplinkQueue>(1000, 1, 5, 60, nullptr, 10000);
  ASSERT_TRUE(Queue->Enqueue(Item.get()));
  ASSERT_TRUE(Relay.WaitForRequests(1));
  std::thread Stopper([this] {
    std::this_thread::sleep_for(200ms);
    Relay.Stop();
  });
  Queue.reset();  // returns once the dropped send's reply has been handled
  Stopper.join();
  EXPECT_EQ(Item->GetRetryCount(), 1);
  EXPECT_EQ(Item->UplinkMessage.rfind("Kroll HTTP error: ", 0), 0u);
  EXPECT_EQ(Logs.CountContaining("still in flight"), 0u);
}

// ---- the end of a send is stored before the document is finished ----

// A store that refuses the end state for a while (another process holds the database): the
// write is tried again about once a second, each failure logged, and only once it is stored
// is the document finished (the hook, Finished for its owner) and the e-mail sent.
TEST_F(UplinkQueue, EndStateIsStoredBeforeTheDocumentIsFinished) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("9101", 0)));
  struct TCase {
    const char* What;
    std::string RelayUrl;
    int PastAttempts;
    std::string FailureLine;
    bool Mail;
  };
  // Done comes from an accepted reply, abandoned from a fifth refused attempt (4 past attempts),
  // and not retried from an empty relay URL. In each case the store refuses the end write three
  // times.
  const TCase Cases[] = {
      {"done", Relay.Url(), 0, "Failed to persist Done state for doc ", false},
      {"abandoned", "http://relay.example.com/newrx", 4,
       "Failed to persist ABANDONED marker for doc ", true},
      {"not retried", "", 0, "Failed to persist NOT RETRIED marker for doc ", true},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    SetRelayUrl(Case.RelayUrl, "relay-key");
    auto Item = MakeDoc();
    Item->SetRetryCount(Case.PastAttempts);
    const std::string Id = Item->GetDocumentID();
    const std::string Mail = "Notifier: uplink-failure e-mail for doc " + Id;
    std::atomic<int> Finished{0};
    std::atomic<int> FinishedEarly{0};
    // Runs in each failing write and counts any sign that the document was already handed to
    // OnFinished, mailed or marked Finished.
    Store->FailWrites(Id, 3, [&] {
      if (Finished > 0 || Logs.CountContaining(Mail) > 0 ||
          Item->GetQueueState() == TQueueState::Finished)
        ++FinishedEarly;
    });
    TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);
    std::atomic<bool> StoredDoneAtFinish{false};
    Queue.SetOnFinished([&](TFaxInfo& Done) {
      StoredDoneAtFinish =
          Store->GetDocByDocumentID(Done.GetDocumentID())->State == TFaxState::Done;
      ++Finished;
    });
    ASSERT_TRUE(Queue.Enqueue(Item.get()));
    ASSERT_TRUE(WaitFinished(*Item, 30s)) << Logs.Text();

    EXPECT_EQ(FinishedEarly, 0);
    EXPECT_EQ(Logs.CountContaining(Case.FailureLine + Id + ": database is locked"), 3u);
    const auto Tries = Store->Tries();
    // Three failed tries plus the one that is stored, each at least 900 ms after the one before.
    ASSERT_EQ(Tries.size(), 4u);
    for (size_t Index = 1; Index < Tries.size(); ++Index)
      EXPECT_GE(Tries[Index] - Tries[Index - 1], 900ms) << "try " << Index;
    EXPECT_EQ(Finished, 1);
    // OnFinished read the row and found Done, so it ran only after the end state was stored.
    EXPECT_TRUE(StoredDoneAtFinish);
    const auto Row = Stored(*Item);
    EXPECT_EQ(Row->State, TFaxState::Done);
    EXPECT_EQ(Row->UplinkMessage, Item->UplinkMessage);
    if (!Case.Mail) {
      EXPECT_EQ(Row->TodoIds, "9101");
    }
    EXPECT_EQ(Logs.CountContaining(Mail), Case.Mail ? 1u : 0u);
  }
}

// The hook checks that the item is still shown as uplinking during each of two failed writes of
// the retry state, so the item returns to waiting only after its retry count is stored.
TEST_F(UplinkQueue, RetryStateIsStoredBeforeTheRetryIsScheduled) {
  SetRelayUrl("http://relay.example.com/newrx");  // refused at once, retryable
  auto Item = MakeDoc();
  const std::string Id = Item->GetDocumentID();
  TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);
  std::atomic<int> RequeuedEarly{0};
  Store->FailWrites(Id, 2, [&] {
    if (Queue.GetQueueJSON().find("\"uplinking\"") == std::string::npos) ++RequeuedEarly;
  });
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  ASSERT_TRUE(WaitRequeued(Queue, *Item, 30s)) << Logs.Text();
  EXPECT_EQ(RequeuedEarly, 0);
  EXPECT_EQ(Logs.CountContaining("Failed to persist uplink retry state for doc " + Id +
                                 ": database is locked"),
            2u);
  // Two failed tries and the one that is stored.
  EXPECT_EQ(Store->Tries().size(), 3u);
  EXPECT_EQ(Stored(*Item)->GetRetryCount(), 1);
}

// The queue stops (freed, or the service shuts down) while the store still refuses the end
// of a send: the item is let go unfinished, before the queue's wait for sends in flight
// ends, whether the send ended on a reply thread or on the dispatcher, owned or not. The
// row stays as it was; a document waiting behind is never sent.
TEST_F(UplinkQueue, StopWhileTheStoreRefusesTheEndLetsTheItemGoUnfinished) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("9301", 0)));
  struct TCase {
    bool ByShutdownEvent;
    bool Owned;
    bool OnDispatcher;  // a skipped duplicate ends on the dispatcher, a reply on its thread
  };
  std::vector<TCase> Cases;
  // Eight cases: every combination of stop route, ownership and the thread the send ends on.
  for (bool ByEvent : {false, true})
    for (bool Owned : {false, true})
      for (bool OnDispatcher : {false, true}) Cases.push_back({ByEvent, Owned, OnDispatcher});
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(testing::Message() << "by event " << Case.ByShutdownEvent << " owned "
                                    << Case.Owned << " on dispatcher " << Case.OnDispatcher);
    auto Item = MakeDoc();
    // A real to-do id makes the duplicate guard end the send on the dispatcher, with nothing
    // posted.
    if (Case.OnDispatcher) Item->TodoIds = "55";
    const std::string Id = Item->GetDocumentID();
    const size_t PostsBefore = Relay.Requests().size();
    const size_t StillInFlight = Logs.CountContaining("still in flight");
    // A count of -1: the end state is refused for as long as the case runs.
    Store->FailWrites(Id, -1);
    TEvent Shutdown(true);
    auto Queue = std::make_unique<TUplinkQueue>(10, 1, 5, 60, &Shutdown, 15000);
    std::atomic<int> Finished{0};
    Queue->SetOnFinished([&](TFaxInfo&) { ++Finished; });
    if (Case.Owned) {
      ASSERT_TRUE(Queue->Enqueue(Item));
    } else {
      ASSERT_TRUE(Queue->Enqueue(Item.get()));
    }
    auto Behind = MakeDoc("behind.pdf");
    ASSERT_TRUE(Queue->Enqueue(Behind.get()));
    // Two failed tries show the queue is looping on the end write.
    ASSERT_TRUE(test::WaitUntil(
        [&] { return Logs.CountContaining("Failed to persist Done state for doc " + Id) >= 2; },
        20s))
        << Logs.Text();

    const std::string LetGo = "Doc " + Id +
                              " : uplink queue stopped before the end of the send was stored; left "
                              "for the next start";
    const auto Start = std::chrono::steady_clock::now();
    if (Case.ByShutdownEvent) {
      Shutdown.Set();
      ASSERT_TRUE(test::WaitUntil([&] { return Logs.Has(LetGo); }, 10s));
      EXPECT_EQ(Queue->GetTotalCount(), 1) << "only the document behind is left";
    }
    Queue.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - Start, 10s);
    // The item is let go before the destructor's wait, so nothing is reported as still in flight.
    EXPECT_EQ(Logs.CountContaining("still in flight"), StillInFlight);
    EXPECT_EQ(Logs.CountContaining(LetGo), 1u);
    EXPECT_EQ(Finished, 0);
    EXPECT_EQ(Logs.CountContaining("Notifier: uplink-failure e-mail for doc " + Id), 0u);
    EXPECT_EQ(Logs.CountContaining("Uplink done for document ID: " + Id), 0u);
    if (!Case.Owned) {
      EXPECT_EQ(Item->GetQueueState(), TQueueState::Processing);
    }
    // The document behind is never sent and stays Processing.
    EXPECT_EQ(Behind->GetQueueState(), TQueueState::Processing);
    EXPECT_EQ(Relay.Requests().size(), PostsBefore + (Case.OnDispatcher ? 0 : 1));
    // Disarmed so the row read, later cases and teardown see a normal store.
    Store->FailWrites("", 0);
    const auto Row = Store->GetDocByDocumentID(Id);
    EXPECT_EQ(Row->State, TFaxState::Uplink);
    // The accepted to-do 9301 never reached the row.
    EXPECT_EQ(Row->TodoIds, "");
  }
}

// The same with a real store that another connection holds for longer than the busy wait,
// or whose journal cannot be made (as when its folder cannot be written): the document is
// finished once the store takes its end.
TEST_F(UplinkQueue, EndStateWaitsUntilTheStoreCanBeWrittenAgain) {
  Relay.SetDefault(TFakeRelayReply::Answer(200, TFakeRelayReply::AcceptedXml("9201", 0)));
  const std::string Database = StoreDir->File("orvanta.db");
  // SQLite's rollback journal sits beside the database with this suffix.
  const std::filesystem::path Journal = Database + "-journal";
  struct TCase {
    const char* What;
    std::function<void()> Block;
    std::function<void()> Unblock;
    int Failures;  // failed writes of the end state to wait for before unblocking
  };
  std::unique_ptr<TSqliteConnection> Holder;
  const TCase Cases[] = {
      {"held by another connection",
       [&] {
         Holder = std::make_unique<TSqliteConnection>(Database, kStoreKey);
         // BEGIN EXCLUSIVE holds the lock until the ROLLBACK in Unblock.
         Holder->Execute("BEGIN EXCLUSIVE");
       },
       [&] {
         Holder->Execute("ROLLBACK");
         Holder.reset();
       },
       1},
      // A folder in the journal's place stops writes for any user, root included.
      {"journal cannot be made", [&] { std::filesystem::create_directory(Journal); },
       [&] { std::filesystem::remove(Journal); }, 3},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.What);
    auto Item = MakeDoc();
    const std::string Id = Item->GetDocumentID();
    TUplinkQueue Queue(10, 1, 5, 60, nullptr, 1000);
    Case.Block();
    // Unblocks at most once. Its destructor also runs on an early return from a failed assertion,
    // so a held lock or a leftover folder cannot break the next case or later tests.
    struct TUnblock {
      const TCase& Case;
      bool Done = false;
      void operator()() {
        if (!Done) Case.Unblock();
        Done = true;
      }
      ~TUnblock() { (*this)(); }
    } Unblock{Case};
    ASSERT_TRUE(Queue.Enqueue(Item.get()));
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          return Logs.CountContaining("Failed to persist Done state for doc " + Id) >=
                 static_cast<size_t>(Case.Failures);
        },
        60s))
        << Logs.Text();
    // The item is not finished while the store refuses its end state.
    EXPECT_NE(Item->GetQueueState(), TQueueState::Finished);
    Unblock();
    ASSERT_TRUE(WaitFinished(*Item, 30s)) << Logs.Text();
    const auto Row = Stored(*Item);
    EXPECT_EQ(Row->State, TFaxState::Done);
    EXPECT_EQ(Row->TodoIds, "9201");
  }
}

// Once the shutdown event has stopped the dispatcher, an item can still be enqueued but is never
// sent. It stays counted until the queue is freed.
TEST_F(UplinkQueue, ShutdownEventStopsTheDispatcher) {
  TEvent Shutdown(true);
  TUplinkQueue Queue(1000, 1, 5, 60, &Shutdown);
  ASSERT_TRUE(test::WaitUntil([&] { return Logs.Has("Uplink dispatcher started"); }));
  Shutdown.Set();
  ASSERT_TRUE(test::WaitUntil([&] { return Logs.Has("Uplink dispatcher stopped"); }));
  auto Item = MakeDoc();
  ASSERT_TRUE(Queue.Enqueue(Item.get()));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Relay.Requests().size(), 0u);  // items stay in the lists until the queue is freed
  EXPECT_EQ(Queue.GetTotalCount(), 1);
}

}  // namespace
}  // namespace orv

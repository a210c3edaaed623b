#include "kroll/KrollBackendDirect.h"
#include "kroll/KrollLookupTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "fakes/FakeKrollPharmacy.h"
#include "fakes/FakeKrollServer.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchDrgRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollConn.h"
#include "store/DbSqlite.h"

namespace orv {
namespace {

using namespace std::chrono_literals;
using test::TLogCapture;

// Link and uplink settings put back after every test.
class KrollBackendDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    SavedLink = GetKrollLinkSettings();
    SavedUplink = GetUplinkSettings();
  }
  void TearDown() override {
    SetKrollLinkSettings(SavedLink);
    SetUplinkSettings(SavedUplink);
  }

  // The [kroll] settings of a link to Server.
  static TKrollLinkSettings LinkTo(const test::TFakeKrollServer& Server) { return test::LinkSettingsTo(Server); }

  TKrollLinkSettings SavedLink;
  TUplinkSettings SavedUplink;
};

TEST_F(KrollBackendDirect, DescriptionNamesHostAndPort) {
  struct TCase {
    const char* Host;
    int Port;
    const char* Text;
  };
  const TCase Cases[] = {
      {"", 38332, "in-process Kroll (host not configured)"},
      {"10.1.2.3", 38332, "in-process Kroll 10.1.2.3:38332"},
      {"10.1.2.3:4000", 38332, "in-process Kroll 10.1.2.3:4000"},
  };
  for (const TCase& Case : Cases) {
    TKrollLinkSettings Settings;
    Settings.Host = Case.Host;
    Settings.Port = Case.Port;
    SetKrollLinkSettings(Settings);
    EXPECT_EQ(DescribeDirectKroll(), Case.Text);
  }
}

TEST_F(KrollBackendDirect, EmptyHostIsAnsweredOnTheSendsOwnThreadAsRetryable) {
  TKrollLinkSettings Settings;
  Settings.Host = "  ";
  SetKrollLinkSettings(Settings);
  std::promise<std::tuple<std::thread::id, std::string, bool, bool, int32_t>> Answer;
  DirectSendNewRxAsync("{}", TBytes{'%', 'P'}, 42, "DOC-1",
                       [&](TXmlDocumentPtr Reply, const std::string& Error, bool Retryable,
                           int32_t ImageId) {
                         Answer.set_value({std::this_thread::get_id(), Error, Retryable,
                                           Reply == nullptr, ImageId});
                       });
  auto Future = Answer.get_future();
  ASSERT_EQ(Future.wait_for(5s), std::future_status::ready);
  const auto [Thread, Error, Retryable, NoReply, ImageId] = Future.get();
  EXPECT_NE(Thread, std::this_thread::get_id());
  EXPECT_EQ(Error, "Kroll direct uplink selected but [kroll] host is not configured");
  EXPECT_TRUE(Retryable);
  EXPECT_TRUE(NoReply);
  EXPECT_EQ(ImageId, 42) << "the document's image stays its image";
  EXPECT_TRUE(WaitForDirectSends(5s));
}

TEST_F(KrollBackendDirect, SendThreadsAreCountedUntilTheirHandlerIsDoneAndItsFailureIsLogged) {
  TLogCapture Logs;
  SetKrollLinkSettings({});
  std::promise<void> Release;
  std::shared_future<void> Released = Release.get_future().share();
  std::atomic<int> Calls{0};
  DirectSendNewRxAsync("{}", {}, 0, "DOC-2",
                       [&, Released](TXmlDocumentPtr, const std::string&, bool, int32_t) {
                         ++Calls;
                         Released.wait();
                         throw std::runtime_error("handler broke");
                       });
  ASSERT_TRUE(test::WaitUntil([&] { return Calls == 1; }));
  EXPECT_EQ(DirectSendsRunning(), 1);
  const auto Start = std::chrono::steady_clock::now();
  EXPECT_FALSE(WaitForDirectSends(200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - Start, 200ms);
  Release.set_value();
  EXPECT_TRUE(WaitForDirectSends(5s));
  EXPECT_EQ(DirectSendsRunning(), 0);
  EXPECT_EQ(Calls, 1);
  EXPECT_TRUE(Logs.Has("KrollBackendDirect NewRx handler raised: handler broke"));
}

// What a send thread does after its handler (here a slow per-thread clean-up, as OpenSSL's
// is at thread exit) is over once the wait says no send runs: nothing of it is left to race
// with the process's exit handlers.
TEST_F(KrollBackendDirect, NoSendThreadIsLeftOnceTheWaitSaysNoneRuns) {
  SetKrollLinkSettings({});
  static std::atomic<bool> CleanUpDone{false};
  struct TSlowCleanUp {
    ~TSlowCleanUp() {
      std::this_thread::sleep_for(300ms);
      CleanUpDone = true;
    }
  };
  std::promise<void> Answered;
  DirectSendNewRxAsync("{}", {}, 0, "DOC-3",
                       [&](TXmlDocumentPtr, const std::string&, bool, int32_t) {
                         thread_local TSlowCleanUp CleanUp;
                         (void)CleanUp;
                         Answered.set_value();
                       });
  ASSERT_EQ(Answered.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(WaitForDirectSends(5s));
  EXPECT_TRUE(CleanUpDone);
}

// ---- the stored in-flight mark of a send ----

// Two drug lines that name no Kroll drug: each is looked up inside the to-do creation.
const char* const kTwoDrugReport = R"({
  "scan_id": "SCAN-MARK", "page_count": 1,
  "patient": {"patient_lastname": "Mark", "patient_firstname": "Test", "dob": "1960-01-02"},
  "doctor": {"doctor_firstname": "Anna", "doctor_lastname": "Berg", "license": "12345"},
  "drugs": [
    {"din": "02242974", "drug_name": "Metformin", "strength": "500 mg", "qty": 60,
     "dosage_instructions": "Take 1 tablet twice daily"},
    {"din": "02247618", "drug_name": "Amoxicillin", "strength": "500 mg", "qty": 21,
     "dosage_instructions": "1 capsule three times daily"}
  ]
})";

// A store that notes, each time the in-flight mark is set, which requests Kroll had
// received by then; or that cannot store the mark at all. Used on the test's thread only.
class TMarkWatchingStore : public TSQLiteModel {
 public:
  TMarkWatchingStore(const std::string& File, const test::TFakeKrollServer& Kroll, bool Fails)
      : TSQLiteModel(File, "mark-store-key"), FKroll(Kroll), FFails(Fails) {}

  void SetUplinkInFlight(const std::string& DocumentID) override {
    std::vector<std::string> Names;
    for (const test::TFakeKrollFrame& Frame : FKroll.Frames()) Names.push_back(Frame.MessageName);
    Marks.push_back(std::move(Names));
    if (FFails) throw EDatabaseError("disk I/O error");
    TSQLiteModel::SetUplinkInFlight(DocumentID);
  }

  std::vector<std::vector<std::string>> Marks;  // per mark set: the requests received before

 private:
  const test::TFakeKrollServer& FKroll;
  bool FFails;
};

// A direct send's surroundings: the fake Kroll pharmacy, a watching store published as the
// process's store (for the object's life) and one stored document for the send.
class TMarkedSend {
 public:
  explicit TMarkedSend(bool MarkFails) {
    auto Model = std::make_unique<TMarkWatchingStore>(Dir.File("orvanta.db"), Server, MarkFails);
    Model->InitConnection();
    Store = Model.get();
    PublishDatabaseModel(std::move(Model));
    TFaxInfo Item;
    Item.SetName("mark.pdf");
    Item.SetDocumentID(NewGuidString());
    Item.ScannerReport = kTwoDrugReport;
    Item.State = TFaxState::Uplink;
    Store->InsertDoc(Item);
    Id = Item.GetDocumentID();
    SetKrollLinkSettings(test::LinkSettingsTo(Server));
  }
  ~TMarkedSend() { PublishDatabaseModel(nullptr); }
  TMarkedSend(const TMarkedSend&) = delete;
  TMarkedSend& operator=(const TMarkedSend&) = delete;

  // The names of the requests Kroll received, in arrival order.
  std::vector<std::string> Received() const {
    std::vector<std::string> Names;
    for (const test::TFakeKrollFrame& Frame : Server.Frames()) Names.push_back(Frame.MessageName);
    return Names;
  }

  test::TTempDir Dir;
  test::TFakeKrollServer Server{test::SharedTestCertificates()};
  test::TFakeKrollPharmacy Pharmacy{Server.Responder()};
  TMarkWatchingStore* Store = nullptr;  // owned by the publication
  std::string Id;
};

const std::string kTodoRequest = TCreateToDoNewRxRequest().NameOfProtoMessage();
const std::string kDrugSearch = TSearchDrgRequest().NameOfProtoMessage();

// The mark is stored once, after the lookups of the first line and right before its to-do
// request: a send cut off during a lookup leaves no mark and may be sent again.
TEST_F(KrollBackendDirect, TheInFlightMarkIsStoredOnceRightBeforeTheFirstTodoRequest) {
  TMarkedSend Send(false);
  TXmlDocumentPtr Reply;
  bool Retryable = false;
  int32_t ImageId = -1;
  EXPECT_EQ(DirectSendNewRx(kTwoDrugReport, {}, 0, Send.Id, Reply, Retryable, ImageId), "");
  ASSERT_NE(Reply, nullptr);
  EXPECT_EQ(Send.Pharmacy.Todos().size(), 2u);

  ASSERT_EQ(Send.Store->Marks.size(), 1u);
  const std::vector<std::string>& BeforeMark = Send.Store->Marks[0];
  const std::vector<std::string> All = Send.Received();
  const auto FirstTodo = std::find(All.begin(), All.end(), kTodoRequest);
  ASSERT_NE(FirstTodo, All.end());
  EXPECT_EQ(BeforeMark, std::vector<std::string>(All.begin(), FirstTodo));
  EXPECT_NE(std::find(BeforeMark.begin(), BeforeMark.end(), kDrugSearch), BeforeMark.end())
      << "the first line's drug lookup came before the mark";
  EXPECT_NE(std::find(FirstTodo, All.end(), kDrugSearch), All.end())
      << "the second line's drug lookup came after it";
  EXPECT_TRUE(Send.Store->GetDocByDocumentID(Send.Id)->UplinkInFlight);
}

// A mark that cannot be stored ends the send before any to-do request, as retryable.
TEST_F(KrollBackendDirect, AnInFlightMarkThatCannotBeStoredEndsTheSendRetryableWithNoTodo) {
  TMarkedSend Send(true);
  TXmlDocumentPtr Reply;
  bool Retryable = false;
  int32_t ImageId = -1;
  EXPECT_EQ(DirectSendNewRx(kTwoDrugReport, {}, 0, Send.Id, Reply, Retryable, ImageId),
            "Kroll uplink failed: disk I/O error");
  EXPECT_TRUE(Retryable);
  EXPECT_EQ(Reply, nullptr);
  EXPECT_EQ(ImageId, 0);
  EXPECT_EQ(Send.Store->Marks.size(), 1u);
  EXPECT_EQ(Send.Server.FramesNamed(kTodoRequest), 0u);
  EXPECT_TRUE(Send.Pharmacy.Todos().empty());
}

// ---- the reconcile poller's to-do lookup ----

TEST_F(KrollBackendDirect, LookupTodoGivesTheTodoDocumentWithItsPendingAndFilledValues) {
  test::TFakeKrollServer Server(test::SharedTestCertificates());
  Server.Responder().OnRequest<TSearchToDoRequest, TSearchToDoResponse>(
      [](const TSearchToDoRequest&, TSearchToDoResponse& Response) {
        TToDo Todo;
        Todo.Id = 812;
        Todo.RxNum = 4400;
        Todo.Resolved = true;
        Todo.WorkOrderId = 77;
        Todo.WorkOrderIdSpecified = true;
        Todo.PendingNewRx = std::make_unique<TPendingNewRx>();
        Todo.PendingNewRx->DrgId = 3003;
        Todo.PendingNewRx->MixId = 0;
        Response.SearchResults.push_back(std::move(Todo));
      });
  Server.Responder().OnRequest<TSearchRxRequest, TSearchRxResponse>(
      [](const TSearchRxRequest&, TSearchRxResponse& Response) {
        TRx Rx;
        Rx.Id = 9100;
        Rx.RxNum = 4400;
        Rx.DrgId = 3004;
        Rx.DispensingQty = 28;
        Rx.Sig = "1 CAP BID";
        Response.SearchResults.push_back(std::move(Rx));
      });
  SetKrollLinkSettings(LinkTo(Server));
  TUplinkSettings Uplink;
  Uplink.UplinkMode = TUplinkMode::Direct;
  SetUplinkSettings(Uplink);

  TXmlDocumentPtr Reply;
  bool Retryable = false;
  EXPECT_EQ(DirectLookupTodo("812", "", true, Reply, Retryable), "");
  EXPECT_TRUE(Retryable);
  ASSERT_NE(Reply, nullptr);
  const pugi::xml_node Todo = Reply->select_node("//todo").node();
  size_t Attributes = 0;
  for (pugi::xml_attribute Attribute = Todo.first_attribute(); Attribute;
       Attribute = Attribute.next_attribute())
    ++Attributes;
  EXPECT_EQ(Attributes, 29u);
  EXPECT_STREQ(Todo.attribute("Id").value(), "812");
  EXPECT_STREQ(Todo.attribute("rxnum").value(), "4400");
  EXPECT_STREQ(Todo.attribute("drgid").value(), "3003");
  EXPECT_STREQ(Todo.attribute("workorderid").value(), "77");
  EXPECT_STREQ(Todo.attribute("resolved").value(), "True");
  EXPECT_STREQ(Todo.attribute("filledrxid").value(), "9100");
  EXPECT_STREQ(Todo.attribute("filleddrgid").value(), "3004");
  EXPECT_STREQ(Todo.attribute("filledqty").value(), "28");
  EXPECT_STREQ(Todo.attribute("filledsig").value(), "1 CAP BID");
  const auto Searches = Server.Responder().RequestsOf<TSearchToDoRequest>();
  ASSERT_EQ(Searches.size(), 1u);
  EXPECT_FALSE(Searches[0]->SearchCriteria->IsResolvedSpecified) << "resolved ones asked for too";

  // The poller's entry gives the same document.
  std::string Error;
  EXPECT_TRUE(LookupTodo("812", "", true, Reply, Error));
  EXPECT_EQ(Error, "");
  EXPECT_STREQ(Reply->select_node("//todo").node().attribute("Id").value(), "812");
}

TEST_F(KrollBackendDirect, LookupTodoFailuresNameTheirCause) {
  test::TFakeKrollServer Server(test::SharedTestCertificates());
  SetKrollLinkSettings(LinkTo(Server));
  TXmlDocumentPtr Reply;
  bool Retryable = false;

  EXPECT_EQ(DirectLookupTodo("none", " ", true, Reply, Retryable),
            "Kroll ToDo lookup failed (connection or search error); see the Kroll log lines above");
  EXPECT_TRUE(Retryable);
  EXPECT_EQ(Reply, nullptr);
  EXPECT_EQ(Server.Connections(), 0) << "no traffic without an id or Rx number";

  // Kroll knows no such to-do: the empty to-do document.
  EXPECT_EQ(DirectLookupTodo("55", "", false, Reply, Retryable), "");
  ASSERT_NE(Reply, nullptr);
  EXPECT_FALSE(Reply->select_node("//todo").node().first_attribute());

  Server.Responder().FailRequest("SearchToDoRequest", 61, "no such store");
  EXPECT_EQ(DirectLookupTodo("55", "", false, Reply, Retryable).rfind("Kroll ToDo lookup failed: ", 0),
            0u);
  EXPECT_EQ(Reply, nullptr);

  TKrollLinkSettings NoHost = LinkTo(Server);
  NoHost.Host = "";
  SetKrollLinkSettings(NoHost);
  EXPECT_EQ(DirectLookupTodo("55", "", false, Reply, Retryable),
            "Kroll ToDo lookup requires [kroll] host to be configured");
}

}  // namespace
}  // namespace orv

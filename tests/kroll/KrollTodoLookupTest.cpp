/*
 * Drives GetTodoApi and AddResolvedRxComparison against a fake server and checks the requests they
 * send, the name=value lines they fill and the lines they log. The fixture wires the fake's to-do
 * and Rx searches to vectors the test owns. MakeTodo and MakeRx build records whose values are
 * distinct enough to show which record each output line came from. Calls without a usable id, Rx
 * number or box return -1 before any traffic, while server errors and unreachable hosts surface as
 * EKroll.
 */
#include "kroll/KrollTodoLookup.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "KrollLookupTestSupport.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollBox.h"
#include "kroll/link/ErrorResponse.h"

namespace orv {
namespace {

// RxNum 0 gives an open to-do with Resolved false and OrigRxNum 0. Any other number gives a
// resolved one whose OrigRxNum is one less, so 600 gives 599, as a later log check shows.
// WithPending attaches the pending new Rx that appears as pending.* lines.
TToDo MakeTodo(int32_t Id, int32_t RxNum, bool WithPending) {
  TToDo Todo;
  Todo.Id = Id;
  Todo.RxNum = RxNum;
  Todo.OrigRxNum = RxNum == 0 ? 0 : RxNum - 1;
  Todo.PatId = 31;
  Todo.DocId = 41;
  Todo.Status = 2;
  Todo.Type = static_cast<ToDoType>(7);
  Todo.Resolved = RxNum != 0;
  Todo.ResolvedType = static_cast<ToDoResolvedType>(3);
  Todo.PendingNewRxId = 55;
  Todo.ActionToDoId = 0;
  Todo.WorkOrderId = 901;
  Todo.WorkOrderIdSpecified = true;
  if (WithPending) {
    Todo.PendingNewRx = std::make_unique<TPendingNewRx>();
    Todo.PendingNewRx->RxNum = 0;
    Todo.PendingNewRx->PatId = 31;
    Todo.PendingNewRx->DocId = 41;
    Todo.PendingNewRx->DrgId = 7001;
    Todo.PendingNewRx->MixId = 0;
    Todo.PendingNewRx->DIN = "02247618";
    Todo.PendingNewRx->DrgName = "AMOXICILLIN 500MG";
  }
  return Todo;
}

// DocId 42 and DrgId 7002 differ from the to-do's 41 and 7001, so filled.* values can be traced to
// the Rx. An empty Sig also leaves SigExpansion empty, which lets a later record clear the
// filled.sig lines.
TRx MakeRx(int32_t Id, int32_t RxNum, const std::string& Sig) {
  TRx Rx;
  Rx.Id = Id;
  Rx.RxNum = RxNum;
  Rx.OrigRxNum = RxNum;
  Rx.PatId = 31;
  Rx.DocId = 42;
  Rx.DrgId = 7002;
  Rx.MixId = 0;
  Rx.DispensingQty = 30;
  Rx.AuthorizedQty = 90.5;
  Rx.RemainingQty = 60.25;
  Rx.DaysSupply = 10;
  Rx.Sig = Sig;
  Rx.SigExpansion = Sig.empty() ? "" : "TAKE 1 CAPSULE";
  Rx.Status = rxstatusRxStatusFill;
  Rx.FillDate = 20500.5;
  return Rx;
}

// A fake Kroll server and a box for it, with the lookup's log lines kept.
class KrollTodoLookup : public ::testing::Test {
 protected:
  // Answers the to-do search with Todos, the Rx search with the Rx of the asked number.
  void Answer(std::vector<TToDo>* Todos, std::vector<TRx>* Rxs) {
    Server.Responder().OnRequest<TSearchToDoRequest, TSearchToDoResponse>(
        [Todos](const TSearchToDoRequest&, TSearchToDoResponse& Response) {
          // Each record is rebuilt through Encode and Decode, which leaves the test's vectors
          // untouched, so one set of answers serves every request. The vectors are read through
          // pointers and must outlive the calls.
          for (const TToDo& Todo : *Todos) {
            TToDo Copy;
            Copy.Decode(Todo.Encode());
            Response.SearchResults.push_back(std::move(Copy));
          }
        });
    Server.Responder().OnRequest<TSearchRxRequest, TSearchRxResponse>(
        [Rxs](const TSearchRxRequest& Request, TSearchRxResponse& Response) {
          for (const TRx& Rx : *Rxs) {
            // Only records with the asked RxNum are returned, so one vector can hold the Rx
            // records for several to-dos.
            if (Rx.RxNum != Request.SearchCriteria->RxNum) continue;
            TRx Copy;
            Copy.Decode(Rx.Encode());
            Response.SearchResults.push_back(std::move(Copy));
          }
        });
  }

  bool Logged(const std::string& Line) const { return Peer.Logged(Line); }

  // Peer owns the fake server, the box connected to it and the captured log. The references below
  // alias its members, and they rely on Peer being declared first.
  test::TKrollPeer Peer;
  test::TFakeKrollServer& Server = Peer.Server;
  std::unique_ptr<TKrollBox>& Box = Peer.Box;
  std::vector<std::string>& Lines = Peer.Lines;
  KrollLogProc& Log = Peer.Log;
};

TEST_F(KrollTodoLookup, MissingIdAndRxNumberOrClientGiveMinusOneWithoutTraffic) {
  TNameValueList Values({"stale=1"});
  // A non-numeric id with no Rx number, and a zero id with a negative Rx number, both count as
  // missing. Values is emptied even on this early return.
  EXPECT_EQ(GetTodoApi(Box.get(), "abc", "", true, &Values, Log), -1);
  EXPECT_EQ(Values.Count(), 0u) << "cleared first";
  EXPECT_EQ(GetTodoApi(Box.get(), "0", "-5", true, &Values, Log), -1);
  EXPECT_EQ(Lines, (std::vector<std::string>{"GetTodoApi requires TodoId or RxNum",
                                             "GetTodoApi requires TodoId or RxNum"}));
  // A null box is refused with -1 rather than an exception, and the refusal is logged as a
  // connection failure.
  EXPECT_EQ(GetTodoApi(nullptr, "12", "", true, &Values, Log), -1);
  EXPECT_TRUE(Logged("GetTodoApi Kroll connection failed"));
  EXPECT_EQ(AddResolvedRxComparison(Box.get(), "x", &Values, Log), -1);
  EXPECT_EQ(AddResolvedRxComparison(nullptr, "77", &Values, Log), -1);
  EXPECT_TRUE(Logged("AddResolvedRxComparison Kroll connection failed rxnum=77"));
  // This call does reach the fake, which has no to-dos to give here, so the result is 0.
  EXPECT_EQ(GetTodoApi(Box.get(), "12", "", true, nullptr, {}), 0) << "no log callback needed";
  EXPECT_EQ(Server.Responder().Requests().size(), 1u) << "only the last call reached Kroll";
}

TEST_F(KrollTodoLookup, RequestCarriesIdRxNumberAndOpenOnlyAsAsked) {
  std::vector<TToDo> Todos;
  std::vector<TRx> Rxs;
  Answer(&Todos, &Rxs);
  // The blanks around 12 are ignored. The id search asks for pending new Rx records and sets no
  // resolved filter. The Rx-number search made with false sends IsResolved as false explicitly.
  EXPECT_EQ(GetTodoApi(Box.get(), " 12 ", "", true, nullptr, Log), 0);
  EXPECT_EQ(GetTodoApi(Box.get(), "", "345", false, nullptr, Log), 0);
  const auto Requests = Server.Responder().RequestsOf<TSearchToDoRequest>();
  ASSERT_EQ(Requests.size(), 2u);
  const TToDoSearchCriteria& ById = *Requests[0]->SearchCriteria;
  EXPECT_TRUE(Requests[0]->SearchOptions->IncludePendingNewRx);
  EXPECT_EQ(ById.Id, 12);
  EXPECT_TRUE(ById.IdSpecified);
  EXPECT_FALSE(ById.RxNumSpecified);
  EXPECT_FALSE(ById.IsResolvedSpecified);
  const TToDoSearchCriteria& ByRx = *Requests[1]->SearchCriteria;
  EXPECT_FALSE(ByRx.IdSpecified);
  EXPECT_EQ(ByRx.RxNum, 345);
  EXPECT_TRUE(ByRx.RxNumSpecified);
  EXPECT_TRUE(ByRx.IsResolvedSpecified);
  EXPECT_FALSE(ByRx.IsResolved);
  EXPECT_TRUE(Lines.empty()) << "an empty answer logs nothing";
}

TEST_F(KrollTodoLookup, OpenTodoGivesItsLinesAndPendingRecordWithoutFilledValues) {
  std::vector<TToDo> Todos;
  Todos.push_back(MakeTodo(12, 0, true));
  std::vector<TRx> Rxs;
  Answer(&Todos, &Rxs);
  TNameValueList Values;
  // RxNum 0 makes the to-do open, so no Rx search follows and no filled.* lines appear. Booleans
  // are written as True and False.
  EXPECT_EQ(GetTodoApi(Box.get(), "12", "", true, &Values, Log), 1);
  EXPECT_EQ(Values.Lines(),
            (std::vector<std::string>{
                "id=12", "rxnum=0", "origrxnum=0", "patid=31", "docid=41", "status=2", "type=7",
                "resolved=False", "resolvedtype=3", "pendingnewrxid=55", "actiontodoid=0",
                "workorderid=901", "workorderid_specified=True", "pending.rxnum=0",
                "pending.patid=31", "pending.docid=41", "pending.drgid=7001", "pending.mixid=0",
                "pending.din=02247618", "pending.drgname=AMOXICILLIN 500MG"}));
  EXPECT_EQ(Server.Responder().RequestsOf<TSearchRxRequest>().size(), 0u);
  EXPECT_EQ(Lines, (std::vector<std::string>{
                       "GetTodoApi found todoid=12 resolved=False rxnum=0 origrxnum=0"}));
}

TEST_F(KrollTodoLookup, FilledPrescriptionsAreAddedByNameTheLastOneWinning) {
  std::vector<TToDo> Todos;
  Todos.push_back(MakeTodo(12, 500, false));
  Todos.push_back(MakeTodo(13, 600, true));
  Todos.push_back(MakeTodo(14, 700, false));  // Kroll has no such Rx
  std::vector<TRx> Rxs;
  Rxs.push_back(MakeRx(0, 500, "ignored: no id"));
  Rxs.push_back(MakeRx(5001, 500, "TAKE 1 CAP TID"));
  Rxs.push_back(MakeRx(6001, 600, ""));
  Answer(&Todos, &Rxs);
  TNameValueList Values;
  // Each resolved to-do starts its own Rx search, three in all here. For 500 the record with Id 0
  // is passed over and 5001 is used, while 700 has no record and is only logged. The result is 1
  // even though three to-dos came back.
  EXPECT_EQ(GetTodoApi(Box.get(), "", "500", true, &Values, Log), 1);

  const auto RxRequests = Server.Responder().RequestsOf<TSearchRxRequest>();
  ASSERT_EQ(RxRequests.size(), 3u);
  EXPECT_EQ(RxRequests[0]->SearchCriteria->RxNum, 500);
  EXPECT_TRUE(RxRequests[0]->SearchCriteria->RxNumSpecified);
  EXPECT_TRUE(RxRequests[0]->SearchOptions->IncludeSigExpansion);
  EXPECT_TRUE(RxRequests[0]->SearchOptions->IncludeComments);

  // Both blocks of to-do lines are there, in order.
  size_t Ids = 0;
  for (const std::string& Line : Values.Lines()) Ids += Line.rfind("id=", 0) == 0 ? 1 : 0;
  EXPECT_EQ(Ids, 3u);
  // Value gives the first matching line, so id is the first to-do's, while the filled.* values
  // below were overwritten by a later one.
  EXPECT_EQ(Values.Value("id"), "12");
  // The filled values are the second to-do's; its empty sig removed the first one's.
  EXPECT_EQ(Values.Value("filled.rxid"), "6001");
  EXPECT_EQ(Values.Value("filled.rxnum"), "600");
  EXPECT_EQ(Values.Value("filled.docid"), "42");
  EXPECT_EQ(Values.Value("filled.drgid"), "7002");
  EXPECT_EQ(Values.Value("filled.qty"), "30");
  EXPECT_EQ(Values.Value("filled.authorizedqty"), "90.5");
  EXPECT_EQ(Values.Value("filled.remainingqty"), "60.25");
  EXPECT_EQ(Values.Value("filled.dayssupply"), "10");
  EXPECT_EQ(Values.Value("filled.status"), "1");
  EXPECT_EQ(Values.Value("filled.filldate"), "20500.5");
  for (const std::string& Line : Values.Lines()) {
    EXPECT_NE(Line.rfind("filled.sig", 0), 0u) << Line;
  }
  EXPECT_TRUE(Logged("AddResolvedRxComparison found rxnum=500 rxid=5001"));
  EXPECT_TRUE(Logged("AddResolvedRxComparison found rxnum=600 rxid=6001"));
  EXPECT_TRUE(Logged("AddResolvedRxComparison rx not found rxnum=700"));
  EXPECT_TRUE(Logged("GetTodoApi found todoid=13 resolved=True rxnum=600 origrxnum=599"));
}

TEST_F(KrollTodoLookup, KrollErrorsAndAFailedConnectionReachTheCaller) {
  // FailRequest makes the fake answer the named request with an error, and the error text is
  // carried into the EKroll message.
  Server.Responder().FailRequest("SearchToDoRequest", 77, "ToDo search refused");
  TNameValueList Values;
  try {
    GetTodoApi(Box.get(), "12", "", true, &Values, Log);
    FAIL() << "no exception";
  } catch (const EKroll& Error) {
    EXPECT_NE(std::string(Error.what()).find("ToDo search refused"), std::string::npos);
  }
  Server.Responder().FailRequest("SearchRxRequest", 78, "Rx search refused");
  EXPECT_THROW(AddResolvedRxComparison(Box.get(), "500", &Values, Log), EKroll);

  // A box aimed at a local port with no server cannot connect. Unlike a null box, this raises
  // EKroll instead of returning -1.
  auto Unreachable = test::MakeLookupBox("127.0.0.1:" + std::to_string(test::FreeTcpPort()));
  EXPECT_THROW(GetTodoApi(Unreachable.get(), "12", "", true, &Values, Log), EKroll);
}

}  // namespace
}  // namespace orv

/*
 * Searches Kroll for to-dos and prescriptions and writes what it finds into name=value lists.
 * GetTodoApi searches to-dos by id or Rx number, and for each to-do with an Rx number it calls
 * AddResolvedRxComparison, which searches that Rx and sets the filled values beside the to-do
 * lines. Both go through Exchange, which connects the box and accepts only an answer of the
 * expected message type. GetTodoApi returns 1 when it found a to-do, 0 when the search found none
 * and -1 on bad input, no box or an unexpected answer; AddResolvedRxComparison returns 1 or -1 the
 * same way.
 */
#include "kroll/KrollTodoLookup.h"

#include <charconv>
#include <memory>
#include <string_view>

#include "core/MiscUtils.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"
#include "kroll/link/KrollBox.h"

namespace orv {

namespace {

// Logging is optional; with no log procedure the line is dropped.
void Emit(const KrollLogProc& Log, const std::string& Line) {
  if (Log) Log(Line);
}

// The trimmed text as a 32-bit integer; 0 when it is not one.
int32_t IntOrZero(const std::string& Text) {
  int32_t Value = 0;
  return TryReadInteger(Text, Value) ? Value : 0;
}

std::string Bool(bool Value) { return Value ? "True" : "False"; }

// "%.15g" in no locale: the comparison reads these back with "." as decimal separator.
std::string Number(double Value) {
  char Text[64];
  // General format at precision 15 without locale, so 30 gives "30" and 0.5 gives "0.5".
  const auto Result = std::to_chars(Text, Text + sizeof Text, Value, std::chars_format::general, 15);
  return std::string(Text, Result.ptr);
}

// Connects when needed and sends; the answer when it is a TResponse, else null.
template <class TResponse>
std::unique_ptr<TResponse> Exchange(TKrollBox& Box, const TProtoMessage& Request) {
  // Connects before every send.
  Box.BlockingConnect();
  std::unique_ptr<TProtoMessage> Answer = Box.SendAndGetResponse(Request);
  // A null or differently typed answer gives null and is freed with Answer; ownership moves only
  // after the type check.
  if (dynamic_cast<TResponse*>(Answer.get()) == nullptr) return nullptr;
  return std::unique_ptr<TResponse>(static_cast<TResponse*>(Answer.release()));
}

// Each field goes in as its own name=value text, so several to-dos give repeated keys in answer
// order. The pending block appears only when the to-do carries one, which IncludePendingNewRx asks
// for.
void AddTodoLines(const TToDo& Todo, TNameValueList& Values) {
  auto Add = [&](const char* Name, const std::string& Value) {
    Values.Add(std::string(Name) + "=" + Value);
  };
  Add("id", std::to_string(Todo.Id));
  Add("rxnum", std::to_string(Todo.RxNum));
  Add("origrxnum", std::to_string(Todo.OrigRxNum));
  Add("patid", std::to_string(Todo.PatId));
  Add("docid", std::to_string(Todo.DocId));
  Add("status", std::to_string(Todo.Status));
  Add("type", std::to_string(static_cast<int>(Todo.Type)));
  Add("resolved", Bool(Todo.Resolved));
  Add("resolvedtype", std::to_string(static_cast<int>(Todo.ResolvedType)));
  Add("pendingnewrxid", std::to_string(Todo.PendingNewRxId));
  Add("actiontodoid", std::to_string(Todo.ActionToDoId));
  Add("workorderid", std::to_string(Todo.WorkOrderId));
  Add("workorderid_specified", Bool(Todo.WorkOrderIdSpecified));
  if (const TPendingNewRx* Pending = Todo.PendingNewRx.get()) {
    Add("pending.rxnum", std::to_string(Pending->RxNum));
    Add("pending.patid", std::to_string(Pending->PatId));
    Add("pending.docid", std::to_string(Pending->DocId));
    Add("pending.drgid", std::to_string(Pending->DrgId));
    Add("pending.mixid", std::to_string(Pending->MixId));
    Add("pending.din", Pending->DIN);
    Add("pending.drgname", Pending->DrgName);
  }
}

void SetFilledValues(const TRx& Rx, TNameValueList& Values) {
  Values.SetValue("filled.rxid", std::to_string(Rx.Id));
  Values.SetValue("filled.rxnum", std::to_string(Rx.RxNum));
  Values.SetValue("filled.origrxnum", std::to_string(Rx.OrigRxNum));
  Values.SetValue("filled.patid", std::to_string(Rx.PatId));
  Values.SetValue("filled.docid", std::to_string(Rx.DocId));
  Values.SetValue("filled.drgid", std::to_string(Rx.DrgId));
  Values.SetValue("filled.mixid", std::to_string(Rx.MixId));
  Values.SetValue("filled.qty", Number(Rx.DispensingQty));
  Values.SetValue("filled.authorizedqty", Number(Rx.AuthorizedQty));
  Values.SetValue("filled.remainingqty", Number(Rx.RemainingQty));
  Values.SetValue("filled.dayssupply", std::to_string(Rx.DaysSupply));
  Values.SetValue("filled.sig", Rx.Sig);
  Values.SetValue("filled.sigexpansion", Rx.SigExpansion);
  Values.SetValue("filled.status", std::to_string(static_cast<int>(Rx.Status)));
  Values.SetValue("filled.filldate", Number(Rx.FillDate));
}

}  // namespace

int32_t GetTodoApi(TKrollBox* Box, const std::string& TodoId, const std::string& RxNum,
                   bool IncludeResolved, TNameValueList* Values, const KrollLogProc& Log) {
  // Values is reset before any check, so every failure path leaves the caller an empty list.
  if (Values != nullptr) *Values = TNameValueList();
  const int32_t Id = IntOrZero(TodoId);
  const int32_t Rx = IntOrZero(RxNum);

  TSearchToDoRequest Request;
  Request.SearchCriteria = std::make_unique<TToDoSearchCriteria>();
  Request.SearchOptions = std::make_unique<TToDoSearchOptions>();
  Request.SearchOptions->IncludePendingNewRx = true;
  // Only positive numbers become criteria; with both given, the search must match both.
  if (Id > 0) {
    Request.SearchCriteria->Id = Id;
    Request.SearchCriteria->IdSpecified = true;
  }
  if (Rx > 0) {
    Request.SearchCriteria->RxNum = Rx;
    Request.SearchCriteria->RxNumSpecified = true;
  }
  if (!IncludeResolved) {
    Request.SearchCriteria->IsResolved = false;
    Request.SearchCriteria->IsResolvedSpecified = true;
  }
  // A text that is empty, zero, negative or no integer counts as absent, and with both absent
  // nothing is sent.
  if (Id <= 0 && Rx <= 0) {
    Emit(Log, "GetTodoApi requires TodoId or RxNum");
    return -1;
  }
  if (Box == nullptr) {
    Emit(Log, "GetTodoApi Kroll connection failed");
    return -1;
  }
  const auto Response = Exchange<TSearchToDoResponse>(*Box, Request);
  // An unexpected answer fails without a log line.
  if (!Response) return -1;
  for (const TToDo& Todo : Response->SearchResults) {
    if (Values != nullptr) {
      AddTodoLines(Todo, *Values);
      // The Rx lookup runs only when Values is given, and its result is ignored, so an Rx that is
      // not found just leaves that to-do without filled values.
      if (Todo.RxNum > 0) AddResolvedRxComparison(Box, std::to_string(Todo.RxNum), Values, Log);
    }
    Emit(Log, "GetTodoApi found todoid=" + std::to_string(Todo.Id) +
                  " resolved=" + Bool(Todo.Resolved) + " rxnum=" + std::to_string(Todo.RxNum) +
                  " origrxnum=" + std::to_string(Todo.OrigRxNum));
  }
  return Response->SearchResults.empty() ? 0 : 1;
}

int32_t AddResolvedRxComparison(TKrollBox* Box, const std::string& RxNum, TNameValueList* Values,
                                const KrollLogProc& Log) {
  const int32_t Rx = IntOrZero(RxNum);
  // An Rx number that is not a positive integer fails before any exchange and without a log line.
  if (Rx <= 0) return -1;
  TSearchRxRequest Request;
  Request.SearchCriteria = std::make_unique<TRxSearchCriteria>();
  Request.SearchOptions = std::make_unique<TRxSearchOptions>();
  Request.SearchCriteria->RxNum = Rx;
  Request.SearchCriteria->RxNumSpecified = true;
  Request.SearchOptions->IncludeSigExpansion = true;
  Request.SearchOptions->IncludeComments = true;
  if (Box == nullptr) {
    Emit(Log, "AddResolvedRxComparison Kroll connection failed rxnum=" + RxNum);
    return -1;
  }
  const auto Response = Exchange<TSearchRxResponse>(*Box, Request);
  if (!Response) return -1;
  for (const TRx& Found : Response->SearchResults) {
    // A record with id 0 is skipped; the first real Rx wins, and 1 is returned even when Values is
    // null.
    if (Found.Id == 0) continue;
    if (Values != nullptr) SetFilledValues(Found, *Values);
    Emit(Log, "AddResolvedRxComparison found rxnum=" + std::to_string(Found.RxNum) +
                  " rxid=" + std::to_string(Found.Id));
    return 1;
  }
  Emit(Log, "AddResolvedRxComparison rx not found rxnum=" + RxNum);
  return -1;
}

}  // namespace orv

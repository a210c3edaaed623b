/*
 * Keeps the fake store in one shared TState that the four answer makers capture by value, so they
 * go on working after this object is gone, and the test-side methods read the same data under the
 * same mutex. A creation copies the request, gives it a to-do id and a work order, keys it and
 * tells the listener. Resolve records a fill by to-do id, which the to-do and Rx searches then
 * read back. Every access to the state holds Lock, except the delay sleep and the listener call.
 */
#include "fakes/FakeKrollPharmacy.h"

#include <thread>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"

namespace orv::test {

TFakeKrollPharmacy::TFakeKrollPharmacy(TFakeKrollResponder& Responder, int32_t FirstTodoId,
                                       int32_t FirstImageId)
    : FState(std::make_shared<TState>()) {
  // The default key joins four request fields with '|', so two to-dos count as duplicates only
  // when patient name, drug name, DIN and Sig all match.
  FState->KeyOf = [](const TCreateToDoNewRxRequestData& Data) {
    return Data.PatientName + "|" + Data.DrugName + "|" + Data.DIN + "|" + Data.Sig;
  };
  FState->NextTodo = FirstTodoId;
  FState->NextImage = FirstImageId;
  const std::shared_ptr<TState> State = FState;
  Responder.OnRequest<TCreateToDoNewRxRequest, TCreateToDoNewRxResponse>(
      [State](const TCreateToDoNewRxRequest& Request, TCreateToDoNewRxResponse& Response) {
        std::chrono::milliseconds Delay;
        {
          std::lock_guard Guard(State->Lock);
          Delay = State->Delay;
        }
        // The delay is read under the lock but slept outside it, so a slow creation does not hold
        // up other answers or the test's reads.
        if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
        auto Data = std::make_shared<TCreateToDoNewRxRequestData>();
        // Round-trips the request data through its codec so the held to-do owns its own copy, as
        // the request lives only for this call; with no data it keeps a default-built one, so
        // Held.Request is never null.
        if (Request.RequestData) Data->Decode(Request.RequestData->Encode());
        TFakeKrollTodo Todo;
        TTodoListener Listener;
        {
          std::lock_guard Guard(State->Lock);
          Todo.Id = State->NextTodo++;
          // A work order above 0 in the request is kept; otherwise the counter, starting at 500,
          // gives a new one: the first request without one gets 500, the next 501.
          Todo.WorkOrderId = Data->WorkOrderIdSpecified && Data->WorkOrderId > 0
                                 ? Data->WorkOrderId
                                 : State->NextWorkOrder++;
          Todo.Key = State->KeyOf(*Data);
          Todo.Request = Data;
          State->Todos.push_back(Todo);
          Listener = State->Listener;
        }
        if (Listener) Listener(Todo);
        Response.ResponseData = std::make_unique<TCreateToDoNewRxResponseData>();
        Response.ResponseData->IsAccepted = true;
        Response.ResponseData->ResponseType =
            createtodonewrxresponsetypeCreateToDoNewRxResponseTypeAccepted;
        Response.ResponseData->ToDoId = Todo.Id;
        Response.ResponseData->ToDoIdSpecified = true;
      });
  Responder.OnRequest<TCreateScriptImageRequest, TCreateScriptImageResponse>(
      [State](const TCreateScriptImageRequest& Request, TCreateScriptImageResponse& Response) {
        // The whole answer runs under the lock; without RequestData the image holds only its new
        // id, with zero fields.
        std::lock_guard Guard(State->Lock);
        TFakeKrollImage Image;
        Image.Id = State->NextImage++;
        if (Request.RequestData) {
          Image.PatId = Request.RequestData->PatId;
          Image.PageCount = Request.RequestData->PageCount;
          Image.Comment = Request.RequestData->Comment;
          Image.Bytes = Request.RequestData->ScriptImage.size();
        }
        State->Images.push_back(Image);
        Response.ResponseData = std::make_unique<TCreateScriptImageResponseData>();
        Response.ResponseData->IsAccepted = true;
        Response.ResponseData->ScriptImageId = Image.Id;
        Response.ResponseData->ScriptImageIdSpecified = true;
      });
  Responder.OnRequest<TSearchToDoRequest, TSearchToDoResponse>(
      [State](const TSearchToDoRequest& Request, TSearchToDoResponse& Response) {
        if (!Request.SearchCriteria) return;
        const TToDoSearchCriteria& Criteria = *Request.SearchCriteria;
        // A search naming neither an id nor an Rx number gets no results, not a list of every
        // to-do.
        if (!Criteria.IdSpecified && !Criteria.RxNumSpecified) return;
        std::lock_guard Guard(State->Lock);
        if (Criteria.IdSpecified && State->FailingSearches.count(Criteria.Id) > 0)
          throw TFakeKrollErrorAnswer{77, "ToDo search is unavailable"};
        for (const TFakeKrollTodo& Held : State->Todos) {
          const auto Fill = State->Resolved.find(Held.Id);
          const bool Resolved = Fill != State->Resolved.end();
          // An unresolved to-do counts as Rx number 0, so searching a positive Rx number matches
          // only to-dos resolved with it.
          const int32_t RxNum = Resolved ? Fill->second.RxNum : 0;
          if (Criteria.IdSpecified && Held.Id != Criteria.Id) continue;
          if (Criteria.RxNumSpecified && RxNum != Criteria.RxNum) continue;
          if (Criteria.IsResolvedSpecified && Criteria.IsResolved != Resolved) continue;
          TToDo Todo;
          Todo.Id = Held.Id;
          Todo.WorkOrderId = Held.WorkOrderId;
          Todo.WorkOrderIdSpecified = true;
          Todo.PatId = Held.Request->PatId;
          Todo.DocId = Held.Request->DocId;
          Todo.Resolved = Resolved;
          if (Resolved) {
            Todo.ResolvedType = static_cast<ToDoResolvedType>(Fill->second.ResolvedType);
            Todo.RxNum = RxNum;
            // A to-do resolved without a filled prescription reports Resolved and its type but no
            // Rx number.
            Todo.RxNumSpecified = RxNum > 0;
          }
          Response.SearchResults.push_back(std::move(Todo));
        }
      });
  Responder.OnRequest<TSearchRxRequest, TSearchRxResponse>(
      [State](const TSearchRxRequest& Request, TSearchRxResponse& Response) {
        if (!Request.SearchCriteria || !Request.SearchCriteria->RxNumSpecified) return;
        std::lock_guard Guard(State->Lock);
        // Fills are walked in ascending to-do id, and the first with the asked positive Rx number
        // is the only result.
        for (const auto& [TodoId, Fill] : State->Resolved) {
          if (Fill.RxNum <= 0 || Fill.RxNum != Request.SearchCriteria->RxNum) continue;
          TRx Rx;
          // Without an explicit Rx id one is derived: Rx number 42 gives id 100042.
          Rx.Id = Fill.RxId != 0 ? Fill.RxId : Fill.RxNum + 100000;
          Rx.RxNum = Fill.RxNum;
          Rx.PatId = Fill.PatId;
          Rx.DocId = Fill.DocId;
          Rx.DrgId = Fill.DrgId;
          Rx.MixId = Fill.MixId;
          Rx.DispensingQty = Fill.Qty;
          Rx.AuthorizedQty = Fill.AuthorizedQty;
          Rx.DaysSupply = Fill.DaysSupply;
          Rx.Sig = Fill.Sig;
          Rx.SigExpansion = Fill.SigExpansion;
          Rx.FillDate = Fill.FillDate;
          Response.SearchResults.push_back(std::move(Rx));
          return;
        }
      });
}

// The copy is made before the lock is taken, keeping codec work outside it; the work order always
// comes from the counter, and neither the delay nor the listener applies here.
int32_t TFakeKrollPharmacy::AddTodo(const TCreateToDoNewRxRequestData& Data) {
  auto Copy = std::make_shared<TCreateToDoNewRxRequestData>();
  Copy->Decode(Data.Encode());
  std::lock_guard Guard(FState->Lock);
  TFakeKrollTodo Todo;
  Todo.Id = FState->NextTodo++;
  Todo.WorkOrderId = FState->NextWorkOrder++;
  Todo.Key = FState->KeyOf(*Copy);
  Todo.Request = std::move(Copy);
  FState->Todos.push_back(Todo);
  return Todo.Id;
}

// Only a held to-do can be resolved; resolving it again replaces the earlier fill.
bool TFakeKrollPharmacy::Resolve(int32_t TodoId, const TFakeKrollFill& Fill) {
  std::lock_guard Guard(FState->Lock);
  for (const TFakeKrollTodo& Held : FState->Todos) {
    if (Held.Id != TodoId) continue;
    FState->Resolved[TodoId] = Fill;
    return true;
  }
  return false;
}

void TFakeKrollPharmacy::FailSearchesFor(int32_t TodoId) {
  std::lock_guard Guard(FState->Lock);
  FState->FailingSearches.insert(TodoId);
}

void TFakeKrollPharmacy::SetKeyOf(TKeyOf KeyOf) {
  std::lock_guard Guard(FState->Lock);
  FState->KeyOf = std::move(KeyOf);
}

void TFakeKrollPharmacy::SetCreateDelay(std::chrono::milliseconds Delay) {
  std::lock_guard Guard(FState->Lock);
  FState->Delay = Delay;
}

void TFakeKrollPharmacy::SetTodoListener(TTodoListener Listener) {
  std::lock_guard Guard(FState->Lock);
  FState->Listener = std::move(Listener);
}

std::vector<TFakeKrollTodo> TFakeKrollPharmacy::Todos() const {
  std::lock_guard Guard(FState->Lock);
  return FState->Todos;
}

std::vector<TFakeKrollImage> TFakeKrollPharmacy::Images() const {
  std::lock_guard Guard(FState->Lock);
  return FState->Images;
}

// Counts are gathered under the lock and filtered after it: keys A, A, B give {A: 2}.
std::map<std::string, int> TFakeKrollPharmacy::Duplicates() const {
  std::map<std::string, int> Counts;
  {
    std::lock_guard Guard(FState->Lock);
    for (const TFakeKrollTodo& Todo : FState->Todos) ++Counts[Todo.Key];
  }
  std::erase_if(Counts, [](const auto& Entry) { return Entry.second < 2; });
  return Counts;
}

}  // namespace orv::test

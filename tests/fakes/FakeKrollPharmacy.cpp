#include "fakes/FakeKrollPharmacy.h"

#include <thread>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateScriptImageResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.CreateToDoNewRxResponse_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoRequest_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Messages.SearchToDoResponse_Unit.h"

namespace orv::test {

TFakeKrollPharmacy::TFakeKrollPharmacy(TFakeKrollResponder& Responder, int32_t FirstTodoId,
                                       int32_t FirstImageId)
    : FState(std::make_shared<TState>()) {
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
        if (Delay.count() > 0) std::this_thread::sleep_for(Delay);
        auto Data = std::make_shared<TCreateToDoNewRxRequestData>();
        if (Request.RequestData) Data->Decode(Request.RequestData->Encode());
        TFakeKrollTodo Todo;
        TTodoListener Listener;
        {
          std::lock_guard Guard(State->Lock);
          Todo.Id = State->NextTodo++;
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
        if (!Request.SearchCriteria || !Request.SearchCriteria->IdSpecified) return;
        std::lock_guard Guard(State->Lock);
        for (const TFakeKrollTodo& Held : State->Todos) {
          if (Held.Id != Request.SearchCriteria->Id) continue;
          TToDo Todo;
          Todo.Id = Held.Id;
          Todo.WorkOrderId = Held.WorkOrderId;
          Todo.WorkOrderIdSpecified = true;
          Todo.PatId = Held.Request->PatId;
          Todo.DocId = Held.Request->DocId;
          Response.SearchResults.push_back(std::move(Todo));
        }
      });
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

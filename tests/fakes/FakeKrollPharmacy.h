#pragma once
// A fake Kroll store behind a TFakeKrollResponder: it keeps the new-Rx to-dos and script
// images that requests create, giving each a new id, and answers to-do searches by id or
// Rx number from what it holds (the work-order lookup after a creation, the reconcile
// poller's lookup). A test plays the pharmacist by resolving a to-do, with or without a
// filled prescription, which the Rx search then answers. Each created to-do is kept
// with its request and a key naming what it is for (patient, drug, DIN and Sig by
// default), so that a test can count them and find any made twice.
//
// Thread-safe: the responder's threads create while the test reads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fakes/FakeKrollResponder.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.ActionData.CreateToDoNewRxRequestData_Unit.h"

namespace orv::test {

struct TFakeKrollTodo {
  int32_t Id = 0;
  int32_t WorkOrderId = 0;
  std::string Key;
  std::shared_ptr<const TCreateToDoNewRxRequestData> Request;
};

// How the pharmacist resolved a to-do. RxNum above 0: a prescription was filled from it.
struct TFakeKrollFill {
  int32_t ResolvedType = 1;
  int32_t RxNum = 0;
  int32_t RxId = 0;  // 0: RxNum + 100000
  int32_t PatId = 0;
  int32_t DocId = 0;
  int32_t DrgId = 0;
  int32_t MixId = 0;
  double Qty = 0;
  double AuthorizedQty = 0;
  int32_t DaysSupply = 0;
  std::string Sig;
  std::string SigExpansion;
  double FillDate = 0;
};

struct TFakeKrollImage {
  int32_t Id = 0;
  int32_t PatId = 0;
  int32_t PageCount = 0;
  std::string Comment;
  size_t Bytes = 0;
};

class TFakeKrollPharmacy {
 public:
  using TKeyOf = std::function<std::string(const TCreateToDoNewRxRequestData&)>;
  using TTodoListener = std::function<void(const TFakeKrollTodo&)>;

  // Takes over Responder's answers to CreateToDoNewRx, CreateScriptImage and SearchToDo.
  // To-do ids count up from FirstTodoId, image ids from FirstImageId; a to-do without a
  // work order gets one of its own (a new id from 500 up).
  TFakeKrollPharmacy(TFakeKrollResponder& Responder, int32_t FirstTodoId = 1001,
                     int32_t FirstImageId = 9001);

  void SetKeyOf(TKeyOf KeyOf);
  // Each to-do creation waits this long before it answers (a window for a crash).
  void SetCreateDelay(std::chrono::milliseconds Delay);
  // Called with each to-do once it is held and before its creation is answered, on the
  // responder's thread and outside the fake's lock.
  void SetTodoListener(TTodoListener Listener);

  // Holds a to-do as if a creation request with Data had made it; its id.
  int32_t AddTodo(const TCreateToDoNewRxRequestData& Data);
  // Marks the to-do resolved as Fill says; false when there is no such to-do.
  bool Resolve(int32_t TodoId, const TFakeKrollFill& Fill);
  // To-do searches for this id are answered with a Kroll error.
  void FailSearchesFor(int32_t TodoId);

  std::vector<TFakeKrollTodo> Todos() const;
  std::vector<TFakeKrollImage> Images() const;
  // Keys held by more than one to-do, with their counts.
  std::map<std::string, int> Duplicates() const;

 private:
  // Shared with the answer makers, which may outlive this object inside the responder.
  struct TState {
    std::mutex Lock;
    TKeyOf KeyOf;
    TTodoListener Listener;
    std::chrono::milliseconds Delay{0};
    int32_t NextTodo = 0;
    int32_t NextImage = 0;
    int32_t NextWorkOrder = 500;
    std::vector<TFakeKrollTodo> Todos;
    std::vector<TFakeKrollImage> Images;
    std::map<int32_t, TFakeKrollFill> Resolved;  // by to-do id
    std::set<int32_t> FailingSearches;
  };
  std::shared_ptr<TState> FState;
};

}  // namespace orv::test

// What the field tables of the generated Kroll messages cost at run time: a list of
// 1,000 generated TWorkflowCommentAlert records beside the same records written by
// hand, one writer call and one switch case per field (the per-message contract of
// cProtoMessage.h). Small records are the tables' worst case: the per-field dispatch
// is a larger share of the work. Reported, no goal.

#include <benchmark/benchmark.h>

#include <vector>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.WorkflowCommentAlert_Unit.h"

namespace {

using namespace orv;

class THandAlert final : public TProtoMessage {
 public:
  int32_t WorkflowActionType = 0;                                           // 1
  TCommentAlertType CommentAlertType = static_cast<TCommentAlertType>(-1);  // 2

  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override {
    int32_t Size = 0;
    Size += pbWriteFieldInt32(pbOffset(Buf, BufSize, Size), BufSize - Size, 1, WorkflowActionType);
    Size += EncodeEnumField(pbOffset(Buf, BufSize, Size), BufSize - Size, 2, CommentAlertType);
    return Size;
  }
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override {
    pbReadMessage(Buf, BufSize, Callback, *this);
    return BufSize;
  }

 private:
  static void Callback(const TpbProtoBufDecodeField& Field, THandAlert& M) {
    switch (Field.FieldNum) {
      case 1:
        pbReadFieldInt32(Field, M.WorkflowActionType);
        break;
      case 2:
        DecodeEnumField(Field, M.CommentAlertType);
        break;
      default:
        break;
    }
  }
};

// A hand-written list holder, the same for both kinds of element.
template <class TElement>
class TAlertList final : public TProtoMessage {
 public:
  std::vector<TElement> Items;  // 1

  int32_t EncodeData(uint8_t* Buf, int32_t BufSize) const override {
    return EncodeRepeatedField(Buf, BufSize, 1, Items);
  }
  int32_t DecodeData(const uint8_t* Buf, int32_t BufSize) override {
    pbReadMessage(Buf, BufSize, Callback, *this);
    return BufSize;
  }

 private:
  static void Callback(const TpbProtoBufDecodeField& Field, TAlertList& M) {
    if (Field.FieldNum == 1) DecodeRepeatedElement(Field, M.Items);
  }
};

template <class TElement>
TAlertList<TElement> MakeList() {
  TAlertList<TElement> List;
  for (int32_t Index = 0; Index < 1000; ++Index) {
    TElement& Item = List.Items.emplace_back();
    Item.WorkflowActionType = Index * 37;
    Item.CommentAlertType = static_cast<TCommentAlertType>(Index % 100 - 50);
  }
  return List;
}

template <class TElement>
void BM_Encode(benchmark::State& State) {
  const auto List = MakeList<TElement>();
  for (auto _ : State) {
    TBytes Bytes = List.Encode();
    benchmark::DoNotOptimize(Bytes.data());
  }
}

template <class TElement>
void BM_Decode(benchmark::State& State) {
  const TBytes Bytes = MakeList<TElement>().Encode();
  for (auto _ : State) {
    TAlertList<TElement> List;
    List.Decode(Bytes);
    benchmark::DoNotOptimize(List.Items.data());
  }
}

BENCHMARK(BM_Encode<TWorkflowCommentAlert>)->Name("Encode/1000Alerts/Generated");
BENCHMARK(BM_Encode<THandAlert>)->Name("Encode/1000Alerts/HandWritten");
BENCHMARK(BM_Decode<TWorkflowCommentAlert>)->Name("Decode/1000Alerts/Generated");
BENCHMARK(BM_Decode<THandAlert>)->Name("Decode/1000Alerts/HandWritten");

}  // namespace

BENCHMARK_MAIN();

// The records of the Kroll API data package as they leave a fresh object: every scalar
// on the wire in declaration order (which is not always number order), at its default,
// and nothing for an absent embedded record or an empty list.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPatAdd_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPatAlg_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPatCnd_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPatConsent_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPatPhone_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPatPln_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.AdtPat_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Adt_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.CFRxOrder_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMixAlert_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMixCom_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMixGrp_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMixLink_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMixPlan_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.DrgMix_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ExternalDrgMixLink_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ExternalRxLink_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PendingNewRx_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PlnPhone_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PlnPreferredProvider_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PlnStoreLink_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PlnSub_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Pln_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.PrcStratLookup_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxCom_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxIndications_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxLot_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxMix_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxPack_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxPasstime_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxPlnAdj_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxPln_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxScriptImage_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxSuspend_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxTracking_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxTransfer_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxWorkflowComment_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxWorkflowDetail_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxWorkflowPackDetail_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxWorkflowPack_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.RxWorkflow_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.Rx_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ScriptImage_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ToDoOCM_Unit.h"
#include "kroll/api_service.wrapper/Kroll.Pharmacy.Api.Data.ToDo_Unit.h"
#include "kroll/api_service.wrapper/KrollApiCatalogue.h"
#include "kroll/api_service.wrapper/KrollApiRegistration.h"
#include "kroll/api_service.wrapper/RecordTestSupport.h"

namespace orv {

namespace {

using test::Ranges;
using test::TWireField;
using test::WireFields;

struct TNewRecordCase {
  std::unique_ptr<TProtoMessage> (*Make)();
  std::vector<int32_t> Numbers;        // on the wire, in order
  std::map<int32_t, int32_t> Varints;  // wire-type-0 fields that are not 0
  size_t Size;                         // the whole encoding, where one is known; else 0
};

const std::vector<TNewRecordCase>& NewRecordCases() {
  static const std::vector<TNewRecordCase> Cases = {
      {&TScriptImage::Make, Ranges({{1, 17}, {19, 24}}), {}, 0},
      {&TAdt::Make, Ranges({{1, 33}, {35, 39}}), {{17, -1}, {19, -1}}, 0},
      {&TAdtPat::Make,
       Ranges({{1, 35},
               {37, 52},
               {54, 55},
               {57, 58},
               {60, 88},
               {90, 91},
               {93, 99},
               {105, 121},
               {123, 128}}),
       {},
       0},
      {&TAdtPatAdd::Make, Ranges({{1, 36}}), {}, 0},
      {&TAdtPatAlg::Make, Ranges({{1, 15}, {17, 22}}), {{7, 1}}, 0},
      {&TAdtPatCnd::Make, Ranges({{1, 15}, {17, 22}}), {{7, 1}}, 0},
      {&TAdtPatPhone::Make, Ranges({{1, 18}}), {}, 0},
      {&TAdtPatPln::Make, Ranges({{1, 23}, {25, 28}, {30, 39}, {41, 46}}), {}, 0},
      {&TAdtPatConsent::Make, Ranges({{1, 32}}), {{28, -1}}, 0},
      {&TToDo::Make,
       Ranges({{1, 32},
               {36, 38},
               {72, 72},
               {39, 42},
               {50, 50},
               {43, 49},
               {51, 52},
               {56, 56},
               {58, 71},
               {73, 76}}),
       {{2, -1}, {42, -1}},
       228},
      {&TToDoOCM::Make, Ranges({{1, 4}, {7, 11}}), {}, 25},
      {&TPendingNewRx::Make,
       Ranges({{1, 40}, {44, 93}}),
       {{57, 2}, {58, 2}, {59, 2}, {62, 1}},
       381},
      {&TRx::Make,
       Ranges({{1, 15}, {18, 147}, {150, 167}, {178, 178}, {180, 180}, {182, 199}, {230, 263}}),
       {{192, -1}, {193, 1}, {198, 2}, {199, 2}},
       0},
      {&TRxWorkflow::Make,
       Ranges({{1, 108}, {121, 136}}),
       {{26, -1}, {98, -1}, {101, -1}, {132, -1}},
       0},
      {&TRxWorkflowComment::Make, Ranges({{1, 22}}), {}, 0},
      {&TRxWorkflowDetail::Make, Ranges({{1, 33}}), {{16, -1}}, 0},
      {&TRxWorkflowPack::Make, Ranges({{1, 17}, {19, 20}}), {}, 0},
      {&TRxWorkflowPackDetail::Make, Ranges({{1, 22}}), {}, 0},
      {&TRxScriptImage::Make, Ranges({{1, 12}}), {}, 0},
      {&TExternalRxLink::Make, Ranges({{1, 4}}), {}, 0},
      {&TRxPln::Make, Ranges({{1, 19}, {21, 33}, {37, 53}}), {}, 0},
      {&TRxPlnAdj::Make, Ranges({{1, 23}, {26, 41}, {45, 55}}), {{53, -1}}, 0},
      {&TRxTracking::Make, Ranges({{1, 55}}), {}, 0},
      {&TRxTransfer::Make, Ranges({{1, 25}}), {}, 0},
      {&TRxSuspend::Make, Ranges({{1, 17}}), {}, 0},
      {&TCFRxOrder::Make, Ranges({{1, 20}}), {}, 0},
      {&TRxCom::Make, Ranges({{1, 15}, {17, 18}}), {{8, -1}}, 0},
      {&TRxIndications::Make, Ranges({{1, 8}}), {{3, 1}}, 0},
      {&TRxLot::Make, Ranges({{1, 7}}), {}, 0},
      {&TRxMix::Make, Ranges({{1, 31}}), {{22, 1}}, 0},
      {&TRxPack::Make, Ranges({{1, 13}}), {}, 0},
      {&TRxPasstime::Make, Ranges({{1, 6}}), {}, 0},
      {&TDrgMix::Make, Ranges({{1, 16}, {18, 58}, {64, 66}, {68, 71}}), {{13, -1}, {71, 1}}, 0},
      {&TDrgMixAlert::Make, Ranges({{1, 3}, {6, 9}}), {}, 0},
      {&TDrgMixCom::Make, Ranges({{1, 7}, {9, 12}}), {}, 0},
      {&TDrgMixGrp::Make, Ranges({{1, 7}, {9, 10}}), {}, 0},
      {&TDrgMixLink::Make, Ranges({{1, 18}}), {}, 0},
      {&TDrgMixPlan::Make, Ranges({{1, 14}, {17, 20}}), {{18, -1}}, 0},
      {&TExternalDrgMixLink::Make, Ranges({{1, 4}}), {}, 0},
      {&TPln::Make, Ranges({{1, 10}, {12, 35}, {45, 45}, {40, 40}}), {}, 0},
      {&TPlnSub::Make,
       Ranges({{1, 4}, {9, 36}, {38, 41}, {44, 44}, {47, 59}, {62, 63}}),
       {{30, -1}},
       0},
      {&TPrcStratLookup::Make, Ranges({{1, 12}, {15, 21}}), {}, 0},
      {&TPlnPhone::Make, Ranges({{1, 5}, {8, 9}}), {}, 0},
      {&TPlnStoreLink::Make, Ranges({{1, 7}}), {{7, -1}}, 0},
      {&TPlnPreferredProvider::Make, Ranges({{1, 14}, {17, 19}}), {}, 0},
  };
  return Cases;
}

}  // namespace

TEST(KrollApiDataRecords, NewRecordsWriteEveryScalarInDeclarationOrderAtItsDefault) {
  for (const TNewRecordCase& Case : NewRecordCases()) {
    const auto Record = Case.Make();
    SCOPED_TRACE(Record->NameOfProtoMessage());
    const TBytes Wire = Record->Encode();
    const std::vector<TWireField> Fields = WireFields(Wire);
    EXPECT_EQ(test::NumbersOf(Fields), Case.Numbers);
    if (Case.Size != 0) {
      EXPECT_EQ(Wire.size(), Case.Size);
    }
    for (const TWireField& Field : Fields) {
      SCOPED_TRACE(Field.Num);
      switch (Field.WireType) {
        case TpbWireType::pwtVarInt: {
          const auto Known = Case.Varints.find(Field.Num);
          EXPECT_EQ(Field.Value, Known == Case.Varints.end() ? 0 : Known->second);
          // -1 in a signed byte widens to 32 bits: five bytes, not the ten of 64 bits.
          EXPECT_EQ(Field.Size, Field.Value == -1 ? 5 : 1);
          break;
        }
        case TpbWireType::pwt64Bit:
          EXPECT_EQ(Field.Payload, TBytes(8, 0));
          break;
        case TpbWireType::pwtVarBytes:
          EXPECT_TRUE(Field.Payload.empty());
          break;
        default:
          ADD_FAILURE() << "wire type " << static_cast<int>(Field.WireType);
      }
    }
    for (const auto& [Num, Value] : Case.Varints) {
      EXPECT_EQ(test::FieldNumbered(Fields, Num).WireType, TpbWireType::pwtVarInt) << Num;
    }
  }
}

TEST(KrollApiDataRecords, NumbersARecordDoesNotDeclareAreSkipped) {
  struct TCase {
    std::unique_ptr<TProtoMessage> (*Make)();
    std::vector<int32_t> Unused;
  };
  const TCase Cases[] = {
      {&TScriptImage::Make, {18, 25}},
      {&TAdtPat::Make, {36, 53, 56, 59, 89, 92, 129}},
      {&TAdtPatAlg::Make, {16, 23}},
      {&TAdtPatCnd::Make, {16, 23}},
      {&TAdtPatPln::Make, {24, 29, 40, 47}},
      {&TToDo::Make, {34, 35, 53, 54, 55, 77}},
      {&TToDoOCM::Make, {5, 6, 12}},
      {&TPendingNewRx::Make, {41, 42, 43, 94}},
      {&TRx::Make, Ranges({{16, 17},
                           {148, 149},
                           {168, 177},
                           {179, 179},
                           {181, 181},
                           {200, 200},
                           {215, 229},
                           {264, 264}})},
      {&TRxWorkflow::Make, Ranges({{112, 120}, {137, 137}})},
      {&TRxWorkflowComment::Make, {23}},
      {&TRxWorkflowDetail::Make, {34}},
      {&TRxWorkflowPack::Make, {21}},
      {&TRxWorkflowPackDetail::Make, {23}},
      {&TRxScriptImage::Make, {13}},
      {&TExternalRxLink::Make, {5}},
      {&TRxPln::Make, {20, 34, 35, 54}},
      {&TRxPlnAdj::Make, {24, 25, 42, 43, 44, 56}},
      {&TRxTracking::Make, {56}},
      {&TRxTransfer::Make, {26}},
      {&TRxSuspend::Make, {18}},
      {&TCFRxOrder::Make, {21}},
      {&TRxCom::Make, {19}},
      {&TRxPasstime::Make, {8}},
      {&TDrgMix::Make, {17, 72}},
      {&TDrgMixAlert::Make, {4, 5}},
      {&TDrgMixCom::Make, {8}},
      {&TDrgMixPlan::Make, {16}},
      {&TPln::Make, {11, 36, 37, 39, 46}},
      {&TPlnSub::Make, {5, 6, 7, 8, 37, 42, 43, 46, 60, 64}},
      {&TPrcStratLookup::Make, {14}},
      {&TPlnPhone::Make, {7}},
      {&TPlnPreferredProvider::Make, {16}},
  };
  for (const TCase& Case : Cases) {
    const auto Want = Case.Make();
    SCOPED_TRACE(Want->NameOfProtoMessage());
    Want->Decode(test::TWireBuilder().Varint(1, 42).Take());
    // Each unused number in each accepted wire type, then a field the record has.
    test::TWireBuilder Wire;
    for (int32_t Num : Case.Unused) {
      Wire.Varint(Num, 0xFFFFFFFF).Text(Num, "skipped").Double(Num, 2.5).Fixed32(Num, 7);
    }
    const auto Got = Case.Make();
    Got->Decode(Wire.Varint(1, 42).Take());
    EXPECT_EQ(Got->Encode(), Want->Encode());
  }
}

TEST(KrollApiDataRecords, RegisteredUnderTheirFullNamesWithTheirFieldCounts) {
  const std::vector<std::pair<std::string, int>> Records = {{"ScriptImage", 23},
                                                            {"Adt", 39},
                                                            {"AdtPat", 122},
                                                            {"AdtPatAdd", 36},
                                                            {"AdtPatAlg", 21},
                                                            {"AdtPatCnd", 21},
                                                            {"AdtPatPhone", 18},
                                                            {"AdtPatPln", 43},
                                                            {"AdtPatConsent", 32},
                                                            {"ToDo", 71},
                                                            {"ToDoOCM", 9},
                                                            {"PendingNewRx", 90},
                                                            {"DrgMix", 70},
                                                            {"DrgMixAlert", 7},
                                                            {"DrgMixCom", 12},
                                                            {"DrgMixGrp", 10},
                                                            {"DrgMixLink", 18},
                                                            {"DrgMixPlan", 19},
                                                            {"ExternalDrgMixLink", 4},
                                                            {"Rx", 231},
                                                            {"RxWorkflow", 127},
                                                            {"RxWorkflowComment", 22},
                                                            {"RxWorkflowDetail", 33},
                                                            {"RxWorkflowPack", 20},
                                                            {"RxWorkflowPackDetail", 22},
                                                            {"RxScriptImage", 12},
                                                            {"ExternalRxLink", 4},
                                                            {"RxPln", 50},
                                                            {"RxPlnAdj", 50},
                                                            {"RxTracking", 55},
                                                            {"RxTransfer", 25},
                                                            {"RxSuspend", 17},
                                                            {"CFRxOrder", 20},
                                                            {"RxCom", 18},
                                                            {"RxIndications", 8},
                                                            {"RxLot", 7},
                                                            {"RxMix", 31},
                                                            {"RxPack", 13},
                                                            {"RxPasstime", 7},
                                                            {"Pln", 41},
                                                            {"PlnSub", 54},
                                                            {"PrcStratLookup", 20},
                                                            {"PlnPhone", 8},
                                                            {"PlnStoreLink", 7},
                                                            {"PlnPreferredProvider", 18}};
  RegisterKrollApiMessages();
  for (const auto& [WireName, FieldCount] : Records) {
    SCOPED_TRACE(WireName);
    const std::string FullName = "Kroll.Pharmacy.Api.Data." + WireName;
    const auto Made = CreateProtoMessageByName(FullName, "");
    ASSERT_NE(Made, nullptr);
    EXPECT_EQ(Made->NameOfProtoMessage(), WireName);
    const TKrollMessageInfo* Found = nullptr;
    for (const TKrollMessageInfo* Info : KrollApiMessageCatalogue()) {
      if (Info->FullName == FullName) Found = Info;
    }
    ASSERT_NE(Found, nullptr);
    EXPECT_EQ(Found->FieldCount, FieldCount);
  }
}

}  // namespace orv
